/*
 * Tests the user registry with table-driven cases: the rules for one user, the rules for a whole
 * registry, ids and new users from a predictable random source, the rules a change must keep along
 * with the revision bump they apply, and both encodings. Most cases start from TwoUsers or from a
 * valid MakeUser and alter one field, so a failing case points at one rule.
 */
#include "authconfig/users.h"

#include <gtest/gtest.h>

#include <limits>

#include "authconfig/errors.h"
#include "authconfig/store.h"

namespace krv::authconfig {
namespace {

const std::string kHash = "$argon2id$v=19$m=65536,t=3,p=1$" + std::string(22, 'A') + "$" +
                          std::string(43, 'A');
// A second accepted hash that differs from kHash, so putting it on a user counts as a password
// change in ChangeRules.
const std::string kHash2 = "$argon2id$v=19$m=65536,t=3,p=1$" + std::string(21, 'B') + "A$" +
                           std::string(43, 'A');

// Each Bytes call returns count copies of one byte: 0x01 on the first call, 0x02 on the second,
// and so on. Every random-derived value can therefore be written out in the expectations.
class SeqRandom final : public base::RandomSource {
 public:
  base::Result<std::string> Bytes(std::size_t count) override {
    return std::string(count, static_cast<char>(++n_));
  }

 private:
  int n_ = 0;
};

// Valid by default: a hash ValidateUser accepts, enabled, and at revision 1.
User MakeUser(std::string id, std::string name, std::vector<Role> roles, bool enabled = true,
              std::uint64_t revision = 1) {
  User u;
  u.ID = std::move(id);
  u.Username = std::move(name);
  u.PasswordHash = kHash;
  u.Roles = std::move(roles);
  u.Enabled = enabled;
  u.AuthRevision = revision;
  return u;
}

// Two well-formed version 4 ids. Their variant nibbles 8 and 9 are both accepted, unlike the c in
// the variant bits case.
const std::string kId1 = "11111111-1111-4111-8111-111111111111";
const std::string kId2 = "22222222-2222-4222-9222-222222222222";

// Version 1, with an enabled admin named Admin and a user bob, both at revision 1;
// ValidateRegistry accepts it.
Registry TwoUsers() {
  return Registry{1, {MakeUser(kId1, "Admin", {"admin"}), MakeUser(kId2, "bob", {"user"})}};
}

TEST(UsersTest, UserRules) {
  struct Case {
    const char* what;
    std::function<void(User&)> change;
    bool valid;
  };
  // Each case changes one field of a valid alice, and valid says whether ValidateUser still
  // accepts the result. The length cases sit just inside and just outside the 3 to 64 range.
  const std::vector<Case> cases = {
      {"baseline", [](User&) {}, true},
      {"two characters", [](User& u) { u.Username = "ab"; }, false},
      {"65 characters", [](User& u) { u.Username = std::string(65, 'a'); }, false},
      {"64 from a digit", [](User& u) { u.Username = "9" + std::string(63, 'a'); }, true},
      {"leading dot", [](User& u) { u.Username = ".abc"; }, false},
      {"mail form", [](User& u) { u.Username = "a.b_c-d@example.org"; }, true},
      {"tab in display", [](User& u) { u.DisplayName = "a\tb"; }, false},
      {"U+0085 in display", [](User& u) { u.DisplayName = "a\xc2\x85z"; }, false},
      {"non-Latin display", [](User& u) { u.DisplayName = "Анна Петрова 山田"; }, true},
      {"invalid UTF-8 display", [](User& u) { u.DisplayName = "\xff"; }, false},
      {"upper-case id", [](User& u) { u.ID = "11111111-1111-4111-8111-11111111111A"; }, false},
      {"version 1 id", [](User& u) { u.ID = "11111111-1111-1111-8111-111111111111"; }, false},
      {"variant bits", [](User& u) { u.ID = "11111111-1111-4111-c111-111111111111"; }, false},
      {"bad hash", [](User& u) { u.PasswordHash = "plain"; }, false},
      {"no roles", [](User& u) { u.Roles.clear(); }, false},
      {"unknown role", [](User& u) { u.Roles = {"root"}; }, false},
      {"duplicate role", [](User& u) { u.Roles = {"user", "user"}; }, false},
      {"revision 0", [](User& u) { u.AuthRevision = 0; }, false},
  };
  for (const Case& c : cases) {
    User u = MakeUser(kId1, "alice", {"admin", "user"});
    c.change(u);
    EXPECT_EQ(ValidateUser(u).has_value(), c.valid) << c.what;
  }
}

TEST(UsersTest, RegistryInvariants) {
  EXPECT_TRUE(ValidateRegistry(TwoUsers()));
  Registry r = TwoUsers();
  r.Users[0].Enabled = false;
  EXPECT_FALSE(ValidateRegistry(r)) << "only admin disabled";
  r = TwoUsers();
  r.Users[0].Roles = {"user"};
  EXPECT_FALSE(ValidateRegistry(r)) << "no admin";
  EXPECT_FALSE(ValidateRegistry(Registry{1, {}})) << "no users";
  r = TwoUsers();
  // Names are compared after normalization, so Admin and admin collide.
  r.Users[1].Username = "admin";
  EXPECT_FALSE(ValidateRegistry(r)) << "Admin and admin";
  r = TwoUsers();
  r.Users[1].ID = kId1;
  EXPECT_FALSE(ValidateRegistry(r)) << "same id";
  r = TwoUsers();
  r.Version = 2;
  EXPECT_FALSE(ValidateRegistry(r));
  // Lookup normalizes both sides, so ADMIN finds the user stored as Admin.
  EXPECT_EQ(FindByUsername(TwoUsers(), "ADMIN")->ID, kId1);
  EXPECT_EQ(FindByUsername(TwoUsers(), "carol"), nullptr);
}

TEST(UsersTest, NewUserAndUUIDs) {
  SeqRandom random;
  auto id = RandomUUIDv4(random);
  ASSERT_TRUE(id);
  // Sixteen 0x01 bytes. Byte 6 becomes 41 (version 4) and byte 8 becomes 81 (variant bits 10);
  // every other byte stays 01.
  EXPECT_EQ(*id, "01010101-0101-4101-8101-010101010101");
  auto user = NewUser("carol", "Carol", kHash, {"user"}, random);
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->Enabled);
  EXPECT_EQ(user->AuthRevision, 1u);
  // NewUser took the second Bytes call, so its id comes from 0x02 bytes.
  EXPECT_EQ(user->ID, "02020202-0202-4202-8202-020202020202");
  auto bad = NewUser(".carol", "", kHash, {"user"}, random);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrConfigInvalid()));
}

TEST(UsersTest, ChangeRules) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::uint64_t old_revision;
    std::function<void(Registry&)> change;
    bool accepted;
    std::uint64_t revision_after;  // of bob
  };
  // Only bob changes, and revision_after is his revision afterwards. A security change that keeps
  // revision 5 is bumped to 6, while an explicit +1 is kept as it is. A jump of +2 or a decrease
  // is refused, and a bump on its own is accepted. At the maximum value a security change is
  // refused because old + 1 would overflow. A new user must start at 1.
  const std::vector<Case> cases = {
      {"display name only", 5, [](Registry& r) { r.Users[1].DisplayName = "Bob"; }, true, 5},
      {"password, same revision", 5, [](Registry& r) { r.Users[1].PasswordHash = kHash2; }, true, 6},
      {"password, revision + 1", 5,
       [](Registry& r) {
         r.Users[1].PasswordHash = kHash2;
         r.Users[1].AuthRevision = 6;
       },
       true, 6},
      {"revision + 2", 5, [](Registry& r) { r.Users[1].AuthRevision = 7; }, false, 0},
      {"revision down", 5, [](Registry& r) { r.Users[1].AuthRevision = 4; }, false, 0},
      {"logout-all", 5, [](Registry& r) { r.Users[1].AuthRevision = 6; }, true, 6},
      {"disable", 5, [](Registry& r) { r.Users[1].Enabled = false; }, true, 6},
      {"same roles", 5,
       [](Registry& r) { r.Users[1].Roles = {"user"}; }, true, 5},
      {"role added", 5, [](Registry& r) { r.Users[1].Roles.push_back("admin"); }, true, 6},
      {"rename", 5, [](Registry& r) { r.Users[1].Username = "Bob"; }, false, 0},
      {"security change at max", kMax, [](Registry& r) { r.Users[1].Enabled = false; }, false, 0},
      {"nothing at max", kMax, [](Registry&) {}, true, kMax},
      {"new user at 1", 5,
       [](Registry& r) { r.Users.push_back(MakeUser("33333333-3333-4333-a333-333333333333", "carol", {"user"})); },
       true, 5},
      {"new user at 2", 5,
       [](Registry& r) {
         r.Users.push_back(MakeUser("33333333-3333-4333-a333-333333333333", "carol", {"user"}, true, 2));
       },
       false, 0},
      {"last admin removed", 5, [](Registry& r) { r.Users[0].Roles = {"user"}; }, false, 0},
  };
  for (const Case& c : cases) {
    Registry before = TwoUsers();
    before.Users[1].AuthRevision = c.old_revision;
    Registry after = before;
    c.change(after);
    base::Status status = ApplyMutationInvariants(before.Users, after);
    EXPECT_EQ(status.has_value(), c.accepted) << c.what;
    // Accepted cases are checked for bob's resulting revision, refused ones for the error kind.
    if (status) {
      EXPECT_EQ(after.Users[1].AuthRevision, c.revision_after) << c.what;
    } else {
      EXPECT_TRUE(status.error().Is(ErrConfigInvalid())) << c.what;
    }
  }
}

TEST(UsersTest, DocumentFormRoundTrips) {
  Registry r = TwoUsers();
  // The quotes, colon, hash sign and non-ASCII first letter force double quoting. The maximum
  // revision needs the unsigned upper range on decode.
  r.Users[0].DisplayName = "Ädmin \"the\" #1: yes";
  r.Users[1].AuthRevision = std::numeric_limits<std::uint64_t>::max();
  r.Users[1].Roles = {"user", "admin"};
  const std::string text = EncodeRegistry(r).value();
  // The first key of the first item follows a dash placed in the two columns before indent 6.
  EXPECT_EQ(text.substr(0, 28), "version: 1\nusers:\n    - id: ");
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  // Ten spaces: four for the sequence, two for the item and four for the list.
  EXPECT_NE(text.find("\n      roles:\n          - user\n          - admin\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("displayName", text.find("bob")), std::string::npos) << "empty name omitted";
  auto decoded = DecodeRegistry(text);
  ASSERT_TRUE(decoded) << text;
  EXPECT_EQ(*decoded, r);
  EXPECT_TRUE(ValidateRegistry(*decoded));
}

TEST(UsersTest, DecodingIsStrict) {
  const std::string good = EncodeRegistry(TwoUsers()).value();
  ASSERT_TRUE(DecodeRegistry(good));
  // Each text breaks one rule: an extra key, a second document (even an empty one), a wrong scalar
  // type, a mapping for users, a negative or 2^64 revision, a repeated key, or invalid UTF-8.
  const std::vector<std::string> bad = {
      "",
      good + "extra: 1\n",
      good + "---\nversion: 1\n",
      good + "---\n",
      "version: one\nusers: []\n",
      "version: 1\nusers: {}\n",
      "version: 1\nusers:\n    - id: x\n      authRevision: -1\n",
      "version: 1\nusers:\n    - id: x\n      authRevision: 18446744073709551616\n",
      "version: 1\nusers:\n    - id: x\n      enabled: maybe\n",
      "version: 1\nversion: 1\n",
      // Found by fuzzing: invalid UTF-8 is refused before the YAML parser.
      ",\xf1%",
      "version: 1\nusers: []\n# \xff\n",
  };
  for (const std::string& text : bad) {
    auto decoded = DecodeRegistry(text);
    EXPECT_FALSE(decoded) << text;
  }
}

// Found by fuzzing: a comma where a block node begins once made the YAML
// reader loop forever.
TEST(UsersTest, CommaAtBlockStartIsRefused) {
  // A comma where a block node may begin: at the start, after an item, after a comment, or after a
  // document marker.
  for (const char* text : {",", ", x", ",&", "- a\n,", "# c\n,", "---\n,"}) {
    EXPECT_FALSE(DecodeRegistry(text)) << text;
  }
}

TEST(UsersTest, ListJSONLeavesOutTheHashAndEscapesHTML) {
  Registry r = TwoUsers();
  r.Users[1].DisplayName = "<b>&";
  const std::string json = EncodeUserListJSON(r);
  EXPECT_EQ(json.find("passwordHash"), std::string::npos);
  EXPECT_EQ(json.find(kHash), std::string::npos);
  EXPECT_NE(json.find("\"displayName\":\"\\u003cb\\u003e\\u0026\""), std::string::npos) << json;
  // Checking rfind at position 0 tests for a prefix, which fixes the key order and the compact
  // form and shows that Admin's empty display name is left out.
  EXPECT_EQ(json.rfind("{\"users\":[{\"id\":\"" + kId1 + "\",\"username\":\"Admin\",\"roles\":[\"admin\"],"
                       "\"enabled\":true,\"authRevision\":1},",
                       0),
            0u)
      << json;
}

}  // namespace
}  // namespace krv::authconfig
