/*
 * Tests the volume tar reader and rewriter against hand-made hostile streams and against busybox
 * itself. The refusal test expects CheckVolumeTar to fail with a given message, and the rewritten
 * stream to fail with exactly the same error. The busybox fixture lists a stream with the reader,
 * rewrites it, and has busybox list and extract the result into a temporary directory. It then
 * compares every extracted path with the reader's entries and checks that the rewrite reads back
 * unchanged and is its own rewrite. From, Rewrite, Contents, Output and Block are shared helpers
 * for both.
 */
#include "backuparchive/volume_tar.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backuparchive/testing/archive_builder.h"
#include "backuparchive/testing/busybox_listing.h"

namespace krv::backuparchive {
namespace {

namespace fs = std::filesystem;
using testing::BuildTar;
using testing::PaxRecord;

// Path run by every busybox command below; SetUp fails the fixture's tests when it is not
// executable.
const std::string kBusybox = "/bin/busybox";

// Captures bytes by reference, so the string must outlive the reader or rewriter built on it; each
// call hands over as much of the remainder as fits, then 0 at the end.
StreamReadFunc From(const std::string& bytes) {
  return [&bytes, at = std::size_t{0}](std::span<char> into) mutable -> base::Result<std::size_t> {
    const std::size_t n = std::min(into.size(), bytes.size() - at);
    std::copy_n(bytes.data() + at, n, into.data());
    at += n;
    return n;
  };
}

// Drains the rewriter until it returns 0; the first error is returned and any output collected so
// far is dropped.
base::Result<std::string> Rewrite(const std::string& bytes) {
  VolumeTarRewriter rewriter(From(bytes));
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = rewriter.Read(std::span<char>(buffer));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

// Every entry with its data.
std::map<std::string, std::pair<VolumeTarEntry, std::string>> Contents(const std::string& bytes) {
  // Keyed by entry Name ("." for the root marker, otherwise relative names such as "data/a.txt"),
  // so an entry whose name repeats replaces the earlier one; an error from Next is recorded as a
  // test failure and the map so far is returned.
  std::map<std::string, std::pair<VolumeTarEntry, std::string>> out;
  VolumeTarReader reader(From(bytes));
  for (;;) {
    auto next = reader.Next();
    EXPECT_TRUE(next) << next.error().Message();
    if (!next || !*next) return out;
    std::string data;
    char buffer[1024];
    for (auto n = reader.ReadData(std::span<char>(buffer)); n && *n > 0; n = reader.ReadData(std::span<char>(buffer))) {
      data.append(buffer, *n);
    }
    out[(*next)->Name] = {**next, data};
  }
}

// Runs a shell command and returns its standard output; a nonzero exit is a test failure, while a
// popen failure yields an empty string without one.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  return out;
}

// A copy of bytes with one byte replaced; Block(root, 5, 'x') alters the header's name field
// without updating its checksum.
std::string Block(std::string bytes, std::size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

// The hand-made streams that made busybox create links inside a volume, and
// their relatives: each is refused.
TEST(VolumeTar, RefusesEveryStreamThatCouldExtractToSomethingElse) {
  // Built without an end marker (the "no end marker" case expects exactly that refusal), so each
  // case adds its own ending.
  const std::string root = BuildTar({{"./", '5'}}, false);
  // Two 512-byte zero blocks, the end marker.
  const std::string end(1024, '\0');
  const std::string symlink = BuildTar({{"./evil", '2', "", "/etc"}}, false);
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // In the first case one zero block already ends the archive, so the symlink header after it
  // counts as data after the end marker.
  const std::vector<Case> cases = {
      {"link after a single zero block", root + std::string(512, '\0') + symlink + end,
       "read volume archive: volume archive contains data after its end marker"},
      {"pax size hides a symbolic link",
       root + BuildTar({{"./PaxHeaders/a", 'x', PaxRecord("size", "1024")}, {"./a", '0', ""}}, false) + symlink +
           std::string(512, '\0') + end,
       "volume archive contains an unsupported extended header record \"size\""},
      {"link name in the ustar field", root + BuildTar({{"./passwd", '0', "", "/etc/passwd"}}),
       "volume archive contains a link entry \"passwd\""},
      {"pax linkpath", root + BuildTar({{"./PaxHeaders/p", 'x', PaxRecord("linkpath", "/etc/passwd")}, {"./passwd", '0', ""}}),
       "volume archive contains a link entry \"passwd\""},
      {"GNU K record", root + BuildTar({{"././@LongLink", 'K', "/etc/passwd"}, {"./passwd", '0', ""}}),
       "volume archive contains a link entry \"passwd\""},
      {"sparse type S", root + BuildTar({{"./s", 'S', ""}}), "volume archive contains an unsupported entry \"s\""},
      {"type Z", root + BuildTar({{"./z", 'Z', ""}}), "volume archive contains an unsupported entry \"z\""},
      {"pax path", root + BuildTar({{"./PaxHeaders/a", 'x', PaxRecord("path", "../x")}, {"./a", '0', "x"}}),
       "unsupported extended header record \"path\""},
      {"pax global header", root + BuildTar({{"./g", 'g', PaxRecord("comment", "x")}}),
       "volume archive contains an unsupported entry \"g\""},
      {"junk after the end marker", root + end + "junk", "contains data after its end marker"},
      {"no end marker", root, "read volume archive: tar stream ends without its end marker"},
      {"truncated data", BuildTar({{"./f", '0', "data", "", 4096}}), "read volume archive: tar stream is truncated"},
      {"bad checksum", Block(root, 5, 'x') + end, "read volume archive: tar header checksum is invalid"},
      {"directory with data", root + BuildTar({{"./d", '5', "", "", 512}}), "read volume archive: tar header is invalid"},
      {"long name without an entry", root + BuildTar({{"././@LongLink", 'L', "x"}}), "tar extension record has no entry"},
      {"hard link", root + BuildTar({{"./b", '1', "", "./a"}}), "volume archive contains a link entry \"b\""},
      {"fifo", root + BuildTar({{"./f", '6'}}), "volume archive contains a special entry \"f\""},
      {"escaping name", root + BuildTar({{"../x", '0', "x"}}), "volume archive path is unsafe"},
      // Busybox keeps 32 bits of an owner number, and chown takes the highest as "unchanged".
      {"owner beyond 32 bits", root + BuildTar({{"./PaxHeaders/u", 'x', PaxRecord("uid", "4294967296")}, {"./u", '0', "x"}}),
       "read volume archive: tar entry owner is out of range"},
      {"group of the unchanged value", root + BuildTar({{"./PaxHeaders/g", 'x', PaxRecord("gid", "4294967295")}, {"./g", '0', "x"}}),
       "read volume archive: tar entry owner is out of range"},
  };
  // KRV_WRITE_FUZZ_SEEDS=DIR keeps every stream as a seed of the volume tar fuzzer.
  const char* seeds = std::getenv("KRV_WRITE_FUZZ_SEEDS");
  int seed = 0;
  // Seeds are written as hostile-0, hostile-1, ... in case order.
  for (const Case& c : cases) {
    if (seeds != nullptr) std::ofstream(std::string(seeds) + "/hostile-" + std::to_string(seed++)) << c.bytes;
    auto checked = CheckVolumeTar(From(c.bytes));
    // ASSERT stops at the first accepted stream; the message check below is a substring match.
    ASSERT_FALSE(checked) << c.name;
    EXPECT_NE(checked.error().Message().find(c.want), std::string::npos) << c.name << ": " << checked.error().Message();
    // The stream the import would receive fails the same way; it never ends as if complete.
    auto rewritten = Rewrite(c.bytes);
    // The rewriter must report the reader's error word for word, so a failure never reaches the
    // import as a shorter but complete stream.
    ASSERT_FALSE(rewritten) << c.name;
    EXPECT_EQ(rewritten.error().Message(), checked.error().Message()) << c.name;
  }
}

class VolumeTarBusybox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(kBusybox.c_str(), X_OK), 0) << "busybox-static is required (scripts/install-deps.sh)";
    char tmpl[] = "/tmp/krv-volume-tar-XXXXXX";
    // mkdtemp fills in the XXXXXX, giving each test its own directory, which TearDown removes.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Rewrites input, has busybox list and extract what the import would get,
  // and compares both with the reader's listing.
  void ExpectBusyboxExtractsTheListing(const std::string& name, const std::string& input) {
    SCOPED_TRACE(name);
    // KRV_WRITE_FUZZ_SEEDS=DIR keeps every stream as a seed of the volume tar fuzzer.
    if (const char* seeds = std::getenv("KRV_WRITE_FUZZ_SEEDS"); seeds != nullptr) {
      std::ofstream(std::string(seeds) + "/accepted-" + name, std::ios::binary) << input;
    }
    auto listed = ListVolumeTar(From(input));
    ASSERT_TRUE(listed) << listed.error().Message();
    const auto contents = Contents(input);
    auto rewritten = Rewrite(input);
    ASSERT_TRUE(rewritten) << rewritten.error().Message();
    const std::string stream = dir_ + "/" + name + ".tar";
    std::ofstream(stream, std::ios::binary) << *rewritten;

    // Listed entry for entry: type, permission bits, owner, size, time and name.
    const std::string printed = Output("TZ=UTC0 " + kBusybox + " tar -tvf " + stream);
    EXPECT_TRUE(testing::BusyboxListsTheEntries(printed, *listed)) << printed;

    const std::string out = dir_ + "/" + name;
    fs::create_directories(out);
    // --numeric-owner makes busybox apply the archive's uid and gid as numbers; Output also
    // expects this extraction to exit 0.
    Output(kBusybox + " tar --numeric-owner -xf " + stream + " -C " + out);
    std::size_t seen = 0;
    for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) {
      // The extracted path relative to out must equal a reader entry Name, so a path busybox
      // creates that the reader never listed fails here.
      const std::string rel = fs::relative(it->path(), out).string();
      auto found = contents.find(rel);
      ASSERT_NE(found, contents.end()) << "busybox made " << rel << ", which the reader did not list";
      const VolumeTarEntry& e = found->second.first;
      struct stat st {};
      ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
      EXPECT_EQ(S_ISDIR(st.st_mode), e.Directory) << rel;
      EXPECT_TRUE(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) << rel;
      // Only permission bits are compared; the file type is checked by the two lines above.
      EXPECT_EQ(st.st_mode & 07777, e.Mode) << rel;
      EXPECT_EQ(st.st_uid, e.Uid) << rel;
      EXPECT_EQ(st.st_gid, e.Gid) << rel;
      if (!e.Directory) {
        EXPECT_EQ(st.st_mtime, e.ModifiedAt) << rel;
        std::ifstream in(it->path(), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), found->second.second) << rel;
      }
      ++seen;
    }
    // The iterator never visits out itself, so the root marker "." is added back: "plain" lists
    // ".", "data", "data/a.txt" and "empty", 3 seen plus 1 equals 4.
    EXPECT_EQ(seen + (contents.contains(".") ? 1 : 0), contents.size());
    // What the import receives reads back to the same entries, and is its own rewrite.
    auto again = ListVolumeTar(From(*rewritten));
    ASSERT_TRUE(again) << again.error().Message();
    // Reading the rewritten stream must give the same entries in the same order, not only the same
    // names.
    EXPECT_EQ(*again, *listed);
    auto twice = Rewrite(*rewritten);
    ASSERT_TRUE(twice) << twice.error().Message();
    EXPECT_EQ(*twice, *rewritten);
  }

  std::string dir_;
};

TEST_F(VolumeTarBusybox, ExtractsExactlyWhatTheReaderListed) {
  // 2 + 120 + 1 + 90 = 213 bytes, beyond the 100-byte ustar name field; the header carries its
  // first 100 bytes while the preceding L record carries the whole name with a trailing NUL.
  const std::string long_name = "./" + std::string(120, 'n') + "/" + std::string(90, 'f');
  // A negative, fractional mtime and a uid above octal-free small values, plus atime and comment
  // records that may be present without changing what the header says.
  std::string extended = PaxRecord("mtime", "-100.5") + PaxRecord("uid", "3000000") + PaxRecord("gid", "7") +
                         PaxRecord("atime", "1") + PaxRecord("comment", "kept out");
  const std::map<std::string, std::string> built = {
      {"plain", BuildTar({{"./", '5'}, {"./data/", '5'}, {"./data/a.txt", '0', "hello"}, {"./empty", '0', ""}})},
      {"long-name", BuildTar({{"./", '5'},
                              {"././@LongLink", 'L', "./" + std::string(120, 'n') + "/" + std::string(1, '\0')},
                              {"./nnn", '5'},
                              {"././@LongLink", 'L', long_name + std::string(1, '\0')},
                              {long_name.substr(0, 100), '0', "long"}})},
      {"pax", BuildTar({{"./", '5'}, {"./PaxHeaders/f", 'x', extended}, {"./f", '0', "pax"}})},
      {"padded", BuildTar({{"./", '5'}, {"./z", '0', std::string(3000, '\0')}}) + std::string(9216, '\0')},
      {"no-root-marker", BuildTar({{"plain", '0', "x"}, {"dir/", '5'}})},
  };
  for (const auto& [name, bytes] : built) ExpectBusyboxExtractsTheListing(name, bytes);

  // The streams the export produces: GNU tar and busybox over a real tree.
  const std::string tree = dir_ + "/tree";
  // A 110-byte directory name forces both exporters to write a long-name extension.
  const std::string deep = tree + "/" + std::string(110, 'd');
  fs::create_directories(deep + "/empty");
  std::ofstream(tree + "/.hidden") << "x";
  std::ofstream(deep + "/" + std::string(60, 'f')) << "deep";
  // A UTF-8 name with a space in it.
  std::ofstream(tree + "/caf\xc3\xa9 space.txt") << "unicode";
  ASSERT_EQ(::chmod((tree + "/.hidden").c_str(), 04751), 0);
  // chown to another owner needs privilege (root or CAP_CHOWN), so the test runs only where it has
  // it; 04751 adds the set-user-ID bit that Mode must keep.
  ASSERT_EQ(::chown((tree + "/.hidden").c_str(), 10001, 10002), 0);
  // The system's tar writes numeric owners; busybox below writes its own format over the same
  // tree.
  Output("tar --numeric-owner -C " + tree + " -cf " + dir_ + "/gnu.tar .");
  Output(kBusybox + " tar -C " + tree + " -cf " + dir_ + "/busybox.tar .");
  for (const char* made : {"gnu", "busybox"}) {
    std::ifstream in(dir_ + "/" + made + ".tar", std::ios::binary);
    ExpectBusyboxExtractsTheListing(std::string(made) + "-export", std::string(std::istreambuf_iterator<char>(in), {}));
  }
}

}  // namespace
}  // namespace krv::backuparchive
