/*
 * Validates, creates and serialises the local user registry. ValidateUser checks one record's
 * shape. ValidateRegistry adds the rules that span records: unique IDs, unique case-folded
 * usernames and at least one enabled administrator. ApplyMutationInvariants compares a registry
 * before and after a change, raises AuthRevision on security-relevant edits, and then revalidates
 * the whole registry. The registry is written as YAML through YamlWriter and read back by strict
 * single-document decoding, and a hand-built JSON lists the users without their password hashes.
 */
#include "authconfig/users.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "authconfig/errors.h"
#include "authconfig/password.h"
#include "authconfig/utf8.h"
#include "authconfig/yaml_records.h"
#include "base/format.h"
#include "output/sanitize.h"

namespace krv::authconfig {
namespace {

// Every refusal in this file carries ErrConfigInvalid, whatever check failed.
std::unexpected<base::Error> Invalid() { return base::Fail(ErrConfigInvalid()); }

// Accepts lowercase only, so an ID with uppercase hex digits is refused.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$
bool ValidUUIDv4(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!IsHex(id[i])) {
      return false;
    }
  }
  return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

bool ValidRole(std::string_view role) { return role == kRoleUser || role == kRoleAdmin; }

// Compares sizes and then membership, ignoring order: {user, admin} equals {admin, user}.
// Duplicate roles are refused later by ValidateRegistry.
bool SameRoleSet(const std::vector<Role>& a, const std::vector<Role>& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(b.begin(), b.end(), [&](const Role& r) {
    return std::find(a.begin(), a.end(), r) != a.end();
  });
}

}  // namespace

bool User::HasRole(std::string_view role) const {
  return std::find(Roles.begin(), Roles.end(), role) != Roles.end();
}

// Folds only ASCII A–Z, so "Admin" becomes "admin" and all other bytes pass through unchanged.
std::string NormalizeUsername(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Allows 3 to 64 bytes with an alphanumeric first character; "a.b" passes, but ".ab" and "ab" do
// not.
bool ValidUsername(std::string_view name) {
  if (name.size() < 3 || name.size() > 64) return false;
  const auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) {
    return alnum(c) || c == '.' || c == '_' || c == '@' || c == '-';
  });
}

// Both sides are case-folded, so "ADMIN" finds "admin". The scan returns the first match, or
// nullptr when none matches.
const User* FindByUsername(const Registry& registry, std::string_view name) {
  const std::string wanted = NormalizeUsername(name);
  for (const User& user : registry.Users) {
    if (NormalizeUsername(user.Username) == wanted) return &user;
  }
  return nullptr;
}

User* FindByUsername(Registry& registry, std::string_view name) {
  // Reuses the const search; the result may be modified because the registry passed to this
  // overload is not const.
  return const_cast<User*>(FindByUsername(static_cast<const Registry&>(registry), name));
}

base::Status ValidateUser(const User& user) {
  if (!ValidUUIDv4(user.ID) || !ValidUsername(user.Username) ||
      !PrintableUTF8(user.DisplayName) || !ParsePHC(user.PasswordHash) || user.Roles.empty() ||
      user.AuthRevision < 1) {
    return Invalid();
  }
  std::set<std::string_view> seen;
  for (const Role& role : user.Roles) {
    // A role list of {"user", "user"} fails here because the set insert reports a duplicate.
    if (!ValidRole(role) || !seen.insert(role).second) return Invalid();
  }
  return {};
}

base::Status ValidateRegistry(const Registry& registry) {
  // A registry with version other than 1, or with no users, is refused before any record is
  // checked.
  if (registry.Version != 1 || registry.Users.empty()) return Invalid();
  std::set<std::string> ids;
  std::set<std::string> names;
  bool admin = false;
  for (const User& user : registry.Users) {
    if (!ValidateUser(user)) return Invalid();
    // Usernames are compared after folding, so "Bob" and "bob" collide.
    if (!ids.insert(user.ID).second || !names.insert(NormalizeUsername(user.Username)).second) {
      return Invalid();
    }
    // A disabled administrator does not satisfy the rule that an enabled administrator must exist.
    admin = admin || (user.Enabled && user.HasRole(kRoleAdmin));
  }
  if (!admin) return Invalid();
  return {};
}

base::Result<std::string> RandomUUIDv4(base::RandomSource& random) {
  base::Result<std::string> bytes = random.Bytes(16);
  if (!bytes) return base::Fail(bytes.error());
  // A source that returns fewer than 16 bytes is refused before b[8] is indexed.
  if (bytes->size() != 16) return Invalid();
  std::string b = *bytes;
  // Sets the top four bits of byte 6 to 0100, which makes hex digit 12, at index 14 after the
  // hyphens, a '4'.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  // Sets the top two bits of byte 8 to 10, which limits hex digit 16, at index 19, to 8, 9, a or
  // b.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string hex = base::HexEncode(b);
  // Splits the 32 hex digits 8-4-4-4-12, giving 36 characters.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

base::Result<User> NewUser(std::string_view username, std::string_view display_name,
                           std::string_view password_hash, const std::vector<Role>& roles,
                           base::RandomSource& random) {
  base::Result<std::string> id = RandomUUIDv4(random);
  if (!id) return base::Fail(id.error());
  User user;
  user.ID = *id;
  user.Username = std::string(username);
  user.DisplayName = std::string(display_name);
  user.PasswordHash = std::string(password_hash);
  user.Roles = roles;
  user.Enabled = true;
  // Revision 1 is what ApplyMutationInvariants demands for an ID that the old registry did not
  // have.
  user.AuthRevision = 1;
  if (!ValidateUser(user)) return Invalid();
  return user;
}

// For each user whose ID already existed: a changed username or a lower revision is refused. A
// revision the mutation raised itself must be exactly old+1. An unchanged revision with a changed
// hash, enabled flag or role set is raised to old+1, as in the test where 1 becomes 2. The kMax
// checks stop old+1 from wrapping to 0. Users absent from the old registry must start at 1.
base::Status ApplyMutationInvariants(const std::vector<User>& before, Registry& after) {
  std::map<std::string, const User*> old_by_id;
  for (const User& user : before) old_by_id.emplace(user.ID, &user);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (User& user : after.Users) {
    auto found = old_by_id.find(user.ID);
    if (found == old_by_id.end()) {
      if (user.AuthRevision != 1) return Invalid();
      continue;
    }
    const User& old = *found->second;
    if (user.Username != old.Username || user.AuthRevision < old.AuthRevision) return Invalid();
    const bool security = user.PasswordHash != old.PasswordHash || user.Enabled != old.Enabled ||
                          !SameRoleSet(old.Roles, user.Roles);
    if (user.AuthRevision != old.AuthRevision) {
      if (old.AuthRevision == kMax || user.AuthRevision != old.AuthRevision + 1) return Invalid();
    } else if (security) {
      if (old.AuthRevision == kMax) return Invalid();
      user.AuthRevision = old.AuthRevision + 1;
    }
  }
  return ValidateRegistry(after);
}

base::Result<std::string> EncodeRegistry(const Registry& registry) {
  YamlWriter w;
  w.Integer("version", registry.Version);
  w.BeginSequence("users");
  for (const User& user : registry.Users) {
    w.BeginItem();
    w.Scalar("id", user.ID);
    w.Scalar("username", user.Username);
    // An empty display name is left out, and it decodes back as empty.
    if (!user.DisplayName.empty()) w.Scalar("displayName", user.DisplayName);
    w.Scalar("passwordHash", user.PasswordHash);
    w.ScalarList("roles", user.Roles);
    w.Boolean("enabled", user.Enabled);
    w.Integer("authRevision", user.AuthRevision);
    w.EndItem();
  }
  w.EndSequence();
  base::Result<std::string> text = w.Finish();
  // Any writer failure, such as text that is not valid UTF-8, becomes ErrConfigInvalid.
  if (!text) return Invalid();
  return text;
}

// Password hashes are not written to this output.
std::string EncodeUserListJSON(const Registry& registry) {
  // Written by hand so that keys keep record order and strings use the
  // HTML-safe escaping of the other JSON outputs.
  std::string out = "{\"users\":[";
  bool first = true;
  for (const User& user : registry.Users) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":" + output::detail::EncodeJSONString(user.ID);
    out += ",\"username\":" + output::detail::EncodeJSONString(user.Username);
    if (!user.DisplayName.empty()) {
      out += ",\"displayName\":" + output::detail::EncodeJSONString(user.DisplayName);
    }
    out += ",\"roles\":[";
    for (std::size_t i = 0; i < user.Roles.size(); ++i) {
      if (i > 0) out += ',';
      out += output::detail::EncodeJSONString(user.Roles[i]);
    }
    out += "],\"enabled\":";
    out += user.Enabled ? "true" : "false";
    out += ",\"authRevision\":" + std::to_string(user.AuthRevision) + "}";
  }
  out += "]}";
  return out;
}

bool DecodeNode(const config::YamlNode& node, User& out, config::DecodeErrors& errors) {
  config::MappingReader reader(node, "authconfig.User", errors);
  // authRevision is read into a Uint64Field and then copied, so its value is unsigned, while
  // Registry.Version is read as a signed integer.
  Uint64Field revision;
  reader.Field("id", out.ID)
      .Field("username", out.Username)
      .Field("displayName", out.DisplayName)
      .Field("passwordHash", out.PasswordHash)
      .Field("roles", out.Roles)
      .Field("enabled", out.Enabled)
      .Field("authRevision", revision);
  out.AuthRevision = revision.value;
  // The reader's Finish result reports whether every field decoded; problems are gathered in
  // errors.
  return reader.Finish();
}

bool DecodeNode(const config::YamlNode& node, Registry& out, config::DecodeErrors& errors) {
  config::MappingReader reader(node, "authconfig.Registry", errors);
  RecordList<User> users;
  reader.Field("version", out.Version).Field("users", users);
  out.Users = std::move(users.items);
  return reader.Finish();
}

base::Result<Registry> DecodeRegistry(std::string_view bytes) {
  Registry registry;
  // Any decoding failure becomes ErrConfigInvalid. This only decodes; callers still run
  // ValidateRegistry.
  if (!DecodeOneDocument(bytes, registry)) return Invalid();
  return registry;
}

}  // namespace krv::authconfig
