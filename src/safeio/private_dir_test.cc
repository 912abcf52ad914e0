/*
 * Tests PrivateDirectoryHandle and OpenPrivateDirectory against a real temporary directory. Each
 * test gets a freshly created "store" directory from the fixture. It then plants unsafe cases with
 * plain POSIX calls (link, symlink, chmod, chown, mkfifo, utimensat, rename) and expects the
 * handle to refuse them, checked by EXPECT_UNSAFE. The after_read and random seams are exercised
 * by opening a second handle on the same path with PrivateDirectoryOptions. Outcomes are checked
 * from outside the handle with ReadFile, Exists, ModeOf and CountEntries, so each test also proves
 * what was or was not left on disk.
 */
#include "safeio/private_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "safeio/files.h"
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

// A user id taken to differ from the effective user; chown to it makes a file foreign, which the
// handle must refuse.
constexpr uid_t kOtherUid = 12345;


// Filters that accept everything, so a test can isolate the other checks of ListPage.
const NameFilter kAnyName = [](std::string_view) { return true; };
const EntryFilter kAnyEntry = [](std::string_view, std::uint64_t) { return true; };

// Collects the entry names of a page, in page order, so that a whole page can be compared with one
// vector literal.
std::vector<std::string> Names(const PrivateDirectoryPage& page) {
  std::vector<std::string> out;
  for (const auto& e : page.Entries) out.push_back(e.Name);
  return out;
}

// Each test starts with root created by OpenPrivateDirectory with create, so it exists with mode
// 0700, and handle is bound to it.
class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    // A hung test (for example a racing child that never exits) gets SIGALRM after 60 seconds
    // instead of blocking the run; TearDown cancels the alarm with alarm(0).
    alarm(60);
    root = tmp / "store";
    auto opened = OpenPrivateDirectory(root, true);
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(opened->found);
    handle = std::move(opened->handle);
  }
  void TearDown() override { alarm(0); }

  TempDir tmp;
  std::string root;
  std::unique_ptr<PrivateDirectoryHandle> handle;
};

TEST_F(PrivateDirTest, OpenFindsCreatesOrRefuses) {
  EXPECT_EQ(ModeOf(root), 0700u);

  // Without create, a missing directory in a writable parent is not an error: found is false, no
  // handle is returned and nothing is made.
  auto missing = OpenPrivateDirectory(tmp / "none", false);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->found);
  EXPECT_EQ(missing->handle, nullptr);
  EXPECT_FALSE(Exists(tmp / "none"));

  // A 0755 directory is refused whether or not create is asked, since create never loosens or
  // tightens an existing directory.
  MakeDir(tmp / "wide", 0755);
  EXPECT_UNSAFE(OpenPrivateDirectory(tmp / "wide", false));
  EXPECT_UNSAFE(OpenPrivateDirectory(tmp / "wide", true));
  ASSERT_EQ(::symlink("store", (tmp / "link").c_str()), 0);
  EXPECT_UNSAFE(OpenPrivateDirectory(tmp / "link", false));
  // A path through a symlinked parent, a missing parent even with create, the root and a relative
  // path are all refused.
  EXPECT_UNSAFE(OpenPrivateDirectory(tmp / "link/sub", true));
  EXPECT_UNSAFE(OpenPrivateDirectory(tmp / "no/such", true));
  EXPECT_UNSAFE(OpenPrivateDirectory("/", true));
  EXPECT_UNSAFE(OpenPrivateDirectory("relative", true));

  // Children: found, created, refused.
  auto child_missing = handle->OpenChild("c", false);
  // OpenChild follows the same rules as the top-level open, but by leaf name relative to the
  // handle.
  ASSERT_TRUE(child_missing.has_value());
  EXPECT_FALSE(child_missing->found);
  auto child = handle->OpenChild("c", true);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->found);
  EXPECT_EQ(ModeOf(root + "/c"), 0700u);
  EXPECT_TRUE(child->handle->CreateRegular("f", "x").value_or(false));
  EXPECT_EQ(ReadFile(root + "/c/f"), "x");
  MakeDir(root + "/open", 0755);
  // An existing child with mode 0755 is refused rather than adopted.
  EXPECT_UNSAFE(handle->OpenChild("open", true));
  ASSERT_EQ(::symlink("c", (root + "/clink").c_str()), 0);
  EXPECT_UNSAFE(handle->OpenChild("clink", false));
}

TEST_F(PrivateDirTest, LeafNamesAreRefusedByEveryOperation) {
  WriteFile(root + "/ok", "x");
  // The NUL case is built with an explicit length of 3, because a plain literal would stop at the
  // NUL and test "a" instead.
  const std::string bad[] = {"", ".", "..", "a/b", "a\\b", "a:b", std::string("a\0b", 3), "/"};
  for (const std::string& name : bad) {
    SCOPED_TRACE(::testing::PrintToString(name));
    EXPECT_UNSAFE(handle->OpenChild(name, true));
    EXPECT_UNSAFE(handle->CreateRegular(name, "x"));
    EXPECT_UNSAFE(handle->CreateRegularFile(name));
    EXPECT_UNSAFE(handle->ReadRegular(name, 10));
    EXPECT_UNSAFE(handle->ReplaceRegular(name, "x"));
    EXPECT_UNSAFE(handle->RemoveRegular(name));
    EXPECT_UNSAFE(handle->ClaimRegular(name, "claim"));
    // Names are checked in both positions of the claim operations, the file name and the claim
    // name.
    EXPECT_UNSAFE(handle->ClaimRegular("ok", name));
    EXPECT_UNSAFE(handle->ReadClaim(name, "claim", 10));
    EXPECT_UNSAFE(handle->ReadClaim("ok", name, 10));
    EXPECT_UNSAFE(handle->RemoveClaim(name, "claim"));
    EXPECT_UNSAFE(handle->RemoveClaim("ok", name));
  }
  // Nothing was created or removed on the way.
  EXPECT_EQ(CountEntries(root), 1u);
  EXPECT_EQ(ReadFile(root + "/ok"), "x");
}

TEST_F(PrivateDirTest, CreateRegularIsExclusive) {
  using Create = base::Result<bool> (PrivateDirectoryHandle::*)(std::string_view, std::string_view);
  // The direct create and the one through a temporary behave alike.
  for (Create create : {&PrivateDirectoryHandle::CreateRegular,
                        &PrivateDirectoryHandle::CreateRegularComplete}) {
    auto call = [&](const char* name, const char* contents) {
      return (handle.get()->*create)(name, contents);
    };
    // Empty contents are refused before anything is written, so no empty file named "empty"
    // appears.
    EXPECT_UNSAFE(call("empty", ""));
    EXPECT_FALSE(Exists(root + "/empty"));
    EXPECT_UNSAFE(call("a/b", "x"));

    auto created = call("f", "first");
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE(*created);
    // A newly created file gets mode 0600. A second create of the same name returns false without
    // error and keeps "first".
    EXPECT_EQ(ModeOf(root + "/f"), 0600u);
    auto again = call("f", "second");
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
    EXPECT_EQ(ReadFile(root + "/f"), "first");

    // An existing file that is not acceptable fails and stays.
    WriteFile(root + "/public", "p", 0644);
    EXPECT_UNSAFE(call("public", "x"));
    EXPECT_EQ(ReadFile(root + "/public"), "p");
    ::unlink((root + "/dangling").c_str());
    ASSERT_EQ(::symlink((tmp / "target").c_str(), (root + "/dangling").c_str()), 0);
    // The dangling symlink must not be followed: had create opened through it, tmp/target would
    // now exist.
    EXPECT_UNSAFE(call("dangling", "x"));
    EXPECT_FALSE(Exists(tmp / "target"));
    // Nothing else is left behind, no temporary either.
    EXPECT_EQ(CountEntries(root), 3u);
    struct stat st {};
    ASSERT_EQ(::lstat((root + "/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    ::unlink((root + "/f").c_str());
  }
  ::unlink((root + "/dangling").c_str());
  // CreateRegularFile refuses the same unacceptable existing files as CreateRegular.
  EXPECT_UNSAFE(handle->CreateRegularFile("public"));
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (root + "/dangling").c_str()), 0);
  EXPECT_UNSAFE(handle->CreateRegularFile("dangling"));
  EXPECT_FALSE(Exists(tmp / "target"));

  auto file = handle->CreateRegularFile("g");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->created);
  ASSERT_TRUE(file->file.Valid());
  ASSERT_EQ(::write(file->file.Get(), "abc", 3), 3);
  EXPECT_TRUE(file->file.Close());
  EXPECT_EQ(ReadFile(root + "/g"), "abc");
  // When g already exists and is acceptable, created is false and no descriptor is returned.
  auto existing = handle->CreateRegularFile("g");
  ASSERT_TRUE(existing.has_value());
  EXPECT_FALSE(existing->created);
  EXPECT_FALSE(existing->file.Valid());
}

TEST_F(PrivateDirTest, RemoveStaleTemporariesTakesOnlyOldPrivateTemporaries) {
  const std::string hex(32, 'a');
  const auto old = [&](const std::string& path) {
    // Access time is left alone (UTIME_OMIT) and the modification time is set 120 seconds back, so
    // with the cutoff at now minus 60 these files count as old.
    struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 120, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  const std::string stale = root + "/.krv-auth-" + hex + ".tmp";
  const std::string fresh = root + "/.krv-auth-" + std::string(32, 'b') + ".tmp";
  const std::string wide = root + "/.krv-auth-" + std::string(32, 'c') + ".tmp";
  const std::string linked = root + "/.krv-auth-" + std::string(32, 'd') + ".tmp";
  // 31 hex digits instead of 32, so the name does not match the temporary pattern.
  const std::string other = root + "/.krv-auth-" + std::string(31, 'e') + ".tmp";
  WriteFile(stale, "s");
  WriteFile(fresh, "f");
  WriteFile(wide, "w", 0644);
  WriteFile(linked, "l");
  ASSERT_EQ(::link(linked.c_str(), (tmp / "second").c_str()), 0);
  WriteFile(other, "o");
  for (const std::string& p : {stale, wide, linked, other}) old(p);
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::seconds(60);
  auto removed = handle->RemoveStaleTemporaries(cutoff);
  ASSERT_TRUE(removed.has_value());
  // Only stale is removed. fresh is newer than the cutoff, wide is 0644, linked has a second link
  // in tmp, and other has the wrong name shape.
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(Exists(stale));
  for (const std::string& p : {fresh, wide, linked, other}) EXPECT_TRUE(Exists(p)) << p;
}

TEST_F(PrivateDirTest, ReadRegularChecksTheFileThroughout) {
  WriteFile(root + "/f", "0123456789");
  auto read = handle->ReadRegular("f", 10);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->found);
  EXPECT_EQ(read->contents, "0123456789");
  // max_bytes is an upper bound on the file size: the 10-byte file reads with 10 and fails with 9.
  // -1 and INT64_MAX are out of range.
  EXPECT_UNSAFE(handle->ReadRegular("f", 9));
  EXPECT_UNSAFE(handle->ReadRegular("f", -1));
  EXPECT_UNSAFE(handle->ReadRegular("f", INT64_MAX));

  auto missing = handle->ReadRegular("missing", 10);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->found);

  ASSERT_EQ(::link((root + "/f").c_str(), (root + "/f2").c_str()), 0);
  // A second hard link makes f no longer single-linked, so reading it fails. A fifo and a file
  // owned by another user fail as well.
  EXPECT_UNSAFE(handle->ReadRegular("f", 10));
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  EXPECT_UNSAFE(handle->ReadRegular("fifo", 10));
  WriteFile(root + "/foreign", "x");
  ASSERT_EQ(::chown((root + "/foreign").c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_UNSAFE(handle->ReadRegular("foreign", 10));
}

TEST_F(PrivateDirTest, ReadRegularFailsWhenFileSwappedDuringRead) {
  WriteFile(root + "/f", "original");
  WriteFile(root + "/other", "other");
  PrivateDirectoryOptions options;
  // after_read fires after the bytes are read. Renaming other over f means the name no longer
  // points at the file that was read, and the read must fail.
  options.after_read = [&](std::string_view) {
    ::rename((root + "/other").c_str(), (root + "/f").c_str());
  };
  auto opened = OpenPrivateDirectory(root, false, options);
  ASSERT_TRUE(opened.has_value() && opened->found);
  EXPECT_UNSAFE(opened->handle->ReadRegular("f", 100));
  // The content changed in place during the read.
  WriteFile(root + "/g", "before");
  // Appending keeps the same file under g but changes its contents, so the checks after the read
  // must fail.
  options.after_read = [&](std::string_view) {
    std::FILE* f = std::fopen((root + "/g").c_str(), "ab");
    std::fputs("-appended", f);
    std::fclose(f);
  };
  auto reopened = OpenPrivateDirectory(root, false, options);
  ASSERT_TRUE(reopened.has_value() && reopened->found);
  EXPECT_UNSAFE(reopened->handle->ReadRegular("g", 100));
}

TEST_F(PrivateDirTest, ReplaceRegularNeverCreatesAndCleansUp) {
  WriteFile(root + "/f", "old");
  EXPECT_TRUE(handle->ReplaceRegular("f", "new"));
  EXPECT_EQ(ReadFile(root + "/f"), "new");
  EXPECT_EQ(ModeOf(root + "/f"), 0600u);
  // ReplaceRegular never creates: a missing target fails and leaves no file. Empty contents and a
  // public target fail, and public keeps its bytes.
  EXPECT_UNSAFE(handle->ReplaceRegular("missing", "x"));
  EXPECT_FALSE(Exists(root + "/missing"));
  EXPECT_UNSAFE(handle->ReplaceRegular("f", ""));
  WriteFile(root + "/public", "p", 0644);
  EXPECT_UNSAFE(handle->ReplaceRegular("public", "x"));
  EXPECT_EQ(ReadFile(root + "/public"), "p");
  // Only f and public remain; no temporary of the replaces is left.
  EXPECT_EQ(CountEntries(root), 2u);

  // Every temporary name collides: the old content stays, no temporary of ours remains.
  FixedRandom random;
  PrivateDirectoryOptions options;
  options.random = &random;
  auto opened = OpenPrivateDirectory(root, false, options);
  ASSERT_TRUE(opened.has_value() && opened->found);
  std::string taken = ".krv-auth-";
  // 16 pairs make the 32 hex digits of a temporary name. The test expects each of the 16 random
  // draws to produce this taken name.
  for (int i = 0; i < 16; ++i) taken += "5a";
  taken += ".tmp";
  WriteFile(root + "/" + taken, "someone else's");
  EXPECT_UNSAFE(opened->handle->ReplaceRegular("f", "newer"));
  // 16 draws, every one colliding, then failure. The old content of f and the foreign temporary
  // both survive, so CountEntries sees f, public and taken.
  EXPECT_EQ(random.calls, 16);
  EXPECT_EQ(ReadFile(root + "/f"), "new");
  EXPECT_EQ(ReadFile(root + "/" + taken), "someone else's");
  EXPECT_EQ(CountEntries(root), 3u);
}

TEST_F(PrivateDirTest, RemoveRegular) {
  // Removing a missing file is false without error. A public file or a directory fails and stays
  // in place.
  auto missing = handle->RemoveRegular("f");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
  WriteFile(root + "/f", "x");
  EXPECT_TRUE(handle->RemoveRegular("f").value_or(false));
  EXPECT_FALSE(Exists(root + "/f"));
  WriteFile(root + "/public", "x", 0644);
  EXPECT_UNSAFE(handle->RemoveRegular("public"));
  MakeDir(root + "/sub");
  EXPECT_UNSAFE(handle->RemoveRegular("sub"));
  EXPECT_TRUE(Exists(root + "/public"));
}

TEST_F(PrivateDirTest, ListPagePaginatesExactly) {
  for (const char* n : {"c", "a", "b"}) WriteFile(root + "/" + n, n);
  // With a, b and c and limit 2, the first page is a, b with More true. Resuming after "b" gives c
  // with More false.
  auto first = handle->ListPage(2, "", kAnyName, kAnyEntry);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Names(*first), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(first->More);
  auto second = handle->ListPage(2, "b", kAnyName, kAnyEntry);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Names(*second), (std::vector<std::string>{"c"}));
  EXPECT_FALSE(second->More);
  // Starting after the last name gives an empty page and More false. A limit equal to the
  // remaining count (3) also gives More false.
  auto after_last = handle->ListPage(2, "c", kAnyName, kAnyEntry);
  ASSERT_TRUE(after_last.has_value());
  EXPECT_TRUE(after_last->Entries.empty());
  EXPECT_FALSE(after_last->More);
  auto one = handle->ListPage(1, "", kAnyName, kAnyEntry);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(Names(*one), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(one->More);
  auto exact = handle->ListPage(3, "", kAnyName, kAnyEntry);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->Entries.size(), 3u);
  EXPECT_FALSE(exact->More);

  // The modification time in milliseconds, rounded down.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 987654321}};
  // 1700000000 s plus 987654321 ns is 1700000000987 ms. The trailing 654321 ns are dropped, not
  // rounded up.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/a").c_str(), times, 0), 0);
  auto timed = handle->ListPage(1, "", kAnyName, kAnyEntry);
  ASSERT_TRUE(timed.has_value());
  EXPECT_EQ(timed->Entries.at(0).ModifiedUnixMs, 1700000000987);
  nlohmann::json j = timed->Entries.at(0);
  // to_json writes the two keys "modifiedUnixMs" and "name".
  EXPECT_EQ(j.dump(), R"({"modifiedUnixMs":1700000000987,"name":"a"})");

  // The limit must lie in 1..4096, and both filters must be non-null.
  EXPECT_UNSAFE(handle->ListPage(0, "", kAnyName, kAnyEntry));
  EXPECT_UNSAFE(handle->ListPage(4097, "", kAnyName, kAnyEntry));
  EXPECT_UNSAFE(handle->ListPage(1, "", nullptr, kAnyEntry));
  EXPECT_UNSAFE(handle->ListPage(1, "", kAnyName, nullptr));
  // The after-name must be a name the filter accepts.
  auto only_letters = [](std::string_view n) { return n.find('#') == std::string_view::npos; };
  EXPECT_UNSAFE(handle->ListPage(1, "x#", only_letters, kAnyEntry));
  // A refused name or entry fails the whole listing instead of being skipped.
  EXPECT_UNSAFE(handle->ListPage(10, "", [](std::string_view n) { return n != "b"; }, kAnyEntry));
  EXPECT_UNSAFE(handle->ListPage(10, "", kAnyName,
                                 [](std::string_view n, std::uint64_t) { return n != "c"; }));
}

TEST_F(PrivateDirTest, ListPageFailsOnForeignEntries) {
  WriteFile(root + "/a", "x");
  // A filter that demands one link accepts a directory whose only file is single-linked.
  auto claimed_links = handle->ListPage(10, "", kAnyName, [](std::string_view, std::uint64_t links) {
    return links == 1;
  });
  EXPECT_TRUE(claimed_links.has_value());

  WriteFile(root + "/public", "x", 0644);
  // A public file, a subdirectory, a symlink or a name holding ':' each fail the whole listing.
  // Each is removed before the next case so only one fault is present at a time.
  EXPECT_UNSAFE(handle->ListPage(10, "", kAnyName, kAnyEntry));
  ::unlink((root + "/public").c_str());
  MakeDir(root + "/sub");
  EXPECT_UNSAFE(handle->ListPage(10, "", kAnyName, kAnyEntry));
  ::rmdir((root + "/sub").c_str());
  ASSERT_EQ(::symlink("a", (root + "/l").c_str()), 0);
  EXPECT_UNSAFE(handle->ListPage(10, "", kAnyName, kAnyEntry));
  ::unlink((root + "/l").c_str());
  WriteFile(root + "/a:b", "x");
  EXPECT_UNSAFE(handle->ListPage(10, "", kAnyName, kAnyEntry));
  ::unlink((root + "/a:b").c_str());
  // The entry filter sees the link count: a claimed file has two.
  ASSERT_EQ(::link((root + "/a").c_str(), (root + "/a.claim").c_str()), 0);
  EXPECT_UNSAFE(handle->ListPage(10, "", kAnyName, [](std::string_view, std::uint64_t links) {
    return links == 1;
  }));
  // The same two-link file passes when the entry filter does not look at links.
  EXPECT_TRUE(handle->ListPage(10, "", kAnyName, kAnyEntry).has_value());

  // A directory that changes while it is listed fails the listing.
  bool added = false;
  // The entry filter creates "late" on its first call, so the directory changes mid-listing. added
  // records that the filter actually ran.
  auto changed = handle->ListPage(10, "", kAnyName, [&](std::string_view, std::uint64_t) {
    if (!added) WriteFile(root + "/late", "x");
    added = true;
    return true;
  });
  EXPECT_TRUE(added);
  EXPECT_UNSAFE(changed);
  // Once the directory is stable again (a, a.claim and late), listing succeeds.
  EXPECT_TRUE(handle->ListPage(10, "", kAnyName, kAnyEntry).has_value());
}

TEST_F(PrivateDirTest, ListPageAtTheLimit) {
  // 4097 files: a full page of 4096 with More, then the last one.
  for (int i = 0; i < 4097; ++i) {
    char name[16];
    // Five zero-padded digits make name order match numeric order, so the first 4096 names are
    // f00000..f04095.
    std::snprintf(name, sizeof name, "f%05d", i);
    WriteFile(root + "/" + name, "x");
  }
  auto page = handle->ListPage(4096, "", kAnyName, kAnyEntry);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->Entries.size(), 4096u);
  EXPECT_TRUE(page->More);
  EXPECT_EQ(page->Entries.front().Name, "f00000");
  EXPECT_EQ(page->Entries.back().Name, "f04095");
  EXPECT_TRUE(std::is_sorted(page->Entries.begin(), page->Entries.end(),
                             [](const auto& a, const auto& b) { return a.Name < b.Name; }));
  // Resuming after the last name of the full page yields only f04096, with More false.
  auto rest = handle->ListPage(4096, page->Entries.back().Name, kAnyName, kAnyEntry);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(Names(*rest), (std::vector<std::string>{"f04096"}));
  EXPECT_FALSE(rest->More);
}

TEST_F(PrivateDirTest, ClaimProtocol) {
  WriteFile(root + "/n", "payload");
  // Reading or removing a claim that was never made: the file exists alone.
  EXPECT_UNSAFE(handle->ReadClaim("n", "c", 100));
  EXPECT_UNSAFE(handle->RemoveClaim("n", "c"));

  // The claim links n to c, so n now has two links. A second claim of the same file returns false.
  EXPECT_TRUE(handle->ClaimRegular("n", "c").value_or(false));
  // Already claimed, by anybody: false.
  auto again = handle->ClaimRegular("n", "c");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  auto read = handle->ReadClaim("n", "c", 100);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->found);
  EXPECT_EQ(read->contents, "payload");
  // ReadClaim also bounds the size: 7 bytes of "payload" exceed 3.
  EXPECT_UNSAFE(handle->ReadClaim("n", "c", 3));
  // A claimed file is not a single file for the plain operations.
  EXPECT_UNSAFE(handle->ReadRegular("n", 100));
  // RemoveClaim removes both names, n and c.
  EXPECT_TRUE(handle->RemoveClaim("n", "c").value_or(false));
  EXPECT_FALSE(Exists(root + "/n"));
  EXPECT_FALSE(Exists(root + "/c"));

  // Absent: every claim operation says no without error.
  EXPECT_FALSE(handle->ClaimRegular("n", "c").value_or(true));
  EXPECT_FALSE(handle->ReadClaim("n", "c", 100).value_or(ReadResult{"", true}).found);
  EXPECT_FALSE(handle->RemoveClaim("n", "c").value_or(true));

  // A claim name held by an unrelated file: false, nothing changes.
  WriteFile(root + "/m", "m");
  WriteFile(root + "/held", "h");
  // When the claim name is already a different private file, the claim is refused without error
  // and that file keeps its contents.
  EXPECT_FALSE(handle->ClaimRegular("m", "held").value_or(true));
  EXPECT_EQ(ReadFile(root + "/held"), "h");
  // ...but a claim name that is not a private file fails.
  MakeDir(root + "/dirclaim");
  EXPECT_UNSAFE(handle->ClaimRegular("m", "dirclaim"));
}

TEST_F(PrivateDirTest, OrphanedClaimCountsAsAbsent) {
  WriteFile(root + "/n", "payload");
  ASSERT_TRUE(handle->ClaimRegular("n", "c").value_or(false));
  // A crash between the two unlinks of RemoveClaim leaves only the claim name.
  ASSERT_EQ(::unlink((root + "/n").c_str()), 0);
  // Only c remains, single-linked. The claim operations treat the file as absent instead of
  // failing, and c keeps the payload.
  auto removed = handle->RemoveClaim("n", "c");
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(*removed);
  auto read = handle->ReadClaim("n", "c", 100);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->found);
  EXPECT_FALSE(handle->ClaimRegular("n", "c").value_or(true));
  EXPECT_TRUE(Exists(root + "/c"));  // left in place
  EXPECT_EQ(ReadFile(root + "/c"), "payload");
}

TEST_F(PrivateDirTest, RacingProcessesClaimOnce) {
  constexpr int kRounds = 20;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::string name = "job" + std::to_string(round);
    WriteFile(root + "/" + name, "work");
    int pipefd[2];
    // The children block in read until the parent closes its write end. Each child closes its own
    // copy first, so that read can end and all claimers start together.
    ASSERT_EQ(::pipe(pipefd), 0);  // released together to line the claimers up
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcesses; ++p) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(pipefd[1]);
        char c;
        (void)::read(pipefd[0], &c, 1);
        // Each child opens its own handle after fork instead of sharing the parent's.
        auto opened = OpenPrivateDirectory(root, false);
        // Exit codes: 1 for won, 0 for lost, 3 for an open failure, 4 for a claim error. _exit
        // skips the test framework's exit handling in the child.
        if (!opened || !opened->found) ::_exit(3);
        auto claimed = opened->handle->ClaimRegular(name, name + ".claim");
        if (!claimed) ::_exit(4);
        ::_exit(*claimed ? 1 : 0);
      }
      ASSERT_GT(pid, 0);
      pids.push_back(pid);
    }
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    int winners = 0;
    int losers = 0;
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      int code = WEXITSTATUS(status);
      if (code == 1) ++winners;
      if (code == 0) ++losers;
      if (code > 1) ADD_FAILURE() << "exit " << code;
    }
    // Across 4 processes and 20 rounds, each round must have exactly one winner and three losers.
    EXPECT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(losers, kProcesses - 1) << "round " << round;
  }
}

TEST_F(PrivateDirTest, HandleStaysBoundAndClosesOnce) {
  // Renaming the directory does not move the handle's operations elsewhere.
  ASSERT_EQ(::rename(root.c_str(), (tmp / "moved").c_str()), 0);
  // The handle works through its directory descriptor, so after the rename the file appears under
  // the new path.
  EXPECT_TRUE(handle->CreateRegular("f", "x").value_or(false));
  EXPECT_TRUE(Exists(tmp / "moved/f"));
  // Loosening the directory makes every operation fail.
  ASSERT_EQ(::chmod((tmp / "moved").c_str(), 0750), 0);
  // Mode 0750 makes Validate and every operation fail until the mode is 0700 again.
  EXPECT_UNSAFE(handle->Validate());
  EXPECT_UNSAFE(handle->ReadRegular("f", 10));
  ASSERT_EQ(::chmod((tmp / "moved").c_str(), 0700), 0);
  EXPECT_TRUE(handle->Validate());

  // The second Close succeeds and does nothing. After Close, Validate, CreateRegular and ListPage
  // all fail.
  EXPECT_TRUE(handle->Close());
  EXPECT_TRUE(handle->Close());
  EXPECT_UNSAFE(handle->Validate());
  EXPECT_UNSAFE(handle->CreateRegular("g", "x"));
  EXPECT_UNSAFE(handle->ListPage(1, "", kAnyName, kAnyEntry));
}

}  // namespace
}  // namespace krv::safeio
