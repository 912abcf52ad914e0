/*
 * Exercises the projected-change coordination end to end against a real canonical directory and
 * runtime root, both inside a temporary directory. SetUp writes a local-mode auth.yaml and a
 * users.yaml that holds one user, and chowns the runtime root to kOwner, so the suite needs the
 * right to give files away. Tests drive RunProjectedMutation and PublishProjectedCanonical, then
 * check the runtime side through authprojection::Inspect, the CURRENT selector and Canonical().
 * The concurrency and crash cases fork children that share these directories, and rely on the
 * outer lock and on the store's durable-step hook.
 */
#include "authconfig/projection_transaction.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "authconfig/errors.h"
#include "authconfig/store.h"
#include "authconfig/testing.h"
#include "authprojection/format.h"
#include "safeio/test_support.h"

namespace krv::authconfig {
namespace {

using safeio::testing::ReadFile;
using safeio::testing::TempDir;
using safeio::testing::WriteFile;
// Owner and group of the runtime root, also given to the Spec; the chown in SetUp must succeed for
// any test to run.
constexpr std::uint32_t kOwner = 10001;

class ProjectionTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    canonical_ = tmp_ / "auth";
    runtime_ = tmp_ / "runtime";
    ::mkdir(canonical_.c_str(), 0700);
    ::mkdir(runtime_.c_str(), 0700);
    ASSERT_EQ(::chown(runtime_.c_str(), kOwner, kOwner), 0);
    // EncodeConfig and EncodeRegistry are unwrapped with value(), so a fixture record the encoders
    // reject aborts SetUp instead of writing a partial file.
    WriteFile(canonical_ + "/auth.yaml", EncodeConfig(testing::LocalConfigRecord()).value());
    WriteFile(canonical_ + "/users.yaml", EncodeRegistry(testing::AdminRegistry()).value());
    target_ = ProjectionTarget{canonical_, authprojection::Spec{runtime_, kOwner, kOwner}};
  }

  // A mutation that adds one plain user.
  CanonicalMutation AddUser(const std::string& name) {
    // name is captured by value because the mutation runs later, inside RunProjectedMutation and
    // sometimes inside a forked child, after AddUser has returned.
    return [this, name] {
      return MutateUsers(canonical_, [&](Registry& r) -> base::Status {
        base::SystemRandom random;
        auto user = NewUser(name, "", testing::kTestHash, {"user"}, random);
        // A NewUser failure becomes the mutation's error, which RunProjectedMutation reports only
        // as its own mutation error.
        if (!user) return base::Fail(user.error());
        r.Users.push_back(*user);
        return {};
      });
    };
  }

  // Builds the snapshot the current canonical bytes would publish; its Generation is what a ready,
  // equal projection must carry.
  authprojection::Snapshot Canonical() {
    auto bytes = LoadSnapshotBytes(canonical_);
    EXPECT_TRUE(bytes);
    return *authprojection::NewSnapshot(bytes->Mode, bytes->Auth, bytes->Users);
  }

  // Comparing this text before and after a change shows whether the prior selector was put back
  // byte for byte.
  std::string Selector() { return ReadFile(runtime_ + "/CURRENT"); }

  // Leaves CURRENT blocked, as a crash inside a transaction does.
  void Block() {
    // Opens a projection transaction and closes it with no publication in between.
    auto txn = authprojection::BeginContext(base::Context::Background(), target_.Spec, std::nullopt,
                                            false);
    ASSERT_TRUE(txn);
    ASSERT_TRUE((*txn)->Close());
  }

  // Background never ends, so lock waits with ctx_ are unbounded; only the WithTimeout call below
  // gives up.
  const base::Context ctx_ = base::Context::Background();
  TempDir tmp_;
  std::string canonical_;
  std::string runtime_;
  ProjectionTarget target_;
};

// Publishing unchanged files twice gives an identical status and no new generation, so
// PreviousGenerations stays empty; the revision is the generation prefixed with "sha256:".
TEST_F(ProjectionTransactionTest, PublishesAndKeepsTheGeneration) {
  PublishResult first = PublishProjectedCanonical(ctx_, target_);
  ASSERT_FALSE(first.Error) << first.Error->Message();
  EXPECT_EQ(first.Status.State, "ready");
  EXPECT_TRUE(first.Status.Equal);
  EXPECT_EQ(first.Status.Generation, Canonical().Generation);
  EXPECT_EQ(first.Status.CanonicalRevision, "sha256:" + Canonical().Generation);
  PublishResult second = PublishProjectedCanonical(ctx_, target_);
  ASSERT_FALSE(second.Error);
  EXPECT_EQ(second.Status, first.Status);
  auto inspected = authprojection::Inspect(target_.Spec);
  ASSERT_TRUE(inspected);
  EXPECT_TRUE(inspected->Current.PreviousGenerations.empty());
}

// After a successful mutation the old generation becomes the only previous one, and the projected
// users bytes equal users.yaml on disk.
TEST_F(ProjectionTransactionTest, MutationPublishesTheNewState) {
  ASSERT_FALSE(PublishProjectedCanonical(ctx_, target_).Error);
  const std::string before = Canonical().Generation;
  ASSERT_TRUE(RunProjectedMutation(ctx_, target_, AddUser("carol")));
  auto inspected = authprojection::Inspect(target_.Spec);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->Projected.Generation, Canonical().Generation);
  EXPECT_EQ(inspected->Current.PreviousGenerations, std::vector<std::string>{before});
  EXPECT_EQ(inspected->Projected.Users, ReadFile(canonical_ + "/users.yaml"));
}

// The mutation's own "nope" is dropped: the result carries only ErrProjectionMutation, and because
// the canonical files did not change, the prior selector is restored exactly.
TEST_F(ProjectionTransactionTest, FailedMutationRestoresThePriorProjection) {
  ASSERT_FALSE(PublishProjectedCanonical(ctx_, target_).Error);
  const std::string selector = Selector();
  base::Status failed = RunProjectedMutation(ctx_, target_, [] { return base::Fail("nope"); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrProjectionMutation()));
  EXPECT_EQ(failed.error().Message(), "authentication projection mutation failed");
  EXPECT_EQ(Selector(), selector);
  // A null mutation is refused as well; only the failure is checked.
  EXPECT_FALSE(RunProjectedMutation(ctx_, target_, nullptr));
}

// With the projection already blocked there is no ready snapshot to restore, so a failed mutation
// joins the mutation and cleanup errors, one message per line, and Inspect keeps reporting
// ErrBlocked.
TEST_F(ProjectionTransactionTest, BlockedProjectionStaysBlockedUntilPublished) {
  ASSERT_FALSE(PublishProjectedCanonical(ctx_, target_).Error);
  Block();
  base::Status failed = RunProjectedMutation(ctx_, target_, [] { return base::Fail("nope"); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrProjectionMutation()));
  EXPECT_TRUE(failed.error().Is(ErrProjectionCleanup()));
  EXPECT_EQ(failed.error().Message(),
            "authentication projection mutation failed\nauthentication projection cleanup failed");
  auto inspected = authprojection::Inspect(target_.Spec);
  ASSERT_FALSE(inspected);
  EXPECT_TRUE(inspected.error().Is(authprojection::ErrBlocked()));

  // A successful mutation publishes again.
  ASSERT_TRUE(RunProjectedMutation(ctx_, target_, AddUser("dave")));
  EXPECT_TRUE(authprojection::Inspect(target_.Spec));
}

TEST_F(ProjectionTransactionTest, SecondTransactionWaitsForTheOuterLock) {
  ASSERT_FALSE(PublishProjectedCanonical(ctx_, target_).Error);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child signals through the pipe from inside its mutation, when it already holds the outer
  // lock, then holds it for 300 ms.
  pid_t first = ::fork();
  if (first == 0) {
    base::Status s = RunProjectedMutation(ctx_, target_, [&] {
      (void)!::write(ready[1], "x", 1);
      ::usleep(300 * 1000);
      return AddUser("first")();
    });
    ::_exit(s ? 0 : 1);
  }
  char byte;
  // Blocks until the child is inside its mutation, so every call below meets a held outer lock.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // While the first holds the outer lock, a bounded wait gives up.
  base::Status gave_up = RunProjectedMutation(
      ctx_.WithTimeout(std::chrono::milliseconds(50)), target_, AddUser("never"));
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(gave_up.error().Is(ErrProjectionCoordination()));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunProjectedMutation(ctx_, target_, AddUser("second")));
  // The child holds the lock for about 300 ms after signalling, and the bounded attempt used about
  // 50 ms of that, so the unbounded wait lasts about 250 ms, well above 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto loaded = Load(canonical_);
  ASSERT_TRUE(loaded);
  // Three users: the fixture's one, "first", then "second"; index 1 being "first" shows the order
  // the outer lock imposed, and "never" is absent.
  ASSERT_EQ(loaded->Users->Users.size(), 3u);
  EXPECT_EQ(loaded->Users->Users[1].Username, "first");
  auto inspected = authprojection::Inspect(target_.Spec);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->Projected.Generation, Canonical().Generation);
  ::close(ready[0]);
  ::close(ready[1]);
}

// A projected mutation killed after any durable step of the store leaves the
// canonical files whole; the next publication makes the projection ready
// and equal again.
TEST_F(ProjectionTransactionTest, KilledAtEveryDurableStepRecovers) {
  // A counting run first measures how many durable steps one projected mutation takes; more than
  // three is required so the loop covers several distinct crash points.
  ASSERT_FALSE(PublishProjectedCanonical(ctx_, target_).Error);
  int step_count = 0;
  {
    ProjectionOptions counting;
    counting.Store.after_durable_step = [&](std::string_view) { ++step_count; };
    ASSERT_TRUE(RunProjectedMutation(ctx_, target_, AddUser("counted"), counting));
  }
  ASSERT_GT(step_count, 3);
  for (int kill_at = 1; kill_at <= step_count; ++kill_at) {
    const std::string users_before = ReadFile(canonical_ + "/users.yaml");
    pid_t child = ::fork();
    if (child == 0) {
      int seen = 0;
      ProjectionOptions options;
      options.Store.after_durable_step = [&](std::string_view) {
        // SIGKILL runs no destructor or Close, so the locks go away only when the kernel closes
        // the dead process's descriptors.
        if (++seen == kill_at) ::raise(SIGKILL);
      };
      (void)RunProjectedMutation(ctx_, target_, AddUser("k" + std::to_string(kill_at)), options);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Either killed, or the killing step came after the transaction had
    // fewer steps than counted (it finished).
    auto loaded = Load(canonical_);
    ASSERT_TRUE(loaded) << "step " << kill_at;
    const std::string users_after = ReadFile(canonical_ + "/users.yaml");
    // The canonical files are either untouched or hold the new user; Load succeeding shows they
    // are never half written.
    EXPECT_TRUE(users_after == users_before ||
                FindByUsername(*loaded->Users, "k" + std::to_string(kill_at)) != nullptr);
    // A plain publication, with no mutation, is the recovery path after a crash.
    PublishResult repaired = PublishProjectedCanonical(ctx_, target_);
    ASSERT_FALSE(repaired.Error) << "step " << kill_at << ": " << repaired.Error->Message();
    EXPECT_TRUE(repaired.Status.Equal);
    auto inspected = authprojection::Inspect(target_.Spec);
    ASSERT_TRUE(inspected) << "step " << kill_at;
    EXPECT_EQ(inspected->Projected.Generation, Canonical().Generation);
  }
}

// Canonical files that would keep a failed change from restoring the
// projection refuse the change before the projection is blocked.
TEST_F(ProjectionTransactionTest, RefusedChangeOfDamagedCanonicalFilesLeavesTheProjectionReady) {
  const std::string users = canonical_ + "/users.yaml";
  const std::string lock = canonical_ + "/.auth.lock";
  const std::string users_bytes = ReadFile(users);
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  // Each case damages the canonical side after a ready publication: an invalid registry, a lock
  // file with two links, or a lock path that is a FIFO.
  const std::vector<Case> cases = {
      {"damaged users.yaml", [&] { WriteFile(users, "version: 1\nusers: []\n"); }},
      {"hard-linked .auth.lock",
       [&] {
         WriteFile(lock, "");
         ASSERT_EQ(::link(lock.c_str(), (tmp_ / "second-link").c_str()), 0);
       }},
      {"FIFO .auth.lock",
       [&] {
         ::unlink(lock.c_str());
         ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(lock.c_str());
    ::unlink((tmp_ / "second-link").c_str());
    WriteFile(users, users_bytes);
    ASSERT_FALSE(PublishProjectedCanonical(ctx_, target_).Error);
    const std::string selector = Selector();
    c.damage();
    base::Status refused = RunProjectedMutation(ctx_, target_, AddUser("refused"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrProjectionCoordination()));
    // An unchanged selector and a successful Inspect show the projection was never blocked by the
    // refused change.
    EXPECT_EQ(Selector(), selector);
    EXPECT_TRUE(authprojection::Inspect(target_.Spec));
  }
}

TEST_F(ProjectionTransactionTest, RefusesAnUnsafeOuterLock) {
  // A world-readable outer lock file is refused with a coordination error.
  WriteFile(canonical_ + "/.auth-transaction.lock", "", 0644);
  base::Status refused = RunProjectedMutation(ctx_, target_, AddUser("x"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrProjectionCoordination()));
  ::unlink((canonical_ + "/.auth-transaction.lock").c_str());
  // A symlinked outer lock is refused too, and a user count of one shows that neither mutation
  // ran.
  ASSERT_EQ(::symlink("/etc/passwd", (canonical_ + "/.auth-transaction.lock").c_str()), 0);
  EXPECT_FALSE(RunProjectedMutation(ctx_, target_, AddUser("x")));
  EXPECT_EQ(Load(canonical_)->Users->Users.size(), 1u);
}

}  // namespace
}  // namespace krv::authconfig
