#pragma once

// The local user registry (users.yaml): records, validation, the rules every
// change must satisfy, and the creation of users.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "config/yaml_strict.h"

namespace krv::authconfig {

// A role name: kRoleUser or kRoleAdmin.
using Role = std::string;
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAdmin = "admin";

struct User {
  std::string ID;
  std::string Username;
  std::string DisplayName;   // omitted from the document when empty
  std::string PasswordHash;  // never written to JSON
  std::vector<Role> Roles;
  bool Enabled = false;
  std::uint64_t AuthRevision = 0;

  bool HasRole(std::string_view role) const;
  bool operator==(const User&) const = default;
};

struct Registry {
  std::int64_t Version = 0;
  std::vector<User> Users;
  bool operator==(const Registry&) const = default;
};

// ASCII upper-case letters lowered; every other byte kept.
std::string NormalizeUsername(std::string_view name);

// Matches the username pattern (3 to 64 characters, first a letter or digit).
bool ValidUsername(std::string_view name);

// The user whose normalized name equals the normalized argument.
User* FindByUsername(Registry& registry, std::string_view name);
const User* FindByUsername(const Registry& registry, std::string_view name);

// Each returns nothing or ErrConfigInvalid().
base::Status ValidateUser(const User& user);
base::Status ValidateRegistry(const Registry& registry);

// A new lower-case UUID version 4 from 16 random bytes.
base::Result<std::string> RandomUUIDv4(base::RandomSource& random);

// A valid new user: fresh id, enabled, revision 1. ErrConfigInvalid() when the
// fields break a rule; the random source's error when it fails.
base::Result<User> NewUser(std::string_view username, std::string_view display_name,
                           std::string_view password_hash, const std::vector<Role>& roles,
                           base::RandomSource& random);

// Checks a change from the users before it to the registry after it and
// completes it: a security change (hash, enabled flag or role set) that left
// the revision as it was gets old + 1. ErrConfigInvalid() when refused.
base::Status ApplyMutationInvariants(const std::vector<User>& before, Registry& after);

// The document form: YAML in block style, keys in record order, one extra
// newline at the end.
std::string EncodeRegistry(const Registry& registry);

// The JSON form of the user listing: {"users":[...]} without password hashes,
// compact, with <, > and & escaped.
std::string EncodeUserListJSON(const Registry& registry);

// Strict decoding of one users.yaml document; ErrConfigInvalid() on any problem.
// Validation is separate (ValidateRegistry).
base::Result<Registry> DecodeRegistry(std::string_view bytes);

// Record decoders for the strict YAML reader.
bool DecodeNode(const config::YamlNode& node, User& out, config::DecodeErrors& errors);
bool DecodeNode(const config::YamlNode& node, Registry& out, config::DecodeErrors& errors);

}  // namespace krv::authconfig
