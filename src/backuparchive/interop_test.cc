// Archives made by this tool's ZIP writer pass this reader: a backup that
// krv writes must never be one that restore refuses.

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "backuparchive/preflight.h"
#include "backuparchive/sha256.h"
#include "backuparchive/testing/archive_builder.h"
#include "zip/zip_writer.h"

namespace krv::backuparchive {
namespace {

TEST(WriterInterop, WrittenArchivesPassTheReaderWithinItsLimits) {
  base::UniqueFd fd(::memfd_create("archive", MFD_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  zip::FdSink sink(fd.Get());
  // Two threads and 256 KiB blocks, so the 24 MiB volume below spans many blocks.
  auto writer = zip::Writer::New(sink, zip::Options{.Threads = 2, .BlockBytes = 256 * 1024});
  ASSERT_TRUE(writer) << writer.error().Message();

  Manifest manifest;
  manifest.SchemaVersion = 1;
  manifest.InstallationID = "inst";
  manifest.CreatedAt = *Timestamp::Parse("2025-01-02T03:04:05Z");
  manifest.SourceRevision = std::string(64, 'e');
  manifest.ComposeProject = "korvane-test";
  const auto add = [&](const std::string& path, const std::string& kind, const std::string& owner,
                       const std::string& data, std::uint32_t mode) {
    ASSERT_TRUE((*writer)->Begin(path, mode));
    // Several writes, as a streamed payload arrives.
    for (std::size_t at = 0; at < data.size(); at += 1 << 20) {
      ASSERT_TRUE((*writer)->Write(std::string_view(data).substr(at, 1 << 20)));
    }
    ASSERT_TRUE((*writer)->End());
    Sha256 hash;
    hash.Update(data);
    // Each record carries the path, digest and size of what was just written; only the volume
    // entry carries a logical name, settings, matching the one volume listed in Volumes below.
    manifest.Entries.push_back(Entry{path, kind, owner, kind == "volume" ? "settings" : "", "",
                                     FormatDigest(hash.Finish()), static_cast<std::int64_t>(data.size()), mode, true,
                                     false});
  };
  // Zeros compress far beyond 100:1 unless the writer holds them back; an
  // empty volume and an empty file are the other extremes.
  add("configuration/installation/korvane-installation.yaml", "file", "installation", "schemaVersion: 2\n", 0640);
  add("configuration/environment/operator.env", "file", "installation", "", 0600);
  // A tar of a directory and one 24 MiB file of zeros, built by the test helper.
  add("volumes/settings.tar", "volume", "volume:settings",
      testing::BuildTar({{"./", '5', "", ""}, {"./zeros", '0', std::string(24 << 20, '\0'), ""}}), 0600);
  manifest.Volumes = {VolumeMetadata{"settings", "korvane-test_settings", "local", {}}};
  auto text = manifest.JSON();
  ASSERT_TRUE(text);
  // The manifest member is written last, after the entries it describes.
  ASSERT_TRUE((*writer)->Begin("manifest.json", 0600));
  ASSERT_TRUE((*writer)->Write(*text));
  ASSERT_TRUE((*writer)->End());
  // Close finishes the archive; only after it is the memfd's size the archive's size.
  ASSERT_TRUE((*writer)->Close());

  const auto size = static_cast<std::uint64_t>(::lseek(fd.Get(), 0, SEEK_END));
  // Inspected with the reader's default limits, not the reduced ones the fuzz harness passes.
  auto inspected = InspectArchive(base::Context::Background(), fd.Get(), size);
  ASSERT_TRUE(inspected) << inspected.error().Message();
  ASSERT_EQ(inspected->Entries.size(), 3u);
  // The reader returns entries sorted by path, so operator.env comes before the installation YAML
  // and the volume tar is last.
  EXPECT_EQ(inspected->Entries[0].Mode, 0600u);
  EXPECT_EQ(inspected->Entries[1].Mode, 0640u);
  // The configuration files add 0 bytes and 17 bytes (the length of "schemaVersion: 2" plus its
  // newline), so the required space is the tar's size plus 17.
  EXPECT_EQ(inspected->RequiredBytes, static_cast<std::uint64_t>(inspected->Entries[2].Size) + 17);
}

}  // namespace
}  // namespace krv::backuparchive
