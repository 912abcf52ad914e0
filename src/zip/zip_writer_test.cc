/*
 * Tests the streaming ZIP writer by writing archives and reading them back with independent
 * readers. WriteArchive drives a Writer over an FdSink into a temporary file, calling Begin, Write
 * and End for each member and then Close. Each archive is then read by libarchive, once through
 * the central directory and once streamed through the local headers, and by restore's ZipReader;
 * unzip and Python's zipfile are also used when installed. CountingSink measures output without
 * storing it, and FailingSink runs out of budget so that the sticky error can be checked. The
 * cases cover option combinations, the ratio guard, ZIP64 end records for many members and refusal
 * of bad options and out-of-order calls.
 */
#include "zip/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backuparchive/zip_reader.h"

namespace krv::zip {
namespace {

// One input member; WriteArchive feeds data to the writer in slices, and an empty data gets no
// Write call at all.
struct Member {
  std::string name;
  std::string data;
  std::uint32_t mode = 0644;
};

// What a reader recovered for one member; regular records whether libarchive saw a regular file.
struct ReadMember {
  std::string data;
  std::uint32_t mode = 0;
  bool regular = false;
};

// The pid keeps concurrent test processes sharing TEST_TMPDIR apart. The cases inside one test
// reuse the same path, and O_TRUNC empties it for each case.
std::string TempPath(const std::string& stem) {
  const char* dir = std::getenv("TEST_TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/krv-zip-" + stem + "-" + std::to_string(::getpid()) + ".zip";
}

// Word text from a fixed seed 7, so calls with a larger n extend the same sequence: Text(300000)
// is a prefix of Text(900000). Repeated words let Deflate shrink it below half.
std::string Text(std::size_t n) {
  static const char* const kWords[] = {"volume ", "backup ", "archive ", "restore ", "member ",
                                       "\n", "korvane ", "compose ", "0123 "};
  std::mt19937 rng(7);
  std::string out;
  while (out.size() < n) out += kWords[rng() % 9];
  out.resize(n);
  return out;
}

// Each byte keeps the low 8 bits of one 64-bit draw. Different seeds give different streams, so
// the two random runs in the mixed member differ.
std::string Random(std::size_t n, unsigned seed = 3) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Writes the members through the writer into path; returns their infos.
std::vector<MemberInfo> WriteArchive(const std::string& path, const std::vector<Member>& members,
                                     Options options, std::size_t chunk = 100000) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // EXPECT rather than ASSERT because gtest's fatal assertions only work in void functions; a
  // failure is recorded and the helper carries on.
  EXPECT_GE(fd, 0);
  FdSink sink(fd);
  auto writer = Writer::New(sink, options);
  EXPECT_TRUE(writer.has_value());
  std::vector<MemberInfo> infos;
  for (const Member& m : members) {
    // A fixed modification time in Unix seconds; nothing here reads it back.
    EXPECT_TRUE((*writer)->Begin(m.name, m.mode, 1700000000).has_value());
    // substr clamps the last slice. With chunk 70001, a 17-byte member goes in one Write, and a 3
    // MiB member straddles every block boundary.
    for (std::size_t at = 0; at < m.data.size(); at += chunk) {
      EXPECT_TRUE((*writer)->Write(std::string_view(m.data).substr(at, chunk)).has_value());
    }
    auto info = (*writer)->End();
    EXPECT_TRUE(info.has_value());
    if (info) infos.push_back(*info);
  }
  EXPECT_TRUE((*writer)->Close().has_value());
  // After Close has flushed, the writer's byte count must equal what the FdSink accepted.
  EXPECT_EQ((*writer)->BytesWritten(), sink.Offset());
  ::close(fd);
  return infos;
}

// Reads an archive with libarchive, through the central directory (seekable)
// or front to back through the local headers and data descriptors.
std::map<std::string, ReadMember> ReadArchive(const std::string& path, bool seekable) {
  std::map<std::string, ReadMember> out;
  // UTF-8 member names convert only under a UTF-8 locale.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  archive* a = archive_read_new();
  if (seekable) {
    // The seekable reader takes names and modes from the central directory. The streamable reader
    // walks local headers and must rely on the data descriptors, since sizes are unknown when a
    // member starts.
    archive_read_support_format_zip_seekable(a);
  } else {
    archive_read_support_format_zip_streamable(a);
  }
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* entry = nullptr;
  int rc;
  // Any result other than ARCHIVE_OK ends the loop; the check below then requires it to be
  // ARCHIVE_EOF, so a warning also fails.
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    ReadMember m;
    m.mode = archive_entry_perm(entry);
    m.regular = archive_entry_filetype(entry) == AE_IFREG;
    char buf[1 << 16];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.data.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << archive_error_string(a);
    out[archive_entry_pathname(entry)] = std::move(m);
  }
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

// Reads every member back through restore's own reader (directory checks,
// sizes, CRC-32) and returns the member count.
std::size_t ReadWithRestoreReader(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  auto reader = backuparchive::ZipReader::Open(fd, static_cast<std::uint64_t>(st.st_size), 100000);
  EXPECT_TRUE(reader.has_value()) << reader.error().Message();
  std::size_t count = 0;
  if (reader) {
    for (std::size_t i = 0; i < reader->Members().size(); ++i, ++count) {
      const auto& m = reader->Members()[i];
      // Mirrors the 100:1 limit that readers of this tool's archives enforce.
      EXPECT_LE(m.UncompressedSize, 100 * m.CompressedSize) << m.Name;
      auto member = reader->OpenMember(i);
      EXPECT_TRUE(member.has_value()) << m.Name;
      if (!member) continue;
      char buf[1 << 16];
      // Drains each member; a zero-byte read ends it, and a failed read is recorded and also ends
      // it.
      for (;;) {
        auto n = (*member)->Read(std::span<char>(buf, sizeof buf));
        EXPECT_TRUE(n.has_value()) << m.Name << ": " << n.error().Message();
        if (!n || *n == 0) break;
      }
    }
  }
  ::close(fd);
  return count;
}

// A shell probe; without unzip the external checks are skipped silently.
bool HaveUnzip() { return std::system("command -v unzip >/dev/null 2>&1") == 0; }

void ExpectUnzipAccepts(const std::string& path) {
  if (!HaveUnzip()) return;
  // -t tests every member and -qq silences the listing. The path is wrapped in single quotes,
  // which holds while it contains none.
  EXPECT_EQ(std::system(("unzip -tqq '" + path + "' >/dev/null").c_str()), 0) << path;
  // Reached only when unzip exists, because the function returned earlier otherwise.
  if (std::system("command -v python3 >/dev/null") != 0) return;
  // Python's zipfile reads every member through zlib and checks its CRC-32.
  EXPECT_EQ(std::system(("python3 -c 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() "
                         "is not None)' '" + path + "'").c_str()),
            0)
      << path;
}

TEST(ZipWriter, IndependentReadersGetEveryMemberBack) {
  // The edge cases are an empty member, a tiny one, text not a multiple of any block size,
  // incompressible bytes, zeros and a UTF-8 name.
  const std::vector<Member> members = {
      {"empty", "", 0600},
      {"configuration/small.yaml", "schemaVersion: 2\n", 0640},
      {"text/multi-block", Text(3 * 1024 * 1024 + 17), 0644},
      {"random/incompressible", Random(1024 * 1024 + 5), 0600},
      {"zeros", std::string(2 * 1024 * 1024, '\0'), 0600},
      {"names/ünïcode-名前", "utf-8 name", 0644},
      // Text and random bytes inside one block: the compressor ends a block
      // of its own where they meet, so a block's final header is not its first.
      {"mixed/within-blocks", Text(300000) + Random(200000, 5) + Text(900000) + Random(70000, 6), 0600},
  };
  struct Case {
    const char* label;
    Options options;
  };
  // Fields in order are Threads, BlockBytes, Level and MaxRatio. The cases reach the 64 KiB
  // minimum block, 4 MiB blocks, level 0 and level 12.
  const Case cases[] = {
      {"one worker, small blocks", Options{1, 64 * 1024, 6, 90}},
      {"two workers", Options{2, 256 * 1024, 6, 90}},
      {"four workers, fast level", Options{4, 128 * 1024, 1, 90}},
      {"highest level, large blocks", Options{2, 4 * 1024 * 1024, 12, 90}},
      {"stored blocks only", Options{2, 256 * 1024, 0, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = TempPath("roundtrip");
    const auto infos = WriteArchive(path, members, c.options, 70001);
    ASSERT_EQ(infos.size(), members.size());
    // Text shrinks, except when every block is stored.
    const MemberInfo& text = infos[2];
    if (c.options.Level == 0) {
      // Stored blocks add their own headers, so the member grows slightly.
      EXPECT_GT(text.CompressedSize, text.UncompressedSize);
    } else {
      EXPECT_LT(text.CompressedSize, text.UncompressedSize / 2);
    }
    for (bool seekable : {true, false}) {
      SCOPED_TRACE(seekable ? "central directory" : "streaming");
      const auto got = ReadArchive(path, seekable);
      ASSERT_EQ(got.size(), members.size());
      for (const Member& m : members) {
        auto it = got.find(m.name);
        ASSERT_NE(it, got.end()) << m.name;
        // Compares with == inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
        EXPECT_TRUE(it->second.data == m.data) << m.name;
        // The mode lives in the central directory only.
        if (seekable) {
          EXPECT_EQ(it->second.mode, m.mode) << m.name;
        }
        EXPECT_TRUE(it->second.regular) << m.name;
      }
    }
    ExpectUnzipAccepts(path);
    EXPECT_EQ(ReadWithRestoreReader(path), members.size());
    ::unlink(path.c_str());
  }
}

// Feeds data that Deflate would shrink far past the limit, at level 9 with 256 KiB blocks, and
// checks that MaxRatio 90 holds per member.
TEST(ZipWriter, EveryMemberStaysWithinTheCompressionRatioLimit) {
  // Data that Deflate shrinks far beyond 100:1, and the edge cases around it.
  const std::vector<Member> members = {
      {"empty", ""},
      {"one-byte", "x"},
      {"zeros-small", std::string(1000, '\0')},
      {"zeros-large", std::string(48 * 1024 * 1024, '\0')},
      {"repeated-text", std::string(8 * 1024 * 1024, 'a')},
      {"tar-of-empty-volume", std::string(512, '\0') + std::string(10240 - 512, '\0')},
  };
  const std::string path = TempPath("ratio");
  const auto infos = WriteArchive(path, members, Options{2, 256 * 1024, 9, 90}, 1 << 20);
  ASSERT_EQ(infos.size(), members.size());
  for (const MemberInfo& info : infos) {
    SCOPED_TRACE(info.Name);
    // Even the empty and one-byte members must report a nonzero compressed size.
    EXPECT_GT(info.CompressedSize, 0u);
    // Checks against 90, the configured MaxRatio, which is tighter than the readers' 100.
    EXPECT_LE(info.UncompressedSize, 90 * info.CompressedSize);
  }
  // The guard costs no more than needed: the large zero member stays close to the limit.
  EXPECT_GT(infos[3].UncompressedSize, 60 * infos[3].CompressedSize);
  const auto got = ReadArchive(path, true);
  // at() throws if the member is missing, which fails the test.
  EXPECT_TRUE(got.at("zeros-large").data == members[3].data);
  EXPECT_TRUE(got.at("repeated-text").data == members[4].data);
  ExpectUnzipAccepts(path);
  EXPECT_EQ(ReadWithRestoreReader(path), members.size());
  ::unlink(path.c_str());
}

// Counts what it is given and keeps nothing.
class CountingSink final : public Sink {
 public:
  // Accepts every write and only adds up the sizes.
  base::Status Write(std::string_view bytes) override {
    bytes_ += bytes.size();
    return {};
  }
  base::Status Flush() override { return {}; }
  // Public so the test can compare archive size against member size.
  std::uint64_t bytes_ = 0;
};

// Writes 1 GiB of zeros without touching the disk. Begin uses the default mtime of 0.
TEST(ZipWriter, AnAllZeroGibibyteMemberStaysWithinTheLimit) {
  CountingSink sink;
  auto writer = Writer::New(sink, Options{2, 256 * 1024, 4, 90});
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE((*writer)->Begin("volumes/zeros.tar", 0600).has_value());
  const std::string chunk(1 << 20, '\0');
  // 1024 writes of 1 MiB each give exactly 1 << 30 bytes.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE((*writer)->Write(chunk).has_value());
  auto info = (*writer)->End();
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE((*writer)->Close().has_value());
  EXPECT_EQ(info->UncompressedSize, 1ull << 30);
  EXPECT_LE(info->UncompressedSize, 90 * info->CompressedSize);
  // The sink's total exceeds the member's compressed size by the headers, the descriptor, the
  // central directory and the end records, which together must stay under 1 KiB for one member.
  EXPECT_GT(sink.bytes_, info->CompressedSize);
  EXPECT_LT(sink.bytes_, info->CompressedSize + 1024);
}

TEST(ZipWriter, MoreThan65534MembersUseTheZip64EndRecords) {
  std::vector<Member> members;
  // 70000 members exceed the 16-bit count. Only those with i % 1000 == 0 hold "x", for example m/0
  // and m/69000; all others are empty.
  for (int i = 0; i < 70000; ++i) members.push_back({"m/" + std::to_string(i), i % 1000 ? "" : "x"});
  const std::string path = TempPath("zip64");
  WriteArchive(path, members, Options{1, 64 * 1024, 1, 90});
  // The 16-bit count of the end record reads 0xFFFF and the ZIP64 record holds the count.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The last 42 bytes are the 20-byte ZIP64 end locator followed by the 22-byte end record; this
  // relies on the archive having no comment.
  unsigned char end[22 + 20];
  ASSERT_EQ(::pread(fd, end, sizeof end, st.st_size - static_cast<off_t>(sizeof end)),
            static_cast<ssize_t>(sizeof end));
  ::close(fd);
  // Assembles the first four bytes little-endian and compares them with the ZIP64 locator
  // signature.
  EXPECT_EQ(end[0] | end[1] << 8 | end[2] << 16 | end[3] << 24, 0x07064b50);
  // Offset 10 of the end record holds the 16-bit total entry count.
  EXPECT_EQ(end[20 + 10] | end[20 + 11] << 8, 0xFFFF);
  const auto got = ReadArchive(path, true);
  EXPECT_EQ(got.size(), 70000u);
  EXPECT_EQ(got.at("m/69000").data, "x");
  ExpectUnzipAccepts(path);
  EXPECT_EQ(ReadWithRestoreReader(path), 70000u);
  ::unlink(path.c_str());
}

// Accepts a fixed number of bytes, then fails every write.
class FailingSink final : public Sink {
 public:
  explicit FailingSink(std::size_t budget) : budget_(budget) {}
  base::Status Write(std::string_view bytes) override {
    // A write larger than the remaining budget fails as a whole: nothing is accepted and the
    // budget is left unchanged.
    if (bytes.size() > budget_) return base::Fail("disk full");
    budget_ -= bytes.size();
    return {};
  }
  base::Status Flush() override { return {}; }

 private:
  std::size_t budget_;
};

TEST(ZipWriter, AFailedWriteSticks) {
  // A 200-byte budget makes the sink fail early in the member's data.
  FailingSink sink(200);
  auto writer = Writer::New(sink, Options{2, 64 * 1024, 6, 90});
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE((*writer)->Begin("a", 0600).has_value());
  const std::string data = Random(1 << 20);
  base::Status st;
  // Stops at the first failing Write. Blocks are compressed by workers and written later, so the
  // error may first surface at a later Write or only at End, and the test accepts either.
  for (int i = 0; i < 4 && st; ++i) st = (*writer)->Write(data);
  if (st) {
    auto end = (*writer)->End();
    // Turns End's Result error into a Status so that both paths end in st.
    if (!end) st = base::Fail(end.error());
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "disk full");
  // Sticky failure: Close and a new Begin return the same message.
  EXPECT_EQ((*writer)->Close().error().Message(), "disk full");
  EXPECT_EQ((*writer)->Begin("b", 0600).error().Message(), "disk full");
}

TEST(ZipWriter, MisuseIsRefused) {
  FailingSink sink(1 << 20);
  // A 1024-byte block is below the 64 KiB minimum, and levels -1 and 13 fall outside 0..12.
  EXPECT_FALSE(Writer::New(sink, Options{1, 1024, 6, 90}).has_value());
  EXPECT_FALSE(Writer::New(sink, Options{1, 64 * 1024, -1, 90}).has_value());
  EXPECT_FALSE(Writer::New(sink, Options{1, 64 * 1024, 13, 90}).has_value());
  auto writer = Writer::New(sink, Options{1, 64 * 1024, 6, 90});
  ASSERT_TRUE(writer.has_value());
  // Write with no open member is refused; the 1 MiB budget rules out the sink as the cause.
  EXPECT_FALSE((*writer)->Write("x").has_value());
}

}  // namespace
}  // namespace krv::zip
