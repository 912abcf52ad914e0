/*
 * Tests the lifecycle lock against real files in a temporary tree. They check the owner record
 * Acquire writes and the modes it sets, and the refusal of a second holder in this process and in
 * another. They also check ownership tests that never remove a foreign or unreadable owner file,
 * the matching of transactions to one control directory, and cleanup after failed acquisitions. A
 * fixed random source and FakeClock make the record's text exact. HolderTest builds a fake process
 * table to drive HolderAlive, ReadHolder, DescribeHolder and TakeOver.
 */
#include "lifecycle/lock.h"

#include <unistd.h>

#include <fstream>

#include "lifecycle/holder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "config/testing/fixture.h"
#include "safeio/test_support.h"

namespace krv::lifecycle {
namespace {

namespace fs = std::filesystem;
using safeio::testing::Exists;
using safeio::testing::FailingRandom;
using safeio::testing::FixedRandom;
using safeio::testing::MakeDir;
using safeio::testing::ModeOf;
using safeio::testing::ReadFile;
using safeio::testing::RunInChild;
using safeio::testing::TempDir;
using safeio::testing::WriteFile;

// Messages of errors kept in lock.cc's unnamed namespace, so they are compared as text.
constexpr const char* kOwnership = "lifecycle lock ownership changed; refusing to remove it";
constexpr const char* kNotActive = "lifecycle transaction capability is not active";

class FakeClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    // 2026-01-02T03:04:05.5Z
    return std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)) +
           std::chrono::milliseconds(500);
  }
  // Sleep reports success at once without waiting.
  bool Sleep(const base::Context&, std::chrono::steady_clock::duration) override { return true; }
};

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    // The control directory and both of its parents are missing, so Acquire has to create them.
    control = tmp / "project/.krv/korvane";
  }
  std::string Owner() const { return control + "/lifecycle.lock.owner.json"; }

  TempDir tmp;
  std::string control;
  FixedRandom random;
  FakeClock clock;
};

// Under umask 0022 the expected 0700 modes cannot come from the umask alone, so they show the
// modes are set explicitly.
TEST_F(LockTest, AcquireWritesOwnerRecordInPrivateControlDirectory) {
  ::umask(0022);
  auto lock = Acquire(control, random, clock);
  ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  EXPECT_EQ((*lock)->Path(), fs::path(Owner()));
  EXPECT_EQ(ModeOf(control), 0700u);
  EXPECT_EQ(ModeOf(tmp / "project/.krv"), 0700u);  // missing parents too
  EXPECT_EQ(ModeOf(Owner()), 0600u);
  std::string token;
  // Sixteen random bytes become 32 hex characters, each byte written as "5a" by the fixed source.
  for (int i = 0; i < 16; ++i) token += "5a";
  EXPECT_EQ(ReadFile(Owner()), "{\"token\":\"" + token + "\",\"pid\":" + std::to_string(::getpid()) +
                                   ",\"created_at\":\"2026-01-02T03:04:05.5Z\"}\n");
  EXPECT_TRUE((*lock)->VerifyHeld());
  EXPECT_TRUE((*lock)->Release());
  EXPECT_FALSE(Exists(Owner()));
  // Free again: the next holder gets it.
  auto next = Acquire(control);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE((*next)->Release());
}

TEST_F(LockTest, SecondAcquireIsBusyAndLeavesOwnerUntouched) {
  auto first = Acquire(control, random, clock);
  ASSERT_TRUE(first.has_value());
  const std::string before = ReadFile(Owner());
  auto second = Acquire(control);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrLockBusy()));
  EXPECT_EQ(second.error().Message(),
            "another lifecycle operation is already running for this installation");
  // A trailing slash names the same directory after cleaning, so this attempt is busy too.
  auto third = AcquireTransaction(control + "/");
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(third.error().Is(ErrLockBusy()));
  EXPECT_EQ(ReadFile(Owner()), before);
  EXPECT_TRUE((*first)->VerifyHeld());

  // Another process is refused the same way.
  int code = RunInChild([&] {
    auto other = Acquire(control);
    return !other && other.error().Is(ErrLockBusy()) ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(Owner()), before);
}

TEST_F(LockTest, ForeignOwnerFileIsNeverRemoved) {
  auto tx = AcquireTransaction(control, random, clock);
  ASSERT_TRUE(tx.has_value());
  // A well-formed record with another token: Verify and Release both fail and leave the file as it
  // is.
  const std::string foreign =
      "{\"token\":\"00112233445566778899aabbccddeeff\",\"pid\":1,\"created_at\":\"x\"}\n";
  WriteFile(Owner(), foreign);
  auto verified = tx->Verify(control);
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().Message(), kOwnership);
  auto released = tx->Release();
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error().Message(), kOwnership);
  EXPECT_EQ(ReadFile(Owner()), foreign);

  // Not an owner record at all, or one without a token.
  for (const std::string& text : {std::string("not json"), std::string("{\"pid\":1}\n"),
                                  std::string("{\"token\":\"\"}\n"),
                                  std::string("{\"token\":5}\n"), std::string("[]\n"),
                                  // nested deeper than any owner record
                                  "{\"token\":\"t\",\"x\":" + std::string(60000, '[')}) {
    // Each text, including the sixty thousand brackets that exceed Parse's depth limit, yields no
    // token and stays in place after the failed release.
    WriteFile(Owner(), text);
    auto st = tx->Verify(control);
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_EQ(st.error().Message(), kOwnership) << text;
    EXPECT_FALSE(tx->Release().has_value());
    EXPECT_EQ(ReadFile(Owner()), text);
  }

  // Removed from outside.
  ::unlink(Owner().c_str());
  // With the file gone, Release fails as a change of ownership, and the lock stays unreleased.
  auto missing = tx->Release();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), kOwnership);

  // Unreadable: a directory in the owner file's place.
  MakeDir(Owner());
  // Opening a directory read-only succeeds, but ReadOwner refuses it as not a regular file, and
  // the error is wrapped as a read error.
  auto unreadable = tx->Verify(control);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Message().rfind("read lifecycle lock owner: ", 0), 0u)
      << unreadable.error().Message();
}

TEST_F(LockTest, TransactionBelongsToOneInstallation) {
  auto tx = AcquireTransaction(control, random, clock);
  ASSERT_TRUE(tx.has_value());
  // The same directory in other spellings.
  EXPECT_TRUE(tx->Verify(control + "/"));
  // Spellings with a trailing slash, or with "." and "..", clean to the stored path.
  EXPECT_TRUE(tx->Verify(tmp / "project/./.krv/other/../korvane"));
  auto other = tx->Verify(tmp / "project/.krv/other");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(),
            "lifecycle transaction capability belongs to another installation");

  EXPECT_TRUE(tx->Release());
  // The second call finds released_ set and returns success without touching any file.
  EXPECT_TRUE(tx->Release());  // twice: fine
  auto after = tx->Verify(control);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), kNotActive);

  Transaction inactive;
  auto none = inactive.Verify(control);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), kNotActive);
}

TEST_F(LockTest, ReleasedLockDoesNotTouchALaterHoldersFile) {
  auto first = Acquire(control, random, clock);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE((*first)->Release());
  auto second = Acquire(control);  // a different token from the system source
  ASSERT_TRUE(second.has_value());
  const std::string held = ReadFile(Owner());
  // first was released before second existed, so this call returns early and second's file stays
  // byte for byte the same.
  EXPECT_TRUE((*first)->Release());  // already released: nothing to do
  EXPECT_EQ(ReadFile(Owner()), held);
  EXPECT_TRUE((*second)->Release());
}

TEST_F(LockTest, ControlDirectoryMustBeARealDirectory) {
  MakeDir(tmp / "real", 0755);
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  auto linked = Acquire(tmp / "link", random, clock);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().Message(), "lifecycle control directory is not a regular directory");
  // The link was refused before anything was created: there is no owner file in its target, and
  // the target's mode is unchanged.
  EXPECT_FALSE(Exists(tmp / "real/lifecycle.lock.owner.json"));
  EXPECT_EQ(ModeOf(tmp / "real"), 0755u);

  WriteFile(tmp / "file", "x");
  // A regular file in the directory's place is refused by the directory creation step.
  auto file = Acquire(tmp / "file", random, clock);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Message().rfind("create lifecycle control directory: ", 0), 0u)
      << file.error().Message();

  // An existing directory is kept and tightened.
  MakeDir(tmp / "wide", 0755);
  auto wide = Acquire(tmp / "wide", random, clock);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(ModeOf(tmp / "wide"), 0700u);
}

TEST_F(LockTest, FailedAcquisitionLeavesNoOwnerFile) {
  FailingRandom failing;
  // The token fails before the owner file is created, so there is nothing left to remove.
  auto no_token = Acquire(control, failing, clock);
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(no_token.error().Message(), "create lifecycle lock owner: random source is unavailable");
  EXPECT_FALSE(Exists(Owner()));

  // The record cannot be written: the file is removed again.
  int code = RunInChild([&] {
    // Ignoring SIGXFSZ makes a write past the size limit fail with an error instead of killing the
    // child.
    std::signal(SIGXFSZ, SIG_IGN);
    // An eight-byte file limit is far shorter than the record, so WriteAll fails after the file
    // has been created.
    struct rlimit lim {8, 8};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    auto lock = Acquire(control, random, clock);
    if (lock) return 11;
    // Exit codes 10 to 13 tell which expectation failed in the child.
    if (lock.error().Message().rfind("persist lifecycle lock owner: write ", 0) != 0) return 12;
    return Exists(Owner()) ? 13 : 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(Exists(Owner()));
  // And the lock is free afterwards.
  auto lock = Acquire(control, random, clock);
  // No owner file remains, so the parent acquires the lock at once.
  ASSERT_TRUE(lock.has_value());
}

TEST(InstallationLockTest, LockLivesInTheInstallationsControlDirectory) {
  auto fixture = config::testing::InstallationFixture::Create();
  ASSERT_TRUE(fixture) << fixture.error().Message();
  auto installation = config::Load((*fixture)->descriptor_path);
  ASSERT_TRUE(installation) << installation.error().Message();
  base::SystemRandom random;
  base::SystemClock clock;
  auto tx = AcquireTransaction(*installation, random, clock);
  ASSERT_TRUE(tx) << tx.error().Message();
  // The owner file sits directly in the installation's control directory.
  EXPECT_EQ(tx->GetLock()->Path(),
            fs::path(installation->ControlDirectory()) / "lifecycle.lock.owner.json");
  EXPECT_TRUE(Verify(*tx, *installation));
  auto busy = Acquire(*installation, random, clock);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().Is(ErrLockBusy()));

  config::Installation other = *installation;
  // The copy points its descriptor at a sibling directory, and the test expects Verify to reject
  // it as another installation.
  other.Path = fs::path(installation->Path).parent_path() / "other" / "korvane-installation.yaml";
  auto foreign = Verify(*tx, other);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "lifecycle transaction capability belongs to another installation");
  EXPECT_TRUE(tx->Release());
}

}  // namespace
}  // namespace krv::lifecycle

namespace krv::lifecycle {
namespace {

// Whether a recorded holder still runs, decided from a process table laid out
// as the kernel's: the boot time in "stat", each process's start in ticks.
TEST(HolderTest, DeadWhenGoneReusedOrFromBeforeTheBoot) {
  TempDir dir;
  const fs::path proc = dir.path() + "/proc";
  fs::create_directories(proc / "4242");
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Booted 2026-01-02T00:00:00Z; process 4242 started an hour after the boot.
  std::ofstream(proc / "stat") << "cpu 1 2 3\nbtime 1767312000\n";
  // btime is what BootTime reads. In this stat line the tokens after ')' start at field 3, so the
  // last but two, 3600 times ticks, is field 22, the start time. The name holds a space, which the
  // parser handles by splitting after the last ')'.
  std::ofstream(proc / "4242" / "stat")
      << "4242 (krv run) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " << 3600 * ticks << " 0 0\n";
  const ProcessTable table{proc};
  // The start is one hour after boot. The running holder's record comes five seconds later, within
  // the one-second slack. Pid 4243 has no directory. A record half an hour after boot predates the
  // start, so that pid was reused, and a record from before the boot is dead. Pid 0 and an
  // unreadable time both count as alive.
  struct Case {
    const char* name;
    long long pid;
    const char* created_at;
    bool alive;
  } cases[] = {
      {"running holder", 4242, "2026-01-02T01:00:05.25Z", true},
      {"process gone", 4243, "2026-01-02T01:00:05Z", false},
      {"pid reused by a later process", 4242, "2026-01-02T00:30:00Z", false},
      {"lock older than the boot", 4242, "2026-01-01T23:00:00Z", false},
      {"no pid recorded", 0, "2026-01-02T01:00:05Z", true},
      {"unreadable time", 4242, "yesterday", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HolderAlive(c.pid, c.created_at, table), c.alive) << c.name;
  }

  // The owner file is read as it is; hints name the way out only for a dead holder.
  const fs::path control = dir.path() + "/control";
  fs::create_directories(control);
  // Pid 4243 has no entry in the fake table, so the holder read from this record is dead.
  const std::string record = R"({"token":"ab","pid":4243,"created_at":"2026-01-02T01:00:05Z"})";
  std::ofstream(control / kOwnerFileName) << record << "\n";
  auto holder = ReadHolder(control, table);
  ASSERT_TRUE(holder && holder->has_value());
  EXPECT_FALSE((*holder)->alive);
  EXPECT_EQ((*holder)->pid, 4243);
  const std::vector<std::string> lines = DescribeHolder(**holder);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "the lock is held by process 4243, started 2026-01-02T01:00:05Z");
  // Only a dead holder's third line points to krv unlock.
  EXPECT_NE(lines[2].find("krv unlock"), std::string::npos);

  // Taking over keeps the file's place and hands out a lock that releases it;
  // an owner that changed in between is not taken.
  base::SystemRandom random;
  FakeClock clock;
  // Text that differs by one byte from the file is refused and leaves the file for the exact-match
  // takeover below.
  EXPECT_FALSE(TakeOver(control, record + "x", random, clock));
  auto taken = TakeOver(control, (*holder)->text, random, clock);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_TRUE((*taken)->VerifyHeld());
  EXPECT_TRUE((*taken)->Release());
  // Releasing the taken-over lock removes the file at its original path, so ReadHolder then
  // reports the lock free.
  EXPECT_FALSE(fs::exists(control / kOwnerFileName));
  auto none = ReadHolder(control, table);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace krv::lifecycle
