/*
 * Tests the byte formats of the projection by building snapshots, selectors and manifests and
 * comparing them with hand-written expected bytes. Snapshot tests check that the generation is a
 * hash over the mode and both document hashes, and that NewSnapshot and ValidateSnapshot refuse
 * bad input. Selector and manifest tests encode known values, decode the same bytes back to equal
 * structs, and feed near-miss encodings that each decoder must refuse. Every refusal checked here
 * must carry ErrIntegrity.
 */
#include "authprojection/format.h"

#include <string>

#include <gtest/gtest.h>

namespace krv::authprojection {
namespace {

// kT is a valid transaction of 32 lower-case hex digits; kG1 to kG4 are four distinct valid
// generations, so selector histories can be built without accidental duplicates.
const std::string kT(32, 'a');
const std::string kG1(64, '1');
const std::string kG2(64, '2');
const std::string kG3(64, '3');
const std::string kG4(64, '4');

TEST(SnapshotTest, GenerationIsTheContentAddress) {
  auto local = NewSnapshot("local", "mode: local\n", "users: []\n");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->AuthSHA256, SHA256Hex("mode: local\n"));
  EXPECT_EQ(local->UsersSHA256, SHA256Hex("users: []\n"));
  // The generation hashes a versioned text block that names the mode and both document hashes. The
  // same bytes therefore give the same generation, while one extra space in users.yaml gives a
  // different one.
  EXPECT_EQ(local->Generation,
            SHA256Hex("korvane-auth-projection-v1\nmode=local\nauth=" + local->AuthSHA256 +
                      "\nusers=" + local->UsersSHA256 + "\n"));
  EXPECT_EQ(local->CanonicalRevision, "sha256:" + local->Generation);
  EXPECT_EQ(NewSnapshot("local", "mode: local\n", "users: []\n")->Generation, local->Generation);
  EXPECT_NE(NewSnapshot("local", "mode: local\n", "users: [] \n")->Generation, local->Generation);

  // In OIDC mode the users bytes must be empty, and the users hash is recorded as "-" instead of
  // the hash of the empty string.
  auto oidc = NewSnapshot("oidc", "mode: oidc\n", "");
  ASSERT_TRUE(oidc);
  EXPECT_EQ(oidc->UsersSHA256, "-");
  EXPECT_TRUE(ValidateSnapshot(*oidc));
  // Changing Auth without recomputing the hashes and generation must make validation fail, since
  // ValidateSnapshot rebuilds the snapshot from its bytes.
  Snapshot forged = *oidc;
  forged.Auth = "mode: none\n";
  EXPECT_FALSE(ValidateSnapshot(forged));
}

TEST(SnapshotTest, Refusals) {
  const std::string too_big(static_cast<std::size_t>(kMaxDocumentBytes) + 1, 'x');
  const std::string at_limit(static_cast<std::size_t>(kMaxDocumentBytes), 'x');
  struct Case {
    const char* name;
    std::string mode, auth, users;
  } cases[] = {
      {"unknown mode", "none", "a", ""},
      {"local without users", "local", "a", ""},
      {"oidc with users", "oidc", "a", "u"},
      {"auth too large", "oidc", too_big, ""},
      {"users too large", "local", "a", too_big},
  };
  for (const Case& c : cases) {
    auto s = NewSnapshot(c.mode, c.auth, c.users);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().Is(ErrIntegrity())) << c.name;
  }
  EXPECT_TRUE(NewSnapshot("local", at_limit, at_limit));
}

TEST(SelectorTest, EncodesCompactKeysInOrder) {
  // A blocked selector has an empty generation and history, so neither key appears in the encoded
  // bytes.
  Selector blocked{1, "blocked", kT, {}, {}};
  EXPECT_EQ(*EncodeSelector(blocked),
            "{\"version\":1,\"state\":\"blocked\",\"transaction\":\"" + kT + "\"}\n");
  Selector ready{1, "ready", kT, kG1, {kG2, kG3}};
  const std::string bytes = "{\"version\":1,\"state\":\"ready\",\"transaction\":\"" + kT +
                            "\",\"generation\":\"" + kG1 + "\",\"previousGenerations\":[\"" +
                            kG2 + "\",\"" + kG3 + "\"]}\n";
  EXPECT_EQ(*EncodeSelector(ready), bytes);
  EXPECT_EQ(*DecodeSelector(bytes), ready);
  EXPECT_EQ(*DecodeSelector(*EncodeSelector(blocked)), blocked);
}

TEST(SelectorTest, Refusals) {
  // head is an unclosed ready selector with no generation; several cases below append to it to
  // vary only the generation fields.
  const std::string head = "{\"version\":1,\"state\":\"ready\",\"transaction\":\"" + kT + "\"";
  const std::string ready = head + ",\"generation\":\"" + kG1 + "\"}\n";
  ASSERT_TRUE(DecodeSelector(ready));
  // Each case differs from an accepted encoding in one respect: whitespace, key order, duplicate
  // key, version, number form, unknown key, state, hex case, generation against state, history
  // length or repeats, trailing data or size.
  const std::string cases[] = {
      "",
      ready.substr(0, ready.size() - 1),                                  // no final newline
      ready + "\n",                                                       // extra newline
      "{\"version\": 1" + ready.substr(11),                               // space after colon
      "{\"state\":\"ready\",\"version\":1" + ready.substr(27),             // keys reordered
      head + ",\"generation\":\"" + kG1 + "\",\"generation\":\"" + kG1 + "\"}\n",  // duplicate
      "{\"version\":2,\"state\":\"blocked\",\"transaction\":\"" + kT + "\"}\n",
      "{\"version\":1.0,\"state\":\"blocked\",\"transaction\":\"" + kT + "\"}\n",
      "{\"version\":1,\"state\":\"blocked\",\"transaction\":\"" + kT + "\",\"x\":1}\n",
      "{\"version\":1,\"state\":\"open\",\"transaction\":\"" + kT + "\"}\n",
      "{\"version\":1,\"state\":\"blocked\",\"transaction\":\"" + std::string(32, 'A') + "\"}\n",
      "{\"version\":1,\"state\":\"blocked\",\"transaction\":\"" + kT + "\",\"generation\":\"" +
          kG1 + "\"}\n",                                                  // blocked with generation
      head + "}\n",                                                       // ready without generation
      head + ",\"generation\":\"" + kG1 + "\",\"previousGenerations\":[\"" + kG2 + "\",\"" + kG3 +
          "\",\"" + kG4 + "\"]}\n",                                       // three previous
      head + ",\"generation\":\"" + kG1 + "\",\"previousGenerations\":[\"" + kG1 + "\"]}\n",
      head + ",\"generation\":\"" + kG1 + "\",\"previousGenerations\":[\"" + kG2 + "\",\"" + kG2 +
          "\"]}\n",
      head + ",\"generation\":\"" + kG1 + "\",\"previousGenerations\":[]}\n",  // empty list written
      "[1]\n",
      "{\"version\":1,\"state\":\"blocked\",\"transaction\":\"" + kT + "\"}\n{}\n",
      "{\"version\":1,\"state\":\"blocked\",\"transaction\":\"" + kT + "\"}" +
          std::string(4096, ' ') + "\n",                                  // over 4096 bytes
  };
  for (const std::string& c : cases) {
    auto decoded = DecodeSelector(c);
    EXPECT_FALSE(decoded) << c;
    // error() is read only when decoding failed, so a case that is wrongly accepted is reported by
    // EXPECT_FALSE alone.
    if (!decoded) {
      EXPECT_TRUE(decoded.error().Is(ErrIntegrity())) << c;
    }
  }
}

TEST(ManifestTest, ListsTheFilesOfTheMode) {
  auto local = NewSnapshot("local", "a", "uu");
  // NewManifest lists auth.yaml and then users.yaml, with each Size taken from the byte length, so
  // "uu" gives 2.
  Manifest m = NewManifest(*local);
  ASSERT_EQ(m.Files.size(), 2u);
  EXPECT_EQ(m.Files[0].Name, "auth.yaml");
  EXPECT_EQ(m.Files[1].Name, "users.yaml");
  EXPECT_EQ(m.Files[1].Size, 2);
  const std::string bytes = *EncodeManifest(m);
  EXPECT_EQ(bytes, "{\"version\":1,\"generation\":\"" + local->Generation +
                       "\",\"mode\":\"local\",\"canonicalRevision\":\"sha256:" +
                       local->Generation + "\",\"files\":[{\"name\":\"auth.yaml\",\"size\":1," +
                       "\"sha256\":\"" + local->AuthSHA256 +
                       "\"},{\"name\":\"users.yaml\",\"size\":2,\"sha256\":\"" +
                       local->UsersSHA256 + "\"}]}\n");
  EXPECT_EQ(*DecodeManifest(bytes), m);

  auto oidc = NewSnapshot("oidc", "a", "");
  Manifest o = NewManifest(*oidc);
  // An OIDC snapshot has no users document, so its manifest lists auth.yaml only.
  ASSERT_EQ(o.Files.size(), 1u);
  EXPECT_EQ(*DecodeManifest(*EncodeManifest(o)), o);
}

TEST(ManifestTest, Refusals) {
  auto local = NewSnapshot("local", "a", "uu");
  const std::string good = *EncodeManifest(NewManifest(*local));
  // replaced changes only the first occurrence of from. For example, "\"size\":1" hits the
  // auth.yaml entry and ":1," hits the version.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Refused manifests: a version other than 1, oidc mode with two files, a negative or over-limit
  // size (1048577 is kMaxDocumentBytes plus one), a quoted size, a wrong file name, a non-sha256
  // revision, a bad hash digit, an extra key, a duplicate key, a space, and a missing final
  // newline.
  const std::string cases[] = {
      replaced("\"version\":1", "\"version\":2"),
      replaced("\"mode\":\"local\"", "\"mode\":\"oidc\""),  // oidc with two files
      replaced("\"size\":1", "\"size\":-1"),
      replaced("\"size\":1", "\"size\":1048577"),
      replaced("\"size\":1", "\"size\":\"1\""),
      replaced("\"name\":\"auth.yaml\"", "\"name\":\"users.yaml\""),
      replaced("\"canonicalRevision\":\"sha256:", "\"canonicalRevision\":\"sha512:"),
      replaced("\"sha256\":\"", "\"sha256\":\"X"),
      replaced("}]}", ",\"extra\":true}]}"),
      replaced("\"mode\":\"local\",", "\"mode\":\"local\",\"mode\":\"local\","),
      replaced(":1,", ": 1,"),
      good.substr(0, good.size() - 1),
  };
  for (const std::string& c : cases) {
    auto decoded = DecodeManifest(c);
    EXPECT_FALSE(decoded) << c;
    if (!decoded) {
      EXPECT_TRUE(decoded.error().Is(ErrIntegrity())) << c;
    }
  }
}

}  // namespace
}  // namespace krv::authprojection
