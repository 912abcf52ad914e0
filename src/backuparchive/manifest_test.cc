/*
 * Exercises the manifest record, the timestamp type and the two archive path rules through their
 * public functions only. A baseline manifest that passes Validate is built fresh for each case and
 * then changed in one place, so each table can match the exact message that Validate, JSON or
 * DecodeManifest reports. Separate tests cover timestamp parsing and formatting, the lenient and
 * strict path rules side by side, finalize-then-encode round trips, what the decoder refuses, and
 * how the installation ID is derived from the descriptor's directory.
 */
#include "backuparchive/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "config/installation.h"

namespace krv::backuparchive {
namespace {

// A digest of the accepted shape, "sha256:" followed by 64 lower-case hex digits, shared by every
// entry so that only the field a case changes can be at fault.
const std::string kDigest = "sha256:" + std::string(64, 'a');
// Forty lower-case hex digits: a revision Validate accepts; the validation test below shows that
// 64 digits also pass while 41 digits or upper-case digits do not.
const std::string kRevision(40, 'b');

// Every table case copies this record and breaks exactly one rule, so the expected message is that
// rule's. The entries are deliberately out of path order, so that the sorting done by JSON can be
// observed.
Manifest ValidManifest() {
  Manifest m;
  m.SchemaVersion = 1;
  m.InstallationID = "local";
  m.CreatedAt = *Timestamp::Parse("2025-01-02T03:04:05.5Z");
  m.SourceRevision = kRevision;
  m.ComposeProject = "korvane-abc";
  // The volume entry's path "volumes/settings.tar" and owner "volume:settings" both follow its
  // logical name "settings", and its mode 0600 is what appears as the decimal 384 in the encoded
  // text.
  m.Entries = {
      Entry{"volumes/settings.tar", "volume", "volume:settings", "settings", "", kDigest, 10, 0600, true, false},
      Entry{"configuration/environment/operator.env", "file", "installation", "", "", kDigest, 3, 0640, true, false},
  };
  // The single volume whose logical name matches the volume entry; the "duplicate volume" case
  // copies this element.
  m.Volumes = {VolumeMetadata{"settings", "korvane-abc_settings", "local", {{"com.docker.compose.project", "korvane-abc"}}}};
  m.Images = {ImageIdentity{"core", "korvane/core:1", "sha256:1"}};
  return m;
}

TEST(Timestamp, ParsesOffsetsAndFormatsUTC) {
  // An offset of +02:00 means the wall time 05:04:05 is 03:04:05 in UTC; Format keeps the written
  // offset, while UTC() moves the wall time back two hours and prints "Z".
  auto t = Timestamp::Parse("2025-01-02T05:04:05.120+02:00");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_FALSE(t->IsUTC());
  // The fraction ".120" prints as ".12" because Format drops the trailing zeros.
  EXPECT_EQ(t->Format(), "2025-01-02T05:04:05.12+02:00");
  EXPECT_EQ(t->UTC().Format(), "2025-01-02T03:04:05.12Z");
  // 1735787045 seconds after the Unix epoch is 2025-01-02T03:04:05Z; the FromTimePoint check reads
  // the same instant back, and with no fraction no dot is printed.
  EXPECT_EQ(t->UTC().UnixSeconds(), 1735787045);
  EXPECT_EQ(Timestamp::FromTimePoint(std::chrono::system_clock::from_time_t(1735787045)).Format(),
            "2025-01-02T03:04:05Z");
  // The zero time parses without complaint; it is Validate that refuses it in a manifest.
  EXPECT_TRUE(Timestamp::Parse("0001-01-01T00:00:00Z")->IsZero());
  // Each input breaks one rule: an impossible date, a space for "T", no offset, hour 24, a dot
  // with no digits, ten fraction digits (more than nanoseconds hold), an offset without a colon,
  // lower-case "t" and "z", and empty text.
  for (const char* bad : {"2025-02-30T00:00:00Z", "2025-01-02 03:04:05Z", "2025-01-02T03:04:05", "2025-01-02T24:00:00Z",
                          "2025-01-02T03:04:05.Z", "2025-01-02T03:04:05.1234567890Z", "2025-01-02T03:04:05+0200",
                          "2025-01-02t03:04:05z", ""}) {
    EXPECT_FALSE(Timestamp::Parse(bad)) << bad;
  }
}

// Each path goes through both rules, so the table shows where they part: the lenient rule cleans
// and accepts, while the strict rule refuses anything cleaning would change.
TEST(ArchivePaths, LenientAndStrictRules) {
  struct Case {
    const char* path;
    const char* lenient;  // cleaned result, or the error
    const char* strict;   // the path itself when accepted, or the error
  };
  // For example, "a/../b" cleans to "b" and the lenient rule returns that, but the strict rule
  // calls the raw path an escape; "C:/x" passes the lenient rule yet the strict one calls it
  // absolute; "a\xff" fails only the strict UTF-8 check.
  const Case cases[] = {
      {"a/b", "a/b", "a/b"},
      {"dir\\file", "dir/file", "backup archive entry path \"dir\\\\file\" uses an unsafe separator"},
      {"./a", "a", "backup archive entry path \"./a\" escapes the archive"},
      {"a//b", "a/b", "backup archive entry path \"a//b\" escapes the archive"},
      {"a/", "a", "backup archive entry path \"a/\" escapes the archive"},
      {"a/../b", "b", "backup archive entry path \"a/../b\" escapes the archive"},
      {"a/../../b", "backup manifest entry path \"a/../../b\" escapes the archive",
       "backup archive entry path \"a/../../b\" escapes the archive"},
      {"..", "backup manifest entry path \"..\" escapes the archive", "backup archive entry path \"..\" escapes the archive"},
      {"/etc/passwd", "backup manifest entry path is empty or absolute", "backup archive entry path \"/etc/passwd\" is absolute"},
      {"//x", "backup manifest entry path is empty or absolute", "backup archive entry path \"//x\" is absolute"},
      {"\\x", "backup manifest entry path is empty or absolute", "backup archive entry path \"\\\\x\" uses an unsafe separator"},
      {"C:/x", "C:/x", "backup archive entry path \"C:/x\" is absolute"},
      {"", "backup manifest entry path is empty or absolute", "backup archive contains an invalid empty or NUL path"},
      {"a\xff", "a\xff", "backup archive entry path \"a\\xff\" is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto lenient = normalizeArchivePath(c.path);
    EXPECT_EQ(lenient ? *lenient : lenient.error().Message(), c.lenient) << c.path;
    auto strict = validateArchiveMemberPath(c.path);
    EXPECT_EQ(strict ? *strict : strict.error().Message(), c.strict) << c.path;
  }
  // The explicit length of 3 keeps the NUL inside the view; built from a C string the path would
  // end at "a".
  auto nul = validateArchiveMemberPath(std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "backup archive contains an invalid empty or NUL path");
}

// Each case starts from the valid baseline and changes one thing, so the message Validate returns
// must be the one for that change.
TEST(Manifest, ValidateReportsTheFirstFault) {
  struct Case {
    const char* name;
    void (*mutate)(Manifest&);
    const char* want;
  };
  // The zero time is reported with the UTC message, as is a real offset. The two marker cases show
  // that IncludesSecrets must match the presence of an archived external-secret payload: a
  // reference entry alone does not count, and a payload without the flag fails too.
  const Case cases[] = {
      {"schema", [](Manifest& m) { m.SchemaVersion = 2; }, "unsupported backup manifest schema version 2"},
      {"blank id", [](Manifest& m) { m.InstallationID = " \t"; }, "backup manifest installation ID is invalid"},
      {"id with slash", [](Manifest& m) { m.InstallationID = "a\\b"; }, "backup manifest installation ID is invalid"},
      {"zero time", [](Manifest& m) { m.CreatedAt = Timestamp(); }, "backup manifest creation time must be UTC"},
      {"offset time", [](Manifest& m) { m.CreatedAt = *Timestamp::Parse("2025-01-02T03:04:05+01:00"); },
       "backup manifest creation time must be UTC"},
      {"41 digits", [](Manifest& m) { m.SourceRevision = std::string(41, 'a'); }, "backup manifest source revision is invalid"},
      {"upper digits", [](Manifest& m) { m.SourceRevision = std::string(40, 'A'); }, "backup manifest source revision is invalid"},
      {"project", [](Manifest& m) { m.ComposeProject = " "; }, "backup manifest Compose project is missing"},
      {"duplicate path", [](Manifest& m) { m.Entries[1].Path = m.Entries[0].Path; m.Entries[1].Kind = "file"; },
       "backup manifest contains duplicate entry path \"volumes/settings.tar\""},
      {"negative size", [](Manifest& m) { m.Entries[0].Size = -1; }, "backup manifest entry \"volumes/settings.tar\" is invalid"},
      {"bad digest", [](Manifest& m) { m.Entries[0].SHA256 = "sha256:" + std::string(64, 'A'); },
       "backup manifest entry \"volumes/settings.tar\" is invalid"},
      {"no source path",
       [](Manifest& m) { m.Entries.push_back(Entry{"external-secrets/000", "external-secret-reference", "external-secret", "", "", kDigest, 1, 0, false, true}); },
       "backup manifest external secret entry \"external-secrets/000\" has no source path"},
      {"secret not archived",
       [](Manifest& m) { m.Entries.push_back(Entry{"external-secrets/000", "external-secret", "external-secret", "", "/s", kDigest, 1, 0600, false, true}); },
       "backup manifest external secret entry \"external-secrets/000\" is not marked sensitive and archived"},
      {"marker without payload",
       [](Manifest& m) {
         m.IncludesSecrets = true;
         m.Entries.push_back(Entry{"external-secrets/000", "external-secret-reference", "external-secret", "", "/s", kDigest, 1, 0, false, true});
       },
       "backup manifest external secret marker does not match included external secret payloads"},
      {"payload without marker",
       [](Manifest& m) { m.Entries.push_back(Entry{"external-secrets/000", "external-secret", "external-secret", "", "/s", kDigest, 1, 0600, true, true}); },
       "backup manifest external secret marker does not match included external secret payloads"},
      {"image", [](Manifest& m) { m.Images[0].Reference.clear(); }, "backup manifest image identity is incomplete"},
      {"duplicate image", [](Manifest& m) { m.Images.push_back(m.Images[0]); }, "backup manifest contains duplicate image service \"core\""},
      {"volume", [](Manifest& m) { m.Volumes[0].Driver.clear(); }, "backup manifest volume metadata is incomplete"},
      {"duplicate volume", [](Manifest& m) { m.Volumes.push_back(m.Volumes[0]); }, "backup manifest contains duplicate volume \"settings\""},
  };
  // A fresh copy for every case, so a mutation never leaks into the next one.
  for (const Case& c : cases) {
    Manifest m = ValidManifest();
    c.mutate(m);
    auto st = m.Validate();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
  // Revisions of 64 hex digits are accepted as well as 40, and empty image and volume lists are
  // valid.
  Manifest fine = ValidManifest();
  fine.SourceRevision = std::string(64, 'c');
  EXPECT_TRUE(fine.Validate());
  fine.Images.clear();
  fine.Volumes.clear();
  EXPECT_TRUE(fine.Validate());
}

TEST(Manifest, JSONIsFinalizedIndentedAndRoundTrips) {
  Manifest m = ValidManifest();
  m.CreatedAt = *Timestamp::Parse("2025-01-02T05:04:05.5+02:00");
  // A backslash and a "." segment that Finalize cleans to
  // "configuration/environment/operator.env", which then sorts before the volume entry.
  m.Entries[1].Path = "configuration\\environment/./operator.env";
  m.Entries[1].SourcePath = "/a<b>&c";
  const Manifest before = m;
  auto text = m.JSON();
  ASSERT_TRUE(text) << text.error().Message();
  // JSON finalizes a copy, so the caller's record still holds the offset time and the uncleaned
  // path.
  EXPECT_EQ(m, before);  // the caller's record is untouched
  EXPECT_EQ(text->back(), '\n');
  // The +02:00 creation time is written as the same instant in UTC.
  EXPECT_NE(text->find("\"created_at\": \"2025-01-02T03:04:05.5Z\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\\u003cb\\u003e\\u0026c"), std::string::npos);
  EXPECT_LT(text->find("configuration/environment/operator.env"), text->find("volumes/settings.tar"));
  EXPECT_NE(text->find("\n  \"schema_version\": 1,\n  \"installation_id\": \"local\",\n"), std::string::npos) << *text;
  // 0600 octal is 384 decimal; modes are written in decimal.
  EXPECT_NE(text->find("\"mode\": 384"), std::string::npos);
  EXPECT_EQ(text->find("\"sensitive\""), std::string::npos);  // omitted when false

  // Decoding the text yields what Finalize makes of the original record, not the original itself,
  // since the path and time were normalized on the way out.
  auto decoded = DecodeManifest(*text);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  Manifest expected = before;
  ASSERT_TRUE(expected.Finalize());
  EXPECT_EQ(*decoded, expected);

  // With all three lists empty, each is written as JSON null, in the order images, volumes,
  // entries.
  Manifest empty = ValidManifest();
  empty.Images.clear();
  empty.Volumes.clear();
  empty.Entries.clear();
  auto nulls = empty.JSON();
  ASSERT_TRUE(nulls);
  EXPECT_NE(nulls->find("\"images\": null,\n  \"volumes\": null,\n  \"entries\": null\n}"), std::string::npos) << *nulls;
}

TEST(Manifest, DecodeRefusesWhatItCannotTrust) {
  const std::string good = *ValidManifest().JSON();
  struct Case {
    std::string text;
    const char* want;  // prefix of the error, or "" for success
  };
  // Only white space may follow the manifest; "null" decodes to an all-zero record, which then
  // fails on schema version 0, and a zero creation time fails as not UTC.
  const Case cases[] = {
      {good + "  \n", ""},
      {good + "{}", "backup manifest contains trailing data"},
      {good + "x", "backup manifest contains trailing data"},
      {"{\"schema_version\":1,\"extra\":true}", "decode backup manifest: unknown field \"extra\""},
      {"{\"entries\":[{\"path\":\"a\",\"surprise\":1}]}", "decode backup manifest: unknown field \"surprise\""},
      {"{\"schema_version\":1.5}", "decode backup manifest: field \"schema_version\" must be an integer"},
      {"{\"entries\":[{\"mode\":-1}]}", "decode backup manifest: field \"mode\" must be an unsigned 32-bit integer"},
      {"{\"created_at\":\"yesterday\"}", "decode backup manifest: parsing time"},
      {"[]", "decode backup manifest: "},
      {"{", "decode backup manifest: "},
      {"", "decode backup manifest: "},
      {"null", "unsupported backup manifest schema version 0"},
      {"{\"schema_version\":1,\"installation_id\":\"x\",\"created_at\":\"0001-01-01T00:00:00Z\"}",
       "backup manifest creation time must be UTC"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeManifest(c.text);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(decoded) << c.text << ": " << decoded.error().Message();
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_TRUE(decoded.error().Message().starts_with(c.want)) << c.text << ": " << decoded.error().Message();
    }
  }
  // An offset time decodes and is normalized to the same instant in UTC.
  std::string shifted = good;
  // 22 is the length of "2025-01-02T03:04:05.5Z", the creation time the baseline encodes.
  shifted.replace(shifted.find("2025-01-02T03:04:05.5Z"), 22, "2025-01-02T05:04:05.5+02:00");
  auto decoded = DecodeManifest(shifted);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  // The decoded time, normalized to UTC, equals the baseline parsed from its "Z" form.
  EXPECT_EQ(decoded->CreatedAt, ValidManifest().CreatedAt);
}

TEST(Manifest, InstallationIDIsTheDescriptorDirectoryName) {
  config::Installation installation;
  installation.Path = "/srv/korvane/prod/korvane-installation.yaml";
  // The ID is the base name of the directory that holds the descriptor, here "prod".
  EXPECT_EQ(*InstallationID(installation), "prod");
  installation.Path = "/korvane-installation.yaml";
  // A descriptor at the root leaves "/" as its directory, which gives no valid base name.
  EXPECT_EQ(InstallationID(installation).error().Message(), "installation ID is invalid");
}

}  // namespace
}  // namespace krv::backuparchive
