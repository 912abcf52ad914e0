/*
 * Fixture values shared by the authentication tests: a password hash in PHC form that NewUser
 * accepts, a fixed administrator ID, a local Config with the default session values, a
 * one-administrator registry, and an OIDC Config whose groups map to roles. Tests encode these
 * records to build a configured directory and compare decoded results against them.
 */
#pragma once

// Test support of the authentication modules: a configured directory.

#include <string>

#include "authconfig/store.h"
#include "authconfig/users.h"

namespace krv::authconfig::testing {

inline const std::string kTestHash = "$argon2id$v=19$m=65536,t=3,p=1$" + std::string(22, 'A') +
                                     "$" + std::string(43, 'A');
// Has '4' at index 14 and '8' at index 19, so it passes ValidUUIDv4.
inline const std::string kAdminID = "11111111-1111-4111-8111-111111111111";

// A local configuration with the one administrator "admin".
inline Config LocalConfigRecord() {
  Config c;
  c.Version = 1;
  c.Mode = std::string(kModeLocal);
  c.PublicURL = "https://korvane.example";
  c.Session = DefaultSessionConfig();
  // ValidConfig requires exactly users.yaml in local mode.
  c.Local.UsersFile = std::string(kUsersFile);
  return c;
}

// The admin is enabled with AuthRevision 1, the lowest ValidateUser allows; ValidateRegistry
// refuses a registry without an enabled admin.
inline Registry AdminRegistry() {
  User admin;
  admin.ID = kAdminID;
  admin.Username = "admin";
  admin.PasswordHash = kTestHash;
  admin.Roles = {std::string(kRoleAdmin)};
  admin.Enabled = true;
  admin.AuthRevision = 1;
  return Registry{1, {admin}};
}

inline Config OIDCConfigRecord() {
  Config c;
  c.Version = 1;
  c.Mode = std::string(kModeOIDC);
  c.PublicURL = "https://korvane.example";
  c.Session = DefaultSessionConfig();
  // Local is left empty, so EncodeConfig omits the local record for this config.
  c.OIDC = OIDCConfig{"https://idp.example/application/o/korvane/", "korvane", "KRV_OIDC_CLIENT_SECRET",
                      {"openid", "profile", "email"}, "groups"};
  c.GroupCatalog = GroupCatalogConfig{"authentik", "https://idp.example", "KRV_AUTHENTIK_API_TOKEN"};
  c.Authorization.GroupRoles = {{"korvane-admins", {"admin"}}, {"korvane-users", {"user"}}};
  return c;
}

}  // namespace krv::authconfig::testing
