/*
 * Tests the backup-archive preflight, which inspects a backup ZIP and its volume tars, checks them
 * against the manifest and the host, and then stages private copies. Spec builds a ZIP from a
 * manifest plus members and can be bent one field at a time into a hostile archive. The
 * PreflightTest fixture creates a private temporary installation and fake dependencies that record
 * the order of validator calls and every free-space query. Run writes the bytes to the archive
 * path and calls Preflight. Later tests cover staging, the standalone tar checker, target
 * validation and the ZIP reader's memory use.
 */
#include "backuparchive/preflight.h"

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backuparchive/sha256.h"
#include "backuparchive/testing/archive_builder.h"
#include "backuparchive/volume_tar.h"
#include "backuparchive/zip_reader.h"

namespace krv::backuparchive {
namespace {

using testing::BuildTar;
using testing::BuildZip;
using testing::TestMember;
using testing::TestTarEntry;
using testing::TestZipOptions;

// Hashes data with Sha256 and formats it with FormatDigest, so the manifest digests built here
// match what preflight measures.
std::string Digest(const std::string& data) {
  Sha256 h;
  h.Update(data);
  return FormatDigest(h.Finish());
}

// Returns the whole file as bytes; a missing file yields an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates and rewrites the file at path; the tests that need to keep size and inode write
// through an in/out fstream instead.
void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A minimal volume tar: a "./" root directory marker, one directory and one regular file with a
// 5-byte payload.
const std::string kVolumeTar = BuildTar({{"./", '5', "", ""}, {"./data/", '5', "", ""}, {"./data/a.txt", '0', "hello", ""}});

// An archive under construction: the manifest and the members before it.
struct Spec {
  // Encoded as manifest.json unless manifest_text is set; Add keeps its Entries in step with
  // members.
  Manifest manifest;
  std::vector<TestMember> members;
  std::optional<std::string> manifest_text;  // replaces the encoded manifest
  // Carries ZIP-level options for the manifest member, such as a false usize; Build overwrites
  // only its name and data.
  TestMember manifest_member;
  // Archive-wide options (end-record counts, offsets, ZIP64 end records, trailing bytes) that let
  // cases corrupt the container itself.
  TestZipOptions zip;

  // Records one payload twice, as a manifest entry with the data's digest and size and as a ZIP
  // member with the same bytes and mode, so a valid archive agrees with itself; cases then change
  // one side to create a mismatch.
  void Add(const std::string& path, const std::string& kind, const std::string& owner, const std::string& data,
           std::uint32_t mode, const std::string& logical = "") {
    manifest.Entries.push_back(Entry{path, kind, owner, logical, "", Digest(data),
                                     static_cast<std::int64_t>(data.size()), mode, true, false});
    members.push_back(TestMember{.name = path, .data = data, .mode = mode});
  }

  // Copies the members so a Spec can be built more than once, then appends the manifest as the
  // last member, taken from manifest_text when set.
  std::string Build() const {
    std::vector<TestMember> all = members;
    TestMember m = manifest_member;
    m.name = "manifest.json";
    m.data = manifest_text ? *manifest_text : *manifest.JSON();
    all.push_back(m);
    return BuildZip(all, zip);
  }
};

// The baseline archive that every hostile case mutates: one installation file and one volume tar,
// whose logical name "settings" matches the single manifest volume.
Spec ValidSpec() {
  Spec s;
  s.manifest.SchemaVersion = 1;
  s.manifest.InstallationID = "inst";
  s.manifest.CreatedAt = *Timestamp::Parse("2025-01-02T03:04:05Z");
  // A 40-character source revision.
  s.manifest.SourceRevision = std::string(40, 'a');
  s.manifest.ComposeProject = "korvane-test";
  s.manifest.Volumes = {VolumeMetadata{"settings", "korvane-test_settings", "local", {}}};
  s.Add("configuration/installation/korvane-installation.yaml", "file", "installation", "schemaVersion: 2\n", 0644);
  s.Add("volumes/settings.tar", "volume", "volume:settings", kVolumeTar, 0600, "settings");
  return s;
}

class PreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp creates the directory with owner-only permissions.
    char tmpl[] = "/tmp/krv-preflight-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    char resolved[PATH_MAX];
    // Resolved so that root_ matches the directory-name strings built below; the loop at 101
    // compares strings and needs the exact spelling of root_ to stop.
    ASSERT_NE(::realpath(tmpl, resolved), nullptr);
    root_ = resolved;
    installation_.Path = root_ + "/inst/korvane-installation.yaml";
    installation_.ProjectDirectory = root_ + "/project";
    std::filesystem::create_directories(installation_.ControlDirectory());
    // Walks from the control directory up to root_ by cutting at the last '/', setting each
    // directory to 0700 so that the whole chain below the temporary root is private.
    for (std::string dir = installation_.ControlDirectory(); dir != root_; dir = dir.substr(0, dir.rfind('/'))) {
      ::chmod(dir.c_str(), 0700);
    }
    archive_ = root_ + "/backup.zip";
    // Fake free-space probe that records each queried path and reports free_, so tests can shrink
    // free_ to force a space failure at preflight or at staging.
    deps_.FreeSpace = [this](const std::string& path) -> base::Result<std::uint64_t> {
      free_paths_.push_back(path);
      return free_;
    };
    // The three validator fakes only log their names, so calls_ shows whether and in what order
    // preflight reached them.
    deps_.Targets = [this](const config::Installation&, const Manifest&) -> base::Status {
      calls_.push_back("targets");
      return {};
    };
    deps_.Volumes = [this](const base::Context&, const config::Installation&, const Manifest&) -> base::Status {
      calls_.push_back("volumes");
      return {};
    };
    deps_.Images = [this](const base::Context&, const config::Installation&, const Manifest&) -> base::Status {
      calls_.push_back("images");
      return {};
    };
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The request is taken by value and its Archive field is always overwritten with the fixture
  // path, so callers set only limits.
  base::Result<PreflightResult> Run(const std::string& bytes, PreflightRequest request = {}) {
    WriteAll(archive_, bytes);
    request.Archive = archive_;
    return Preflight(base::Context::Background(), deps_, installation_, request);
  }

  std::string StagingRoot() const { return installation_.ControlDirectory() + "/restore-staging"; }

  std::string root_;
  std::string archive_;
  config::Installation installation_;
  PreflightDependencies deps_;
  // 1 TiB, far more than any archive here needs.
  std::uint64_t free_ = 1ULL << 40;
  std::vector<std::string> free_paths_;
  std::vector<std::string> calls_;
};

TEST_F(PreflightTest, AcceptsAValidArchiveAndMeasuresEveryEntry) {
  Spec spec = ValidSpec();
  spec.zip.comment = "made by a test";
  auto result = Run(spec.Build());
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->ArchivePath, archive_);
  EXPECT_EQ(result->ArchiveSize, ReadAll(archive_).size());
  EXPECT_EQ(result->Digest(), Digest(ReadAll(archive_)));
  ASSERT_EQ(result->Entries.size(), 2u);
  EXPECT_EQ(result->Entries[0].Path, "configuration/installation/korvane-installation.yaml");
  EXPECT_EQ(result->Entries[0].Mode, 0644u);
  EXPECT_EQ(result->Entries[1].Kind, "volume");
  EXPECT_EQ(result->Entries[1].SHA256, Digest(kVolumeTar));
  // The required space is the sum of the payload sizes: the 17 bytes of "schemaVersion: 2\n" plus
  // the whole volume tar.
  EXPECT_EQ(result->RequiredBytes, kVolumeTar.size() + 17);
  // The validators run only after the archive checks pass, in this order: targets, then volumes,
  // then images.
  EXPECT_EQ(calls_, (std::vector<std::string>{"targets", "volumes", "images"}));
  // The free-space check is made once, against the control directory, where staging happens.
  EXPECT_EQ(free_paths_, std::vector<std::string>{installation_.ControlDirectory()});
  EXPECT_EQ(result->StagingRoot(), StagingRoot());

  // The same archive through ZIP64 end records and ZIP64 member fields.
  spec.zip.zip64_end = true;
  // The same members with ZIP64 end records and ZIP64 member fields must produce identical entry
  // metadata.
  for (TestMember& m : spec.members) m.zip64 = true;
  auto zip64 = Run(spec.Build());
  ASSERT_TRUE(zip64) << zip64.error().Message();
  EXPECT_EQ(zip64->Entries, result->Entries);

  // An empty member stored with compressed size 0 is not a bomb.
  Spec empty = ValidSpec();
  empty.Add("configuration/environment/operator.env", "file", "installation", "", 0600);
  // Method 0 stores the member, so both its compressed and uncompressed sizes are 0; the ratio
  // check must not divide by or refuse that.
  empty.members.back().method = 0;
  auto with_empty = Run(empty.Build());
  ASSERT_TRUE(with_empty) << with_empty.error().Message();
  EXPECT_EQ(with_empty->Entries.size(), 3u);

  // The writer's proof runs the same reader without the host checks.
  base::UniqueFd fd(::open(archive_.c_str(), O_RDONLY));
  // InspectArchive is given a raw descriptor and the size and runs without dependencies or
  // installation, yet must measure the same entries as the full preflight.
  auto inspected = InspectArchive(base::Context::Background(), fd.Get(), ReadAll(archive_).size());
  ASSERT_TRUE(inspected) << inspected.error().Message();
  EXPECT_EQ(inspected->Entries, with_empty->Entries);
}

// Every hostile archive is refused by preflight before any validator runs
// and before anything is written.
TEST_F(PreflightTest, RefusesHostileArchives) {
  struct Case {
    const char* name;
    std::function<void(Spec&)> mutate;
    std::string want;  // a part of the error
  };
  // 1 MiB of zeros compresses to a tiny fraction of its size, which exceeds the default
  // compression-ratio limit.
  const std::string bomb(1 << 20, '\0');
  // Replaces the volume member with a built tar and updates the manifest digest and size to match,
  // so the only fault left is inside the tar.
  const auto tar_case = [](std::vector<TestTarEntry> entries) {
    return [entries](Spec& s) {
      const std::string tar = BuildTar(entries);
      s.members[1].data = tar;
      s.manifest.Entries[1].SHA256 = Digest(tar);
      s.manifest.Entries[1].Size = static_cast<std::int64_t>(tar.size());
    };
  };
  // Like tar_case, but takes hand-joined tar bytes, so cases can place zero blocks and records
  // where BuildTar would not.
  const auto raw_tar_case = [](std::string tar) {
    return [tar](Spec& s) {
      s.members[1].data = tar;
      s.manifest.Entries[1].SHA256 = Digest(tar);
      s.manifest.Entries[1].Size = static_cast<std::int64_t>(tar.size());
    };
  };
  // Pieces built with false are joined by hand, and end_tar supplies two zero blocks of 512 bytes
  // as the final marker.
  const std::string root_tar = BuildTar({{"./", '5', "", ""}}, false);
  const std::string symlink_tar = BuildTar({{"./evil", '2', "", "/etc"}}, false);
  const std::string end_tar(1024, '\0');
  const auto extra_member = [](TestMember m) { return [m](Spec& s) { s.members.push_back(m); }; };
  // Each case changes one thing in the valid Spec; want is a substring of the expected error, so
  // the test does not depend on the full wrapping of the message.
  const std::vector<Case> cases = {
      {"zip slip", extra_member({.name = "../../etc/cron.d/evil", .data = "x"}), "escapes the archive"},
      {"dot prefix", extra_member({.name = "./configuration/x", .data = "x"}), "\"./configuration/x\" escapes the archive"},
      {"dot dot inside", extra_member({.name = "a/../b", .data = "x"}), "\"a/../b\" escapes the archive"},
      {"absolute", extra_member({.name = "/etc/passwd", .data = "x"}), "\"/etc/passwd\" is absolute"},
      {"drive letter", extra_member({.name = "C:/x", .data = "x"}), "is absolute"},
      {"backslash", extra_member({.name = "a\\b", .data = "x"}), "uses an unsafe separator"},
      {"invalid UTF-8", extra_member({.name = "a\xc0\xaf", .data = "x"}), "is not valid UTF-8"},
      {"symlink member", extra_member({.name = "link", .data = "/etc/shadow", .mode = 0777, .type = S_IFLNK}),
       "backup archive contains a symlink entry \"link\""},
      {"directory member", extra_member({.name = "dir", .data = "", .mode = 0755, .type = S_IFDIR}),
       "backup archive contains unsupported directory entry \"dir\""},
      {"MS-DOS directory", extra_member({.name = "dosdir", .data = "", .mode = 0x10, .creator = 0}),
       "unsupported directory entry \"dosdir\""},
      {"duplicate member", [](Spec& s) { s.members.push_back(s.members[0]); }, "duplicate entry \"configuration/installation"},
      {"second manifest", extra_member({.name = "manifest.json", .data = "{}"}), "duplicate entry \"manifest.json\""},
      {"unmanifested member", extra_member({.name = "extra.txt", .data = "x"}), "contains unmanifested entry \"extra.txt\""},
      {"missing member", [](Spec& s) { s.members.erase(s.members.begin()); }, "backup archive is missing entry"},
      {"payload of a reference",
       [](Spec& s) { s.manifest.Entries[0].Archived = false; }, "non-archived backup entry \"configuration/installation"},
      {"missing manifest", [](Spec& s) { s.manifest_member.name = "x"; s.members.push_back({.name = "zz", .data = "x"}); },
       "unmanifested entry"},
      {"digest lie", [](Spec& s) { s.manifest.Entries[0].SHA256 = Digest("other"); }, "checksum or size mismatch"},
      {"size lie in manifest", [](Spec& s) { s.manifest.Entries[0].Size += 1; }, "checksum or size mismatch"},
      {"declared size too large", [](Spec& s) { s.members[0].usize = 100; }, "read backup archive entry: "},
      {"declared size too small", [](Spec& s) { s.members[0].usize = 3; }, "read backup archive entry: "},
      {"crc lie", [](Spec& s) { s.members[0].crc = 12345; }, "checksum error"},
      {"stored size lie", [](Spec& s) { s.members[0].method = 0; s.members[0].csize = 5; }, "open backup archive entry"},
      {"mode lie", [](Spec& s) { s.members[1].mode = 0644; }, "mode mismatch for backup entry \"volumes/settings.tar\""},
      {"unsupported method", [](Spec& s) { s.members[0].method = 12; }, "unsupported compression algorithm"},
      {"compression bomb",
       [&](Spec& s) { s.Add("configuration/environment/operator.env", "file", "installation", bomb, 0600); },
       "backup archive exceeds the configured compression-ratio limit"},
      {"nothing declared compressed", [](Spec& s) { s.members[0].csize = 0; s.members[0].compressed = ""; },
       "compression-ratio limit"},
      {"manifest size lie", [](Spec& s) { s.manifest_member.usize = 5; }, "read backup manifest: "},
      {"raw manifest path with backslash",
       [](Spec& s) {
         std::string text = *s.manifest.JSON();
         // Replaces the 27 characters of "configuration/installation/" with a JSON-escaped
         // backslash, so the decoded path contains "configuration\installation"; this catches a
         // separator that only appears after decoding the manifest, not in the ZIP names.
         text.replace(text.find("configuration/installation/"), 27, "configuration\\\\installation/");
         s.manifest_text = text;
       },
       "validate backup manifest entry path: backup archive entry path \"configuration\\\\installation"},
      {"manifest not JSON", [](Spec& s) { s.manifest_text = "not json"; }, "validate backup manifest paths: "},
      {"manifest unknown key",
       [](Spec& s) {
         std::string text = *s.manifest.JSON();
         // Inserts a key right after the opening brace, so the decoder must reject unknown fields
         // rather than ignore them.
         text.insert(1, "\"surprise\": 1,");
         s.manifest_text = text;
       },
       "validate backup manifest: decode backup manifest: unknown field \"surprise\""},
      {"other installation", [](Spec& s) { s.manifest.InstallationID = "elsewhere"; },
       "backup archive belongs to a different installation"},
      {"secrets without permission",
       [](Spec& s) {
         s.Add("external-secrets/000", "external-secret", "external-secret", "token", 0600);
         s.manifest.Entries.back().SourcePath = "/etc/secret";
         s.manifest.Entries.back().Sensitive = true;
         s.manifest.IncludesSecrets = true;
       },
       "secret-bearing backup requires explicit confirmation and external-secret permission"},
      {"tar symlink", tar_case({{"./", '5', "", ""}, {"./evil", '2', "", "/etc/shadow"}}),
       "validate volume archive \"volumes/settings.tar\": volume archive contains a link entry \"evil\""},
      {"tar hard link", tar_case({{"./", '5', "", ""}, {"./a", '0', "x", ""}, {"./b", '1', "", "./a"}}),
       "volume archive contains a link entry \"b\""},
      {"tar character device", tar_case({{"./", '5', "", ""}, {"./dev", '3', "", ""}}),
       "volume archive contains a special entry \"dev\""},
      {"tar block device", tar_case({{"./", '5', "", ""}, {"./blk", '4', "", ""}}), "special entry \"blk\""},
      {"tar fifo", tar_case({{"./", '5', "", ""}, {"./fifo", '6', "", ""}}), "special entry \"fifo\""},
      {"tar root is a file", tar_case({{".", '0', "x", ""}}), "volume archive root marker is not a directory"},
      {"tar escapes", tar_case({{"./", '5', "", ""}, {"../outside", '0', "x", ""}}),
       "volume archive path is unsafe: backup archive entry path \"../outside\" escapes the archive"},
      {"tar absolute", tar_case({{"/etc/passwd", '0', "x", ""}}), "volume archive path is unsafe"},
      {"tar link after one zero block", raw_tar_case(root_tar + std::string(512, '\0') + symlink_tar + end_tar),
       "validate volume archive \"volumes/settings.tar\": read volume archive: volume archive contains data after its end marker"},
      {"tar pax size hides a link",
       raw_tar_case(root_tar + BuildTar({{"./P/a", 'x', testing::PaxRecord("size", "1024")}, {"./a", '0', ""}}, false) +
                    symlink_tar + std::string(512, '\0') + end_tar),
       "unsupported extended header record \"size\""},
      {"tar link name on a file", tar_case({{"./", '5', "", ""}, {"./passwd", '0', "", "/etc/passwd"}}),
       "volume archive contains a link entry \"passwd\""},
      {"tar pax linkpath",
       tar_case({{"./", '5', "", ""}, {"./P/p", 'x', testing::PaxRecord("linkpath", "/etc/passwd")}, {"./passwd", '0', ""}}),
       "volume archive contains a link entry \"passwd\""},
      {"tar GNU K record", tar_case({{"./", '5', "", ""}, {"././@LongLink", 'K', "/etc/passwd"}, {"./passwd", '0', ""}}),
       "volume archive contains a link entry \"passwd\""},
      {"tar type S", tar_case({{"./", '5', "", ""}, {"./s", 'S', ""}}), "volume archive contains an unsupported entry \"s\""},
      {"tar type Z", tar_case({{"./", '5', "", ""}, {"./z", 'Z', ""}}), "volume archive contains an unsupported entry \"z\""},
      {"volume member missing",
       [](Spec& s) {
         s.members.erase(s.members.begin() + 1);
         s.manifest.Entries.erase(s.manifest.Entries.begin() + 1);
       },
       "backup archive is missing the member of volume \"settings\""},
      {"volume member of an unknown volume",
       [](Spec& s) { s.Add("volumes/ghost.tar", "volume", "volume:ghost", kVolumeTar, 0600, "ghost"); },
       "backup archive volume entry \"volumes/ghost.tar\" does not match a manifest volume"},
      {"mode 0 entry",
       [](Spec& s) {
         s.members[0].mode = 0;
         s.manifest.Entries[0].Mode = 0;
       },
       "backup entry \"configuration/installation/korvane-installation.yaml\" has no permission bits"},
      {"local header names another file", [](Spec& s) { s.members[0].local_name = "../../../tmp/x.env"; },
       "read backup archive: zip: a local header names its member differently"},
      {"local header name of another length",
       [](Spec& s) { s.members[0].local_name = "configuration/installation/korvane-installation.yam"; },
       "a local header names its member differently"},
      {"member name too long", extra_member({.name = std::string(4097, 'a'), .data = "x"}),
       "read backup archive: zip: member name is too long"},
      {"tar garbage", [](Spec& s) {
         const std::string junk(1024, 'j');
         s.members[1].data = junk;
         s.manifest.Entries[1].SHA256 = Digest(junk);
         s.manifest.Entries[1].Size = 1024;
       },
       "validate volume archive \"volumes/settings.tar\": read volume archive: "},
      {"end record count lie", [](Spec& s) { s.zip.count = 2; }, "read backup archive: zip: not a valid zip file"},
      {"directory size lie", [](Spec& s) { s.zip.directory_size = 10; }, "read backup archive: zip: not a valid zip file"},
      {"directory offset lie", [](Spec& s) { s.zip.directory_offset = 1ULL << 40; }, "not a valid zip file"},
      {"trailing bytes", [](Spec& s) { s.zip.trailing = "xyz"; }, "read backup archive directory: end record is missing"},
      {"ZIP64 count lie", [](Spec& s) { s.zip.zip64_end = true; s.zip.zip64_count = 2; }, "not a valid zip file"},
      {"ZIP64 huge count", [](Spec& s) { s.zip.zip64_end = true; s.zip.zip64_count = 1ULL << 60; },
       "backup archive exceeds the configured member limit"},
      {"ZIP64 record outside the file", [](Spec& s) { s.zip.zip64_end = true; s.zip.zip64_record_offset = 1ULL << 50; },
       "read backup archive directory: ZIP64 record is invalid"},
      {"ZIP64 record misplaced", [](Spec& s) { s.zip.zip64_end = true; s.zip.zip64_record_offset = 0; },
       "read backup archive directory: ZIP64 record is invalid"},
      {"ZIP64 member size lie", [](Spec& s) { s.members[0].zip64 = true; s.members[0].usize = 1ULL << 33; },
       "compression-ratio limit"},
  };
  // KRV_WRITE_FUZZ_SEEDS=DIR keeps every hostile archive as a seed of the archive fuzzer.
  const char* seeds = std::getenv("KRV_WRITE_FUZZ_SEEDS");
  // Numbers the seed files in the order of the cases.
  int seed = 0;
  for (const Case& c : cases) {
    calls_.clear();
    Spec spec = ValidSpec();
    // A fresh ValidSpec for each case, so mutations never accumulate.
    c.mutate(spec);
    const std::string bytes = spec.Build();
    if (seeds != nullptr) WriteAll(std::string(seeds) + "/hostile-" + std::to_string(seed++), bytes);
    auto result = Run(bytes);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().Message().find(c.want), std::string::npos) << c.name << ": " << result.error().Message();
    // Refusal must come before any validator: calls_ was cleared at 344, and any entry in it means
    // a dependency saw the hostile archive.
    EXPECT_TRUE(calls_.empty()) << c.name;
    // Nothing may be staged for a refused archive; the staging root must not even be created.
    EXPECT_FALSE(std::filesystem::exists(StagingRoot())) << c.name;
  }
  if (seeds != nullptr) {
    WriteAll(std::string(seeds) + "/valid", ValidSpec().Build());
    WriteAll(std::string(seeds) + "/volume-tar", kVolumeTar);
  }
}

TEST_F(PreflightTest, BoundsAndHostChecks) {
  const std::string good = ValidSpec().Build();
  struct Case {
    const char* name;
    std::function<void(PreflightRequest&)> request;
    std::string want;
  };
  // The valid archive has 3 members (two entries plus manifest.json), so a limit of 2 trips the
  // member check; each limit error is compared in full because it is not wrapped.
  const std::vector<Case> cases = {
      {"members", [](PreflightRequest& r) { r.Limits.MaxMembers = 2; }, "backup archive exceeds the configured member limit"},
      {"negative members", [](PreflightRequest& r) { r.Limits.MaxMembers = -1; }, "backup preflight member limit must be positive"},
      {"size", [](PreflightRequest& r) { r.Limits.MaxArchiveBytes = 100; }, "backup archive exceeds the configured archive-size limit"},
      {"uncompressed", [](PreflightRequest& r) { r.Limits.MaxUncompressedBytes = 100; },
       "backup archive exceeds the configured uncompressed-size limit"},
      {"ratio", [](PreflightRequest& r) { r.Limits.MaxCompressionRatio = 1; }, "backup archive exceeds the configured compression-ratio limit"},
  };
  for (const Case& c : cases) {
    PreflightRequest request;
    c.request(request);
    auto result = Run(good, request);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().Message(), c.want) << c.name;
  }

  // Reset at 389 so that the checks that follow pass the space check again.
  free_ = 10;
  auto tight = Run(good);
  ASSERT_FALSE(tight);
  EXPECT_TRUE(tight.error().Message().starts_with("insufficient free disk space for restore: need ")) << tight.error().Message();
  EXPECT_TRUE(tight.error().Message().ends_with(", have 10"));
  free_ = 1ULL << 40;

  // A failing volume validator is reported with the "validate volume mapping: " prefix.
  deps_.Volumes = [](const base::Context&, const config::Installation&, const Manifest&) -> base::Status {
    return base::Fail("backup volume set is incomplete");
  };
  auto volumes = Run(good);
  ASSERT_FALSE(volumes);
  EXPECT_EQ(volumes.error().Message(), "validate volume mapping: backup volume set is incomplete");

  // Preflight is called directly because Run always uses deps_; a single null dependency is
  // refused.
  PreflightDependencies missing = deps_;
  missing.Images = nullptr;
  WriteAll(archive_, good);
  auto incomplete = Preflight(base::Context::Background(), missing, installation_, {.Archive = archive_});
  EXPECT_EQ(incomplete.error().Message(), "backup preflight dependencies are incomplete");

  // A blank path counts as missing; a directory or nonexistent file is refused before any ZIP
  // parsing, and only the prefix of the message is checked.
  for (auto [path, want] : std::vector<std::pair<std::string, std::string>>{
           {" ", "backup archive path is required"},
           {root_, "backup archive must be a regular file"},
           {root_ + "/absent.zip", "inspect backup archive: "},
       }) {
    auto result = Preflight(base::Context::Background(), deps_, installation_, {.Archive = path});
    ASSERT_FALSE(result) << path;
    EXPECT_TRUE(result.error().Message().starts_with(want)) << result.error().Message();
  }
  // The symlink points to a regular, valid archive, yet is refused with the same message as a
  // directory, so the link itself is rejected.
  ASSERT_EQ(::symlink(archive_.c_str(), (root_ + "/link.zip").c_str()), 0);
  auto linked = Preflight(base::Context::Background(), deps_, installation_, {.Archive = root_ + "/link.zip"});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "backup archive must be a regular file");

  // Two bytes are too few to hold a ZIP end record.
  WriteAll(archive_, "PK");
  auto tiny = Preflight(base::Context::Background(), deps_, installation_, {.Archive = archive_});
  EXPECT_EQ(tiny.error().Message(), "read backup archive directory: archive is too small");

  // A context canceled in advance must make Preflight return an error that matches ErrCanceled.
  base::Context canceled = base::Context::Background().WithCancel();
  canceled.Cancel();
  WriteAll(archive_, good);
  auto stopped = Preflight(canceled, deps_, installation_, {.Archive = archive_});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled()));
}

TEST_F(PreflightTest, ArchiveChangedDuringPreflightIsRefused) {
  const std::string good = ValidSpec().Build();
  // Images is the last validator called, so this rewrite happens after every archive check passed.
  deps_.Images = [&](const base::Context&, const config::Installation&, const Manifest&) -> base::Status {
    std::string changed = good;
    // Flipping one bit at offset 10 keeps the size; the in/out fstream writes without truncating,
    // so the inode and size stay the same, yet preflight still refuses the archive.
    changed[10] ^= 1;  // same size, other bytes, same inode
    std::fstream f(archive_, std::ios::in | std::ios::out | std::ios::binary);
    f.write(changed.data(), static_cast<std::streamsize>(changed.size()));
    return {};
  };
  auto result = Run(good);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "backup archive changed during preflight");
}

TEST_F(PreflightTest, StagesVerifiedCopiesUnderOneLease) {
  const std::string bytes = ValidSpec().Build();
  auto candidate = Run(bytes);
  ASSERT_TRUE(candidate) << candidate.error().Message();
  // stageArchive copies the archive that preflight retained into the private staging root.
  auto staged = stageArchive(base::Context::Background(), *candidate);
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_TRUE(staged->Name().starts_with("archive-"));
  // The staged name is "archive-", 32 further characters and ".zip".
  EXPECT_EQ(staged->Name().size(), std::string("archive-.zip").size() + 32);
  EXPECT_EQ(staged->Path(), StagingRoot() + "/" + staged->Name());
  EXPECT_EQ(ReadAll(staged->Path()), bytes);
  struct stat st{};
  ASSERT_EQ(::stat(staged->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The returned descriptor is rewound to offset 0, ready for the ZIP reader.
  EXPECT_EQ(::lseek(staged->Fd(), 0, SEEK_CUR), 0);
  ASSERT_EQ(::stat(StagingRoot().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The restore reads the members from the staged copy.
  auto zip = ZipReader::Open(staged->Fd(), candidate->ArchiveSize, 10);
  ASSERT_TRUE(zip) << zip.error().Message();
  EXPECT_EQ(zip->Members().size(), 3u);

  // Payloads stream out of the staged copy checked against what preflight measured.
  for (const ArchiveEntryMetadata& entry : candidate->Entries) {
    auto reader = OpenVerifiedEntry(*zip, entry);
    ASSERT_TRUE(reader) << reader.error().Message();
    std::string payload;
    // A 7-byte buffer forces many small reads, so the check must hold across reads and not only on
    // one whole-buffer read.
    char buf[7];
    for (;;) {
      auto n = (*reader)->Read(std::span<char>(buf));
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      payload.append(buf, *n);
    }
    EXPECT_EQ(static_cast<std::int64_t>(payload.size()), entry.Size);
  }
  // A copy of the first entry's metadata with a wrong digest; OpenVerifiedEntry still opens it,
  // because the check happens while streaming.
  ArchiveEntryMetadata lied = candidate->Entries[0];
  lied.SHA256 = Digest("other");
  auto lying = OpenVerifiedEntry(*zip, lied);
  ASSERT_TRUE(lying);
  char big[4096];
  // The 17-byte entry fits in one 4096-byte read, which succeeds; the digest mismatch surfaces on
  // the next read, at end of stream.
  auto first_read = (*lying)->Read(std::span<char>(big));
  ASSERT_TRUE(first_read);
  EXPECT_EQ((*lying)->Read(std::span<char>(big)).error().Message(), "backup archive changed after preflight");
  lied.Path = "absent";
  EXPECT_EQ(OpenVerifiedEntry(*zip, lied).error().Message(), "verified archive is missing \"absent\"");

  // Close removes the staged file, and a second call also succeeds.
  EXPECT_TRUE(staged->Close());
  EXPECT_TRUE(staged->Close());  // a second call does nothing
  EXPECT_TRUE(std::filesystem::is_empty(StagingRoot()));

  // A checkpoint stages beside another archive at the same time, under one lease.
  auto again = Run(bytes);
  ASSERT_TRUE(again) << again.error().Message();
  WriteAll(root_ + "/checkpoint.zip", bytes);
  auto checkpoint = Preflight(base::Context::Background(), deps_, installation_, {.Archive = root_ + "/checkpoint.zip"});
  ASSERT_TRUE(checkpoint) << checkpoint.error().Message();
  // stageArchives stages two preflight results under one staging-root lease and returns both
  // copies.
  auto both = stageArchives(base::Context::Background(), *again, *checkpoint);
  ASSERT_TRUE(both) << both.error().Message();
  auto& [copy, alongside] = *both;
  EXPECT_EQ(alongside.Lease(), copy.Lease());
  EXPECT_NE(alongside.Name(), copy.Name());
  EXPECT_EQ(ReadAll(copy.Path()), bytes);
  EXPECT_EQ(ReadAll(alongside.Path()), bytes);
  // A weak pointer watches the shared lease without keeping it alive.
  std::weak_ptr<StagingRootLease> lease = copy.Lease();

  const std::string first = copy.Path();
  EXPECT_TRUE(copy.Close());
  EXPECT_FALSE(std::filesystem::exists(first));
  ASSERT_FALSE(lease.expired());
  // Closing one copy deletes only its file; the lease and its handle survive while the other copy
  // is open.
  EXPECT_NE(lease.lock()->Handle(), nullptr);  // still held by the checkpoint copy
  const std::string second = alongside.Path();
  EXPECT_TRUE(alongside.Close());
  EXPECT_FALSE(std::filesystem::exists(second));
  // The lease is released once the last copy sharing it is closed.
  EXPECT_TRUE(lease.expired());

  // Without a shared root nothing is staged.
  PreflightResult none;
  // A default PreflightResult has no retained archive, so the pair fails, and the valid checkpoint
  // is not left staged either.
  auto orphan = stageArchives(base::Context::Background(), *checkpoint, none);
  EXPECT_EQ(orphan.error().Message(), "private restore staging root is unavailable");
  EXPECT_TRUE(std::filesystem::is_empty(StagingRoot()));

  // After CloseArchive the result no longer holds the archive, so staging is refused just as for
  // an empty result.
  checkpoint->CloseArchive();
  auto closed = stageArchive(base::Context::Background(), *checkpoint);
  EXPECT_EQ(closed.error().Message(), "backup archive has not been retained by preflight");

  PreflightResult empty;
  EXPECT_EQ(stageArchive(base::Context::Background(), empty).error().Message(),
            "backup archive has not been retained by preflight");
}

TEST_F(PreflightTest, StagingRefusesAnArchiveChangedAfterPreflight) {
  const std::string bytes = ValidSpec().Build();
  // Same size, other content, same inode.
  auto rewritten = Run(bytes);
  ASSERT_TRUE(rewritten);
  std::string changed = bytes;
  changed[5] ^= 1;
  {
    // Rewrites in place, with the same size and inode, after preflight and before staging.
    std::fstream f(archive_, std::ios::in | std::ios::out | std::ios::binary);
    f.write(changed.data(), static_cast<std::streamsize>(changed.size()));
  }
  EXPECT_EQ(stageArchive(base::Context::Background(), *rewritten).error().Message(),
            "backup archive changed after preflight");

  // Replaced by another file under the same name.
  auto replaced = Run(bytes);
  ASSERT_TRUE(replaced);
  // A new file with identical bytes under the same name is still refused, so staging checks which
  // file it holds, not only its content.
  ASSERT_EQ(::unlink(archive_.c_str()), 0);
  WriteAll(archive_, bytes);
  EXPECT_EQ(stageArchive(base::Context::Background(), *replaced).error().Message(),
            "backup archive changed after preflight");

  // Too little room in the staging root leaves nothing behind.
  auto fresh = Run(bytes);
  ASSERT_TRUE(fresh);
  // Lowered after preflight, so only staging's own free-space check fails, and it must leave no
  // partial copy.
  free_ = 10;
  EXPECT_EQ(stageArchive(base::Context::Background(), *fresh).error().Message(),
            "insufficient free disk space for private restore staging archive");
  EXPECT_TRUE(std::filesystem::is_empty(StagingRoot()));
}

// Two archives staged at once: a failure of either, even the one staged
// beside, destroys the other's copy, and the errors come in order.
TEST_F(PreflightTest, StagingTwoAtOnceDestroysBothOnAnyFailure) {
  const std::string bytes = ValidSpec().Build();
  const std::string checkpoint_path = root_ + "/checkpoint.zip";
  const auto rewrite = [&](const std::string& path) {
    std::string changed = bytes;
    // Flips the middle byte; size and inode stay the same, so only a content check during staging
    // can notice.
    changed[changed.size() / 2] ^= 1;  // same size, other bytes, same inode
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write(changed.data(), static_cast<std::streamsize>(changed.size()));
  };
  struct Case {
    const char* name;
    bool change_first;
    bool close_second;
    std::string error;
  };
  // When both fail, the messages are joined by a newline, first archive's error first; in each
  // case the staging root ends empty.
  for (const Case& c : {Case{"second fails", false, true, "backup archive has not been retained by preflight"},
                        Case{"first fails", true, false, "backup archive changed after preflight"},
                        Case{"both fail", true, true,
                             "backup archive changed after preflight\n"
                             "backup archive has not been retained by preflight"}}) {
    SCOPED_TRACE(c.name);
    auto first = Run(bytes);
    ASSERT_TRUE(first) << first.error().Message();
    WriteAll(checkpoint_path, bytes);
    auto second = Preflight(base::Context::Background(), deps_, installation_, {.Archive = checkpoint_path});
    ASSERT_TRUE(second) << second.error().Message();
    if (c.change_first) rewrite(archive_);
    if (c.close_second) second->CloseArchive();
    // Staging failure cleans up both copies, including the one that succeeded.
    auto staged = stageArchives(base::Context::Background(), *first, *second);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().Message(), c.error);
    EXPECT_TRUE(std::filesystem::is_empty(StagingRoot()));
  }

  // A canceled context stops both and is reported once.
  auto first = Run(bytes);
  WriteAll(checkpoint_path, bytes);
  auto second = Preflight(base::Context::Background(), deps_, installation_, {.Archive = checkpoint_path});
  ASSERT_TRUE(first && second);
  base::Context canceled = base::Context::Background().WithCancel();
  canceled.Cancel();
  auto stopped = stageArchives(canceled, *first, *second);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(base::ErrCanceled()));
  // Cancellation is reported once, not once per archive.
  EXPECT_EQ(stopped.error().Message(), base::ErrCanceled().Message());
  EXPECT_TRUE(std::filesystem::is_empty(StagingRoot()));
}

// A restore killed while it stages leaves the archive as it was and only a
// private partial copy behind, which does not stand in the next run's way.
TEST_F(PreflightTest, KilledWhileStagingLeavesTheArchiveAndNextRunStages) {
  Spec spec = ValidSpec();
  // 12 MiB of pseudo-random bytes make the copy last long enough to be observed mid-way.
  std::string noise(12 << 20, '\0');
  std::uint64_t x = 88172645463325252ULL;
  for (std::size_t i = 0; i < noise.size(); i += 8) {
    // One xorshift step per 8 bytes, with shifts of 13, 7 and 17.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&noise[i], &x, 8);
  }
  spec.Add("configuration/environment/operator.env", "file", "installation", noise, 0600);
  // Stored uncompressed, so the archive is as large as the noise.
  spec.members.back().method = 0;
  const std::string bytes = spec.Build();
  WriteAll(archive_, bytes);

  // A forked child runs preflight and stages repeatedly until it is killed, so the parent can
  // catch a copy in progress.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto result = Preflight(base::Context::Background(), deps_, installation_, {.Archive = archive_});
    // _exit skips the test framework's exit handlers in the child; exit code 2 marks a preflight
    // failure, 3 a staging failure.
    if (!result) ::_exit(2);
    for (;;) {
      // Each staged copy is destroyed at the end of the iteration, and a new one is started.
      auto staged = stageArchive(base::Context::Background(), *result);
      if (!staged) ::_exit(3);
    }
  }
  // Kill it once a copy is under way and not yet complete.
  bool partial = false;
  // Polls up to 20000 times at 500 microseconds, about ten seconds, for a staged file that is
  // non-empty and shorter than the archive.
  for (int i = 0; i < 20000 && !partial; ++i) {
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(StagingRoot(), ec)) {
      const auto size = file.file_size(ec);
      // Size errors are ignored because files can vanish between listing and stat while the child
      // cleans up.
      if (!ec && size > 0 && size < bytes.size()) partial = true;
    }
    if (!partial) ::usleep(500);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(partial) << "staging never seen in progress";
  ASSERT_TRUE(WIFSIGNALED(status));

  // Staging never writes to the source archive.
  EXPECT_EQ(ReadAll(archive_), bytes);
  std::vector<std::string> leftovers;
  for (const auto& file : std::filesystem::directory_iterator(StagingRoot())) {
    struct stat st{};
    ASSERT_EQ(::lstat(file.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Leftovers must be plain files with mode 0600, not links or readable copies.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    leftovers.push_back(file.path());
  }
  ASSERT_FALSE(leftovers.empty());

  auto again = Preflight(base::Context::Background(), deps_, installation_, {.Archive = archive_});
  ASSERT_TRUE(again) << again.error().Message();
  auto staged = stageArchive(base::Context::Background(), *again);
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_EQ(ReadAll(staged->Path()), bytes);
  EXPECT_TRUE(staged->Close());
  // The next run stages beside the leftovers without removing or reusing them.
  for (const std::string& path : leftovers) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(VolumeTar, StreamsAndChecksEveryHeader) {
  // Feeds the tar through a read callback that returns at most into.size() bytes and 0 at the end,
  // as a streaming reader would.
  const auto check = [](const std::string& tar) {
    std::size_t at = 0;
    // CheckVolumeTar pulls bytes only through this callback and never sees the whole buffer.
    return CheckVolumeTar([&](std::span<char> into) -> base::Result<std::size_t> {
      const std::size_t n = std::min(into.size(), tar.size() - at);
      std::copy_n(tar.data() + at, n, into.data());
      at += n;
      return n;
    });
  };
  EXPECT_TRUE(check(kVolumeTar));
  EXPECT_TRUE(check(BuildTar({{"plain", '0', "x", ""}, {"dir/", '5', "", ""}})));
  // Names are bytes as the volume holds them: UTF-8 passes, anything else is refused.
  EXPECT_TRUE(check(BuildTar({{"./caf\xc3\xa9.txt", '0', "x", ""}})));
  auto latin1 = check(BuildTar({{"./caf\xe9.txt", '0', "x", ""}}));
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().Message(), "volume archive path is unsafe: backup archive entry path \"caf\\xe9.txt\" is not valid UTF-8");
  // A long name travels in a GNU long-name record and is still checked.
  const std::string long_name = "./" + std::string(150, 'a') + "/../../x";
  // BuildTar writes payloads only for regular files: retype the record by hand.
  std::string gnu = BuildTar({{"././@LongLink", '0', long_name + std::string(1, '\0'), ""}}, false);
  // Offset 156 is the ustar type flag; 'L' marks a GNU long-name record whose payload is the next
  // entry's name.
  gnu[156] = 'L';
  // The ustar checksum is computed with its 8-byte field at offset 148 filled with spaces.
  std::memset(gnu.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(gnu[i]);
  // Writes six octal digits and a NUL, leaving the eighth byte a space, as the header format
  // expects.
  std::snprintf(gnu.data() + 148, 8, "%06o", sum);
  gnu += BuildTar({{"short", '0', "x", ""}});
  auto st = check(gnu);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("volume archive path is unsafe"), std::string::npos) << st.error().Message();

  // A read failure of the stream is reported as such.
  auto failing = CheckVolumeTar([](std::span<char>) -> base::Result<std::size_t> { return base::Fail("disk on fire"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "read volume archive: disk on fire");
}

TEST_F(PreflightTest, TargetValidatorIsAsStrictAsReplacement) {
  const std::string dir = root_ + "/targets";
  std::filesystem::create_directories(dir);
  WriteAll(dir + "/present", "x");
  WriteAll(dir + "/linked", "x");
  // A second hard link gives the file a link count of 2, which the validator refuses.
  ASSERT_EQ(::link((dir + "/linked").c_str(), (dir + "/linked2").c_str()), 0);
  // A symlinked directory, used to check that a path through a link is refused even when the final
  // file is regular.
  ASSERT_EQ(::symlink(dir.c_str(), (root_ + "/via-link").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/present").c_str(), (dir + "/symlink").c_str()), 0);
  std::filesystem::create_directories(dir + "/subdir");
  WriteAll(dir + "/secret", "token");

  Manifest manifest;
  manifest.Entries = {Entry{"configuration/x", "file", "installation", "", "", Digest("x"), 1, 0600, true, false}};
  // The File resolver returns the given target; the External resolver returns the entry's
  // SourcePath.
  const auto with_target = [](std::string target) {
    return TargetResolvers{
        [target](const config::Installation&, const ArchiveEntryMetadata&) -> base::Result<std::string> { return target; },
        [](const config::Installation&, const ArchiveEntryMetadata& e) -> base::Result<std::string> { return e.SourcePath; }};
  };
  for (const std::string& ok : {dir + "/present", dir + "/absent"}) {
    EXPECT_TRUE(ValidateRestoreTargets(installation_, manifest, with_target(ok))) << ok;
  }
  // Hard-linked files, symlinks, directories, paths through a symlinked directory, paths with
  // "..", and relative paths all fail with one message.
  for (const std::string& bad : {dir + "/linked", dir + "/symlink", dir + "/subdir", root_ + "/via-link/present",
                                dir + "/../targets/present", std::string("relative")}) {
    auto st = ValidateRestoreTargets(installation_, manifest, with_target(bad));
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), "restore target ownership or permissions are invalid") << bad;
  }
  // A resolver error is reported as the same target error, not under the resolver's own message.
  TargetResolvers unresolved = with_target("");
  unresolved.File = [](const config::Installation&, const ArchiveEntryMetadata&) -> base::Result<std::string> {
    return base::Fail("restore file target is not declared");
  };
  EXPECT_EQ(ValidateRestoreTargets(installation_, manifest, unresolved).error().Message(),
            "restore target ownership or permissions are invalid");

  // A reference must match the host file byte for byte.
  Manifest refs;
  // A reference entry is not archived; the host file at its source path must match its 5-byte
  // digest.
  refs.Entries = {Entry{"external-secrets/000", "external-secret-reference", "external-secret", "", dir + "/secret",
                        Digest("token"), 5, 0, false, true}};
  EXPECT_TRUE(ValidateRestoreTargets(installation_, refs, with_target("")));
  // Same size, other bytes: reported as a changed prerequisite.
  WriteAll(dir + "/secret", "TOKEN");
  EXPECT_EQ(ValidateRestoreTargets(installation_, refs, with_target("")).error().Message(),
            "restore external prerequisite has changed");
  // A different size is reported as unavailable or unsafe rather than changed.
  WriteAll(dir + "/secret", "longer token");
  EXPECT_EQ(ValidateRestoreTargets(installation_, refs, with_target("")).error().Message(),
            "restore external prerequisite is unavailable or unsafe");
  TargetResolvers undeclared = with_target("");
  // A failing External resolver gives "prerequisite is invalid".
  undeclared.External = [](const config::Installation&, const ArchiveEntryMetadata&) -> base::Result<std::string> {
    return base::Fail("restore external secret target is not declared");
  };
  EXPECT_EQ(ValidateRestoreTargets(installation_, refs, undeclared).error().Message(),
            "restore external prerequisite is invalid");
}

}  // namespace
}  // namespace krv::backuparchive

namespace krv::backuparchive {
namespace {

// The peak resident size in KiB since the last reset of the peak.
std::int64_t PeakKiB() {
  // Reads the peak resident size (VmHWM) from the process status file on Linux.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // stoll skips the leading whitespace and stops at the " kB" unit.
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  // -1 when the line is missing, for example off Linux.
  return -1;
}

// 2,048 members whose directory records carry 64 KiB comments (128 MiB of
// directory, holes on disk): opening the archive keeps memory flat.
TEST(ZipReader, MemoryStaysFlatInTheDirectorySize) {
  char path[] = "/tmp/krv-zip-memory-XXXXXX";
  // The temporary file is unlinked right away, so it disappears when fd is closed.
  base::UniqueFd fd(::mkstemp(path));
  ASSERT_TRUE(fd.Valid());
  ::unlink(path);
  constexpr int kMembers = 2048;
  const testing::WrittenZip written = testing::WriteCommentedDirectoryZip(fd.Get(), kMembers, 65535);
  ASSERT_GT(written.size, 0u);
  // Writing 5 to clear_refs resets the peak resident size, so the next reading covers only
  // ZipReader::Open.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::int64_t before = PeakKiB();
  auto zip = ZipReader::Open(fd.Get(), written.size, 10000);
  const std::int64_t after = PeakKiB();
  ASSERT_TRUE(zip) << zip.error().Message();
  EXPECT_EQ(zip->Members().size(), static_cast<std::size_t>(kMembers));
  std::printf("zip directory of %llu bytes: peak resident size %lld KiB before opening, %lld KiB after\n",
              static_cast<unsigned long long>(written.directory_size), static_cast<long long>(before),
              static_cast<long long>(after));
  // Opening a directory of about 128 MiB must raise the peak by less than 16 MiB.
  EXPECT_LT(after - before, 16 * 1024) << "KiB";
}

}  // namespace
}  // namespace krv::backuparchive
