#include "safeio/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>

#include "safeio/test_support.h"

namespace krv::safeio {
namespace {

using testing::CountEntries;
using testing::Exists;
using testing::FixedRandom;
using testing::MakeDir;
using testing::ModeOf;
using testing::ReadFile;
using testing::RunInChild;
using testing::TempDir;
using testing::WriteFile;

constexpr uid_t kOtherUid = 12345;


class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    alarm(60);  // a blocking open (a FIFO) must fail the run, not hang it
  }
  void TearDown() override { alarm(0); }
  TempDir dir;
};

TEST(CanonicalPathTest, AcceptsOnlyCleanAbsolutePaths) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"/", true},          {"/etc", true},       {"/etc/x", true},      {"/a/.b/c..", true},
      {"", false},          {"etc/x", false},     {"/etc/../etc/x", false}, {"/a//b", false},
      {"/a/b/", false},     {"/a/./b", false},    {"/..", false},        {"/a/..", false},
      {"//", false},        {".", false},
  };
  for (const Case& c : cases) {
    auto st = ValidateCanonicalPath(c.path);
    EXPECT_EQ(st.has_value(), c.ok) << c.path;
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrUnsafeFile()));
    }
  }
}

TEST_F(FilesTest, RootAndTopLevelTargetsAreRefused) {
  EXPECT_UNSAFE(PreflightPrivateDirectory("/"));
  EXPECT_UNSAFE(EnsurePrivateDirectory("/"));
  EXPECT_UNSAFE(ValidatePrivateDirectory("/"));
  EXPECT_UNSAFE(ValidatePrivateRegular("/"));
  EXPECT_UNSAFE(ProtectPrivateRegular("/"));
  EXPECT_UNSAFE(ReadCanonicalRegular("/", 10));
  EXPECT_UNSAFE(WriteCanonicalNewFile("/", "x", 0600));
  EXPECT_UNSAFE(ReplaceCanonicalRegular("/", "x", 0600));
  EXPECT_UNSAFE(RemoveCanonicalPrivateRegular("/"));
  // Replacement never targets a file directly under "/".
  EXPECT_UNSAFE(ReplaceCanonicalRegular("/krv-no-such-top-level-file", "x", 0600));
  // A NUL inside a path is refused rather than cut short at the system call.
  std::string with_nul = dir / "a";
  with_nul += std::string("\0b", 2);
  WriteFile(dir / "a", "data");
  EXPECT_UNSAFE(ReadCanonicalRegular(with_nul, 10));
}

TEST_F(FilesTest, SymbolicLinkAtAnyLevelIsRefused) {
  // dir/real/sub/{file,priv/} with links at each level.
  MakeDir(dir / "real");
  MakeDir(dir / "real/sub");
  MakeDir(dir / "real/sub/priv");
  WriteFile(dir / "real/sub/file", "secret");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "lnk").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (dir / "real/sublnk").c_str()), 0);
  ASSERT_EQ(::symlink("file", (dir / "real/sub/filelnk").c_str()), 0);
  ASSERT_EQ(::symlink("priv", (dir / "real/sub/privlnk").c_str()), 0);

  const std::vector<std::string> files = {dir / "lnk/sub/file", dir / "real/sublnk/file",
                                          dir / "real/sub/filelnk"};
  for (const std::string& p : files) {
    SCOPED_TRACE(p);
    EXPECT_UNSAFE(ValidatePrivateRegular(p));
    EXPECT_UNSAFE(ProtectPrivateRegular(p));
    EXPECT_UNSAFE(ReadCanonicalRegular(p, 100));
    EXPECT_UNSAFE(ReadCanonicalPrivateRegular(p, 100));
    EXPECT_UNSAFE(WriteCanonicalNewFile(p, "x", 0600));
    EXPECT_UNSAFE(WriteCanonicalNewPrivateFile(p, "x", 0600));
    EXPECT_UNSAFE(ReplaceCanonicalRegular(p, "x", 0600));
    EXPECT_UNSAFE(RemoveCanonicalPrivateRegular(p));
  }
  const std::vector<std::string> dirs = {dir / "lnk/sub/priv", dir / "real/sublnk/priv",
                                         dir / "real/sub/privlnk"};
  for (const std::string& p : dirs) {
    SCOPED_TRACE(p);
    EXPECT_UNSAFE(PreflightPrivateDirectory(p));
    EXPECT_UNSAFE(EnsurePrivateDirectory(p));
    EXPECT_UNSAFE(ValidatePrivateDirectory(p));
  }
  // The real objects behind the links pass and were not touched.
  EXPECT_EQ(ReadFile(dir / "real/sub/file"), "secret");
  EXPECT_TRUE(ValidatePrivateRegular(dir / "real/sub/file"));
  EXPECT_TRUE(ValidatePrivateDirectory(dir / "real/sub/priv"));
}

TEST_F(FilesTest, PrivateDirectoryNeedsExactModeAndOwner) {
  struct Case {
    mode_t mode;
    bool ok;
  } cases[] = {{0700, true}, {0701, false}, {0750, false}, {0755, false},
               {02700, false}, {01700, false}, {04700, false}, {0500, false}};
  for (const Case& c : cases) {
    std::string p = dir / "d";
    ::rmdir(p.c_str());
    MakeDir(p, c.mode);
    ASSERT_EQ(ModeOf(p), c.mode);
    EXPECT_EQ(ValidatePrivateDirectory(p).has_value(), c.ok) << std::oct << c.mode;
    auto pre = PreflightPrivateDirectory(p);
    EXPECT_EQ(pre.has_value(), c.ok) << std::oct << c.mode;
    if (pre) {
      EXPECT_TRUE(*pre);
    }
  }
  std::string foreign = dir / "foreign";
  MakeDir(foreign, 0700);
  ASSERT_EQ(::chown(foreign.c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_UNSAFE(ValidatePrivateDirectory(foreign));
  EXPECT_UNSAFE(PreflightPrivateDirectory(foreign));
  // A regular file is not a directory.
  WriteFile(dir / "f", "x");
  EXPECT_UNSAFE(ValidatePrivateDirectory(dir / "f"));
}

TEST_F(FilesTest, PrivateRegularNeedsOneLinkOwnerAndMode) {
  WriteFile(dir / "ok", "x", 0600);
  EXPECT_TRUE(ValidatePrivateRegular(dir / "ok"));
  for (mode_t mode : {0644, 0640, 0400, 0700, 04600}) {
    WriteFile(dir / "m", "x", mode);
    EXPECT_UNSAFE(ValidatePrivateRegular(dir / "m"));
  }
  WriteFile(dir / "foreign", "x", 0600);
  ASSERT_EQ(::chown((dir / "foreign").c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_UNSAFE(ValidatePrivateRegular(dir / "foreign"));
  EXPECT_UNSAFE(ReadCanonicalPrivateRegular(dir / "foreign", 10));
  // The plain read ignores owner and mode.
  EXPECT_EQ(ReadCanonicalRegular(dir / "foreign", 10).value_or("?"), "x");

  WriteFile(dir / "linked", "x", 0600);
  ASSERT_EQ(::link((dir / "linked").c_str(), (dir / "second").c_str()), 0);
  EXPECT_UNSAFE(ValidatePrivateRegular(dir / "linked"));
  EXPECT_UNSAFE(ReadCanonicalRegular(dir / "linked", 10));
  EXPECT_UNSAFE(ReadCanonicalPrivateRegular(dir / "linked", 10));
  EXPECT_UNSAFE(RemoveCanonicalPrivateRegular(dir / "linked"));
  EXPECT_TRUE(Exists(dir / "linked"));

  MakeDir(dir / "sub");
  EXPECT_UNSAFE(ValidatePrivateRegular(dir / "sub"));
  EXPECT_UNSAFE(ReadCanonicalRegular(dir / "sub", 10));
}

TEST_F(FilesTest, ReadIsBoundedExactly) {
  WriteFile(dir / "f", "0123456789");
  EXPECT_EQ(ReadCanonicalRegular(dir / "f", 10).value_or("?"), "0123456789");
  EXPECT_EQ(ReadCanonicalPrivateRegular(dir / "f", 10).value_or("?"), "0123456789");
  EXPECT_UNSAFE(ReadCanonicalRegular(dir / "f", 9));
  EXPECT_UNSAFE(ReadCanonicalPrivateRegular(dir / "f", 9));
  EXPECT_UNSAFE(ReadCanonicalRegular(dir / "f", -1));
  EXPECT_UNSAFE(ReadCanonicalRegular(dir / "f", INT64_MAX));
  // A large limit does not allocate up front.
  EXPECT_EQ(ReadCanonicalRegular(dir / "f", INT64_MAX - 1).value_or("?"), "0123456789");
  WriteFile(dir / "empty", "");
  EXPECT_EQ(ReadCanonicalRegular(dir / "empty", 0).value_or("?"), "");
  EXPECT_UNSAFE(ReadCanonicalRegular(dir / "missing", 10));
  EXPECT_UNSAFE(ReadCanonicalRegular("relative/path", 10));
}

TEST_F(FilesTest, NamedPipeFailsWithoutBlocking) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_UNSAFE(ValidatePrivateRegular(dir / "fifo"));
  EXPECT_UNSAFE(ProtectPrivateRegular(dir / "fifo"));
  EXPECT_UNSAFE(ReadCanonicalRegular(dir / "fifo", 10));
  EXPECT_UNSAFE(ReadCanonicalPrivateRegular(dir / "fifo", 10));
  EXPECT_UNSAFE(ReplaceCanonicalRegular(dir / "fifo", "x", 0600));
  EXPECT_UNSAFE(RemoveCanonicalPrivateRegular(dir / "fifo"));
  EXPECT_UNSAFE(WriteCanonicalNewFile(dir / "fifo", "x", 0600));
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FilesTest, FileSwappedDuringReadFails) {
  WriteFile(dir / "f", "original");
  WriteFile(dir / "other", "attacker");
  // Renamed over between the read and the checks after it.
  auto swapped = detail::ReadCanonicalRegularWithHook(dir / "f", 100, [&] {
    ASSERT_EQ(::rename((dir / "other").c_str(), (dir / "f").c_str()), 0);
  });
  EXPECT_UNSAFE(swapped);
  // A second link appears during the read.
  WriteFile(dir / "g", "data");
  auto linked = detail::ReadCanonicalRegularWithHook(dir / "g", 100, [&] {
    ASSERT_EQ(::link((dir / "g").c_str(), (dir / "g2").c_str()), 0);
  });
  EXPECT_UNSAFE(linked);
  // Replaced by a symbolic link to the very same file.
  WriteFile(dir / "h", "data");
  auto relinked = detail::ReadCanonicalRegularWithHook(dir / "h", 100, [&] {
    ASSERT_EQ(::rename((dir / "h").c_str(), (dir / "h-real").c_str()), 0);
    ASSERT_EQ(::symlink("h-real", (dir / "h").c_str()), 0);
  });
  EXPECT_UNSAFE(relinked);
  // Unchanged, the same read succeeds.
  WriteFile(dir / "k", "data");
  EXPECT_EQ(detail::ReadCanonicalRegularWithHook(dir / "k", 100, [] {}).value_or("?"), "data");
}

TEST_F(FilesTest, WriteNewCreatesPrivateFileAndNeverOverwrites) {
  ::umask(0077);
  EXPECT_TRUE(WriteCanonicalNewFile(dir / "a", "hello", 0644));
  ::umask(0022);
  EXPECT_EQ(ReadFile(dir / "a"), "hello");
  EXPECT_EQ(ModeOf(dir / "a"), 0600u);
  EXPECT_TRUE(WriteCanonicalNewPrivateFile(dir / "empty", "", 0600));
  EXPECT_TRUE(ValidatePrivateRegular(dir / "empty"));
  EXPECT_EQ(ReadFile(dir / "empty"), "");

  // Existing file: refused and untouched.
  WriteFile(dir / "exists", "old", 0644);
  EXPECT_UNSAFE(WriteCanonicalNewFile(dir / "exists", "new", 0600));
  EXPECT_UNSAFE(WriteCanonicalNewPrivateFile(dir / "exists", "new", 0600));
  EXPECT_EQ(ReadFile(dir / "exists"), "old");
  EXPECT_EQ(ModeOf(dir / "exists"), 0644u);

  // Dangling link: refused, the link stays and its target is not created.
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_UNSAFE(WriteCanonicalNewFile(dir / "dangling", "new", 0600));
  EXPECT_FALSE(Exists(dir / "target"));
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "dangling").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // The private form needs a private parent; the plain form accepts any parent.
  MakeDir(dir / "open", 0755);
  EXPECT_UNSAFE(WriteCanonicalNewPrivateFile(dir / "open/f", "x", 0600));
  EXPECT_FALSE(Exists(dir / "open/f"));
  EXPECT_TRUE(WriteCanonicalNewFile(dir / "open/g", "x", 0600));
  EXPECT_UNSAFE(WriteCanonicalNewFile(dir / "missing/f", "x", 0600));
}

// A new file appears complete or not at all, and is never a second link.
TEST_F(FilesTest, PublishNewPrivateFileRenamesACompleteTemporary) {
  MakeDir(dir / "auth");
  FixedRandom random;
  ASSERT_EQ(PublishCanonicalNewPrivateFile(dir / "auth/auth.yaml", "first", random), true);
  EXPECT_EQ(ReadFile(dir / "auth/auth.yaml"), "first");
  EXPECT_TRUE(ValidatePrivateRegular(dir / "auth/auth.yaml"));
  // An existing name is kept as it was, and no temporary stays.
  ASSERT_EQ(PublishCanonicalNewPrivateFile(dir / "auth/auth.yaml", "second", random), false);
  EXPECT_EQ(ReadFile(dir / "auth/auth.yaml"), "first");
  EXPECT_EQ(CountEntries(dir / "auth"), 1u);
  // The parent must be private.
  MakeDir(dir / "open", 0755);
  EXPECT_UNSAFE(PublishCanonicalNewPrivateFile(dir / "open/f", "x", random));
  EXPECT_EQ(CountEntries(dir / "open"), 0u);

  // What a writer killed before its rename leaves, and the file it must not touch.
  const std::string temporary = dir / ("auth/.krv-auth-" + std::string(32, '7') + ".tmp");
  WriteFile(temporary, "users: hashes");
  WriteFile(dir / "auth/.krv-auth-other.tmp", "not a temporary name");
  ASSERT_EQ(RemoveLeftoverTemporaries(dir / "auth"), 1);
  EXPECT_FALSE(Exists(temporary));
  EXPECT_TRUE(Exists(dir / "auth/.krv-auth-other.tmp"));
  EXPECT_EQ(ReadFile(dir / "auth/auth.yaml"), "first");
}

TEST_F(FilesTest, WriteNewRemovesFileWhenWriteFails) {
  // The file size limit makes the write fail after the file was created.
  int code = RunInChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {4, 4};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    auto st = WriteCanonicalNewFile(dir / "big", "more than four bytes", 0600);
    if (st || !st.error().Is(ErrUnsafeFile())) return 11;
    return Exists(dir / "big") ? 12 : 0;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(FilesTest, ReplaceSwapsContentAtomically) {
  WriteFile(dir / "f", "old", 0600);
  EXPECT_TRUE(ReplaceCanonicalRegular(dir / "f", "new contents", 0600));
  EXPECT_EQ(ReadFile(dir / "f"), "new contents");
  EXPECT_EQ(CountEntries(dir.path()), 1u);

  EXPECT_UNSAFE(ReplaceCanonicalRegular(dir / "missing", "x", 0600));
  EXPECT_FALSE(Exists(dir / "missing"));

  // Mode must be a bare 0600.
  EXPECT_UNSAFE(ReplaceCanonicalRegular(dir / "f", "x", 0644));
  EXPECT_UNSAFE(ReplaceCanonicalRegular(dir / "f", "x", S_IFREG | 0600));
  EXPECT_EQ(ReadFile(dir / "f"), "new contents");

  // Two links: refused.
  WriteFile(dir / "l", "old", 0600);
  ASSERT_EQ(::link((dir / "l").c_str(), (dir / "l2").c_str()), 0);
  EXPECT_UNSAFE(ReplaceCanonicalRegular(dir / "l", "x", 0600));
  EXPECT_EQ(ReadFile(dir / "l2"), "old");
}

TEST_F(FilesTest, ReplaceOfForeignFileLeavesOwnPrivateFile) {
  WriteFile(dir / "env", "OLD=1\n", 0644);
  ASSERT_EQ(::chown((dir / "env").c_str(), kOtherUid, kOtherUid), 0);
  ASSERT_TRUE(ReplaceCanonicalRegular(dir / "env", "NEW=1\n", 0600));
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "env").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(dir / "env"), "NEW=1\n");
}

TEST_F(FilesTest, FailedReplaceKeepsOldContentAndLeavesNoTemporary) {
  WriteFile(dir / "f", "old", 0600);
  // Every temporary name collides with an existing file.
  FixedRandom random;
  std::string name = ".krv-auth-";
  for (int i = 0; i < 16; ++i) name += "5a";
  name += ".tmp";
  WriteFile(dir / name, "someone else's", 0600);
  EXPECT_UNSAFE(ReplaceCanonicalRegular(dir / "f", "new", 0600, random));
  EXPECT_EQ(random.calls, 16);
  EXPECT_EQ(ReadFile(dir / "f"), "old");
  EXPECT_EQ(ReadFile(dir / name), "someone else's");
  EXPECT_EQ(CountEntries(dir.path()), 2u);

  // A write that fails part-way removes its temporary.
  WriteFile(dir / "g", "old", 0600);
  int code = RunInChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {2, 2};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    auto st = ReplaceCanonicalRegular(dir / "g", "much longer", 0600);
    return st ? 11 : 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(dir / "g"), "old");
  EXPECT_EQ(CountEntries(dir.path()), 3u);

  // A failing random source fails the replacement before anything is written.
  testing::FailingRandom failing;
  EXPECT_UNSAFE(ReplaceCanonicalRegular(dir / "g", "x", 0600, failing));
  EXPECT_EQ(CountEntries(dir.path()), 3u);
}

TEST_F(FilesTest, RemoveOnlyPrivateRegularFiles) {
  WriteFile(dir / "f", "x", 0600);
  EXPECT_TRUE(RemoveCanonicalPrivateRegular(dir / "f"));
  EXPECT_FALSE(Exists(dir / "f"));
  EXPECT_UNSAFE(RemoveCanonicalPrivateRegular(dir / "f"));
  WriteFile(dir / "public", "x", 0644);
  EXPECT_UNSAFE(RemoveCanonicalPrivateRegular(dir / "public"));
  EXPECT_TRUE(Exists(dir / "public"));
}

TEST_F(FilesTest, ProtectTightensOnlyOwnSingleFiles) {
  WriteFile(dir / "f", "x", 0644);
  EXPECT_TRUE(ProtectPrivateRegular(dir / "f"));
  EXPECT_EQ(ModeOf(dir / "f"), 0600u);

  // Another user's file is refused and keeps its mode.
  WriteFile(dir / "foreign", "x", 0644);
  ASSERT_EQ(::chown((dir / "foreign").c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_UNSAFE(ProtectPrivateRegular(dir / "foreign"));
  EXPECT_EQ(ModeOf(dir / "foreign"), 0644u);

  // A second link (possibly to somebody else's file) is refused untouched.
  WriteFile(dir / "a", "x", 0644);
  ASSERT_EQ(::link((dir / "a").c_str(), (dir / "b").c_str()), 0);
  EXPECT_UNSAFE(ProtectPrivateRegular(dir / "b"));
  EXPECT_EQ(ModeOf(dir / "a"), 0644u);
}

TEST_F(FilesTest, EnsureCreatesPrivateDirectoryOnlyWhenMissing) {
  auto missing = PreflightPrivateDirectory(dir / "p");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(Exists(dir / "p"));

  ::umask(0277);  // mkdir alone would leave 0500
  auto ensured = EnsurePrivateDirectory(dir / "p");
  ::umask(0022);
  ASSERT_TRUE(ensured.has_value());
  EXPECT_EQ(ModeOf(dir / "p"), 0700u);
  EXPECT_TRUE(EnsurePrivateDirectory(dir / "p"));  // existing private: fine
  EXPECT_TRUE(PreflightPrivateDirectory(dir / "p").value_or(false));

  // An existing 0755 directory is refused and never repaired.
  MakeDir(dir / "wide", 0755);
  EXPECT_UNSAFE(EnsurePrivateDirectory(dir / "wide"));
  EXPECT_EQ(ModeOf(dir / "wide"), 0755u);

  // Missing intermediate directories are never created.
  EXPECT_UNSAFE(EnsurePrivateDirectory(dir / "a/b"));
  EXPECT_FALSE(Exists(dir / "a"));

  // A regular file in the way.
  WriteFile(dir / "file", "x");
  EXPECT_UNSAFE(EnsurePrivateDirectory(dir / "file"));
}

// The control directory and its missing parents are created walking from
// "/" without following links; it and its parent must be the user's or root's.
TEST_F(FilesTest, ControlDirectoryIsWalkedWithoutLinksAndOwned) {
  ASSERT_TRUE(EnsureControlDirectory(dir / "project/.krv/name"));
  EXPECT_TRUE(Exists(dir / "project/.krv/name"));
  EXPECT_TRUE(EnsureControlDirectory(dir / "project/.krv/name"));  // existing: fine

  // A link anywhere on the path is never followed, and nothing appears behind it.
  MakeDir(dir / "elsewhere", 0755);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "linked").c_str()), 0);
  EXPECT_UNSAFE(EnsureControlDirectory(dir / "linked/.krv/name"));
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "project/.krv/other").c_str()), 0);
  EXPECT_UNSAFE(EnsureControlDirectory(dir / "project/.krv/other"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));

  // Another user's control directory, or its parent, is refused; root's is not.
  MakeDir(dir / "shared", 0755);
  MakeDir(dir / "shared/.krv", 0700);
  MakeDir(dir / "shared/.krv/name", 0700);
  ASSERT_EQ(::chown((dir / "shared/.krv/name").c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_UNSAFE(EnsureControlDirectory(dir / "shared/.krv/name"));
  ASSERT_EQ(::chown((dir / "shared/.krv/name").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((dir / "shared/.krv").c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_UNSAFE(EnsureControlDirectory(dir / "shared/.krv/name"));
  ASSERT_EQ(::chown((dir / "shared/.krv").c_str(), 0, 0), 0);
  EXPECT_TRUE(EnsureControlDirectory(dir / "shared/.krv/name"));
  // Only the last two count: a project directory of another user is fine.
  MakeDir(dir / "theirs", 0755);
  ASSERT_EQ(::chown((dir / "theirs").c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_TRUE(EnsureControlDirectory(dir / "theirs/.krv/name"));
}

TEST_F(FilesTest, EnsureFailsWhenParentNotWritable) {
  // As root the access check passes for any parent: a foreign parent is used.
  MakeDir(dir / "foreign", 0755);
  ASSERT_EQ(::chown((dir / "foreign").c_str(), kOtherUid, kOtherUid), 0);
  if (::geteuid() == 0) {
    EXPECT_TRUE(EnsurePrivateDirectory(dir / "foreign/p"));
  }
  // An ordinary user is refused: run the call with another effective user.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  MakeDir(dir / "rootonly", 0755);
  int code = RunInChild([&] {
    if (::geteuid() == 0 && ::seteuid(kOtherUid) != 0) return 10;
    auto pre = PreflightPrivateDirectory(dir / "rootonly/p");
    if (pre || !pre.error().Is(ErrUnsafeFile())) return 11;
    auto st = EnsurePrivateDirectory(dir / "rootonly/p");
    if (st || !st.error().Is(ErrUnsafeFile())) return 12;
    // The same user may create under a parent it owns.
    auto own = EnsurePrivateDirectory(dir / "foreign/q");
    return own ? 0 : 13;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(Exists(dir / "rootonly/p"));
  EXPECT_TRUE(Exists(dir / "foreign/q"));
}

}  // namespace
}  // namespace krv::safeio
