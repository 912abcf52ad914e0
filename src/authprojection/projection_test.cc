/*
 * Tests the projection API and the store helpers against a fresh temporary root owned by kOwner.
 * Publish acts as the projected commands do: Inspect first, then BeginContext with require_before
 * only when the projection is ready, then Commit and Close. The crash tests fork children that
 * exit from the after_durable_step hook. They then check that a later Publish recovers whatever
 * the child left behind. Because SetUp and several cases chown objects to kOwner or to user 0, the
 * suite needs the privilege to change owners.
 */
#include "authprojection/projection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "authprojection/store.h"

namespace krv::authprojection {
namespace {

namespace fs = std::filesystem;
// The UID and GID of every projection in these tests. Files given another owner through Write
// count as foreign to the store.
constexpr std::uint32_t kOwner = 10001;

// Reads the file's exact bytes in binary mode, so the result can be compared byte for byte with
// Snapshot documents.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Unlinks first so the file gets a fresh inode with a single link. Only then are mode and owner
// set. The defaults make a file the store accepts as its own; other modes or owners make it
// damaged or foreign.
void Write(const std::string& path, const std::string& bytes, mode_t mode = 0600,
           uid_t uid = kOwner) {
  ::unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
  ::chown(path.c_str(), uid, uid);
}

// Builds a set of entry names so that directory contents can be compared regardless of iteration
// order; directory_iterator skips "." and "..".
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// A local-mode snapshot whose auth and users documents both embed tag, so each tag yields a
// distinct generation.
Snapshot Local(const std::string& tag) {
  return *NewSnapshot("local", "mode: local\n# " + tag + "\n", "users:\n- " + tag + "\n");
}

// Runs fn in a child process and returns its exit code.
int InChild(const std::function<int()>& fn) {
  // The child leaves through _exit with fn's result, which skips the parent's destructors and
  // gtest teardown. A child ended by a signal makes InChild return -1.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own base directory with root inside it, so paths such as base_ + "/x" can
    // hold damage outside the projection.
    char tmpl[] = "/tmp/krv-authproj-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    root_ = base_ + "/root";
    ::mkdir(root_.c_str(), 0700);
    // Fails the test immediately when the process cannot chown to kOwner, since every later check
    // depends on that ownership.
    ASSERT_EQ(::chown(root_.c_str(), kOwner, kOwner), 0);
    spec_ = Spec{root_, kOwner, kOwner};
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string Gen(const Snapshot& s) const { return root_ + "/generations/" + s.Generation; }

  // What the projected commands do: begin with the snapshot seen before when ready.
  base::Result<Status> Publish(const Snapshot& s, TransactionOptions options = {}) {
    // before is set only when Inspect succeeds, so a blocked or damaged projection is opened
    // without require_before, and the transaction recovers it instead of refusing.
    std::optional<Snapshot> before;
    if (auto status = Inspect(spec_)) before = status->Projected;
    auto tx = BeginContext(base::Context::Background(), spec_, before, before.has_value(),
                           std::move(options));
    if (!tx) return base::Fail(tx.error());
    auto status = (*tx)->Commit(s);
    // A Close failure takes precedence over the Commit result; otherwise the Commit result, failed
    // or not, is returned.
    if (auto closed = (*tx)->Close(); !closed) return base::Fail(closed.error());
    return status;
  }

  // Requires an integrity failure that is not also ErrBlocked, because Inspect reports a blocked
  // projection with a different error.
  void ExpectIntegrity(const base::Result<Status>& r, const char* what) {
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().Is(ErrIntegrity())) << what;
    EXPECT_FALSE(r.error().Is(ErrBlocked())) << what;
  }

  std::string base_, root_;
  Spec spec_;
};

TEST_F(ProjectionTest, FirstCommitOnEmptyRootPublishesOwnedFiles) {
  auto tx = BeginContext(base::Context::Background(), spec_, std::nullopt, false);
  ASSERT_TRUE(tx) << tx.error().Message();
  // From BeginContext on, readers see a blocked projection whose selector carries this
  // transaction's ID.
  EXPECT_TRUE((*tx)->Blocked());
  auto blocked = Inspect(spec_);
  ASSERT_FALSE(blocked);
  ASSERT_TRUE(blocked.error().Is(ErrBlocked()));
  ASSERT_NE(BlockedSelector(blocked.error()), nullptr);
  EXPECT_EQ(BlockedSelector(blocked.error())->Transaction, (*tx)->ID());

  const Snapshot a = Local("a");
  auto status = (*tx)->Commit(a);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->Current.Generation, a.Generation);
  // No earlier generation exists, so the history is empty.
  EXPECT_TRUE(status->Current.PreviousGenerations.empty());
  EXPECT_EQ(status->Projected, a);
  ASSERT_TRUE((*tx)->Close());

  // After Close no stage directory or selector temporary remains in the root.
  EXPECT_EQ(Names(root_), (std::set<std::string>{"CURRENT", "generations"}));
  EXPECT_EQ(Names(Gen(a)), (std::set<std::string>{"auth.yaml", "users.yaml", "manifest.json"}));
  EXPECT_EQ(Read(Gen(a) + "/users.yaml"), a.Users);
  // Each listed directory must be 0700 and each file 0600, and all must be owned by kOwner for
  // both user and group.
  for (const std::string& p : {root_ + "/CURRENT", root_ + "/generations", Gen(a),
                               Gen(a) + "/auth.yaml", Gen(a) + "/manifest.json"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kOwner) << p;
    EXPECT_EQ(st.st_gid, kOwner) << p;
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << p;
  }
  auto inspected = Inspect(spec_);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->Projected, a);

  // An OIDC generation holds no users.yaml.
  const Snapshot o = *NewSnapshot("oidc", "mode: oidc\n", "");
  ASSERT_TRUE(Publish(o));
  EXPECT_EQ(Names(Gen(o)), (std::set<std::string>{"auth.yaml", "manifest.json"}));
}

TEST_F(ProjectionTest, RetentionKeepsTwoEarlierGenerations) {
  const Snapshot a = Local("a"), b = Local("b"), c = Local("c"), d = Local("d");
  // After these three publications c is current and b and a are its history.
  for (const Snapshot* s : {&a, &b, &c}) ASSERT_TRUE(Publish(*s));
  std::size_t during = 0;
  TransactionOptions options;
  options.after_durable_step = [&](std::string_view step) {
    // Samples generations/ at the selector rename of the commit of d. The rename done while
    // blocking comes before d's directory exists, and during == 0 keeps only the first match.
    if (step == "rename selector" && during == 0 && fs::exists(Gen(d))) {
      during = Names(root_ + "/generations").size();
    }
  };
  auto status = Publish(d, options);
  ASSERT_TRUE(status) << status.error().Message();
  // The 4 are a, b, c and d: a is still present when CURRENT starts naming d, so pruning happens
  // only after the selection.
  EXPECT_EQ(during, 4u);
  // History is newest first. a falls outside the two kept entries and is pruned.
  EXPECT_EQ(status->Current.PreviousGenerations, (std::vector<std::string>{c.Generation, b.Generation}));
  EXPECT_EQ(Names(root_ + "/generations"),
            (std::set<std::string>{b.Generation, c.Generation, d.Generation}));

  // Publishing the current configuration again reuses it; history keeps no duplicate.
  const struct stat before = [&] { struct stat st{}; ::stat(Gen(d).c_str(), &st); return st; }();
  status = Publish(d);
  ASSERT_TRUE(status);
  // d is not added to its own history, so the history stays c, b.
  EXPECT_EQ(status->Current.PreviousGenerations, (std::vector<std::string>{c.Generation, b.Generation}));
  struct stat after {};
  ::stat(Gen(d).c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Going back to b moves it to the front and drops nothing it still names.
  status = Publish(b);
  ASSERT_TRUE(status);
  // b leaves the history because it is current. d and c stay, so every directory that remains is
  // still named.
  EXPECT_EQ(status->Current.PreviousGenerations, (std::vector<std::string>{d.Generation, c.Generation}));
}

TEST_F(ProjectionTest, RequireBeforeAndRestore) {
  const Snapshot a = Local("a"), b = Local("b");
  ASSERT_TRUE(Publish(a));
  // A snapshot other than the current one is refused and the projection stays ready.
  auto wrong = BeginContext(base::Context::Background(), spec_, b, true);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrIntegrity()));
  ASSERT_TRUE(Inspect(spec_));

  auto tx = BeginContext(base::Context::Background(), spec_, a, true);
  ASSERT_TRUE(tx);
  const Selector prior = (*tx)->Prior()->Current;
  // A changed configuration cannot be restored: the projection stays blocked.
  EXPECT_FALSE((*tx)->RestoreIfUnchanged(b));
  EXPECT_TRUE((*tx)->Blocked());
  EXPECT_TRUE(Inspect(spec_).error().Is(ErrBlocked()));
  ASSERT_TRUE((*tx)->RestoreIfUnchanged(a));
  EXPECT_FALSE((*tx)->Blocked());
  ASSERT_TRUE((*tx)->Close());
  auto status = Inspect(spec_);
  ASSERT_TRUE(status);
  // The restored selector equals the prior one in every field compared by ==.
  EXPECT_EQ(status->Current, prior);

  // Closed while blocked: CURRENT stays blocked, and require-before refuses it.
  tx = BeginContext(base::Context::Background(), spec_, a, true);
  ASSERT_TRUE(tx);
  // Closing without Commit or RestoreIfUnchanged leaves CURRENT blocked. A later require_before
  // begin then fails, because the projection is not ready at a.
  ASSERT_TRUE((*tx)->Close());
  EXPECT_TRUE(Inspect(spec_).error().Is(ErrBlocked()));
  EXPECT_FALSE(BeginContext(base::Context::Background(), spec_, a, true));
  // Without it the next transaction takes over; there is no prior to restore.
  tx = BeginContext(base::Context::Background(), spec_, std::nullopt, false);
  ASSERT_TRUE(tx);
  // The blocked root had no ready status to record, so there is no prior, and RestoreIfUnchanged
  // has nothing to put back.
  EXPECT_FALSE((*tx)->Prior().has_value());
  EXPECT_FALSE((*tx)->RestoreIfUnchanged(a));
  ASSERT_TRUE((*tx)->Commit(b));
}

TEST_F(ProjectionTest, InspectRefusesWhatIsNotTheStores) {
  const Snapshot a = Local("a");
  ASSERT_TRUE(Publish(a));
  const std::string users = Gen(a) + "/users.yaml";
  // Each case damages one property and expects an integrity failure, not a blocked one. It then
  // repairs the damage and expects Inspect to pass again, so the cases do not affect each other.
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::function<void()> repair;
  } cases[] = {
      {"file mode 0640", [&] { ::chmod(users.c_str(), 0640); }, [&] { ::chmod(users.c_str(), 0600); }},
      {"other group", [&] { ::chown(users.c_str(), kOwner, 0); },
       [&] { ::chown(users.c_str(), kOwner, kOwner); }},
      {"second link", [&] { ::link(users.c_str(), (base_ + "/x").c_str()); },
       [&] { ::unlink((base_ + "/x").c_str()); }},
      {"users.yaml is a link",
       [&] { fs::rename(users, base_ + "/u"); fs::create_symlink(base_ + "/u", users); },
       [&] { fs::remove(users); fs::rename(base_ + "/u", users); }},
      {"stray file in root", [&] { Write(root_ + "/stray", "x"); },
       [&] { ::unlink((root_ + "/stray").c_str()); }},
      {"extra file in generation", [&] { Write(Gen(a) + "/extra", "x"); },
       [&] { ::unlink((Gen(a) + "/extra").c_str()); }},
      {"changed document", [&] { Write(users, "users: []\n"); }, [&] { Write(users, a.Users); }},
      {"root mode 0755", [&] { ::chmod(root_.c_str(), 0755); }, [&] { ::chmod(root_.c_str(), 0700); }},
      {"generation renamed",
       [&] { fs::rename(Gen(a), root_ + "/generations/" + std::string(64, 'f')); },
       [&] { fs::rename(root_ + "/generations/" + std::string(64, 'f'), Gen(a)); }},
  };
  for (const Case& c : cases) {
    c.damage();
    ExpectIntegrity(Inspect(spec_), c.name);
    c.repair();
    ASSERT_TRUE(Inspect(spec_)) << c.name;
  }
  // The root reached through a link is refused.
  fs::create_symlink(root_, base_ + "/link");
  // Because the root is opened element by element without following links, a symlinked root fails.
  // A path with ".." fails the canonical-form check, and a different UID fails the ownership
  // check.
  ExpectIntegrity(Inspect(Spec{base_ + "/link", kOwner, kOwner}), "root link");
  ExpectIntegrity(Inspect(Spec{base_ + "/link/../root", kOwner, kOwner}), "not canonical");
  ExpectIntegrity(Inspect(Spec{root_, kOwner + 1, kOwner}), "other owner");
}

TEST_F(ProjectionTest, StoreReadsAndScansAreBounded) {
  base::UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.Valid());
  // Exactly 100 bytes passes a limit of 100; a limit of 99 fails because the read goes one byte
  // past it.
  Write(root_ + "/doc", std::string(100, 'x'));
  EXPECT_EQ(store::ReadRegularAt(root.Get(), "doc", spec_, 100)->size(), 100u);
  EXPECT_FALSE(store::ReadRegularAt(root.Get(), "doc", spec_, 99));
  ::unlink((root_ + "/doc").c_str());
  // Sixteen names scan successfully and a seventeenth fails, which fixes kMaxDirectoryNames at 16.
  for (int i = 0; i < 16; ++i) Write(root_ + "/n" + std::to_string(i), "");
  EXPECT_EQ(store::ScanDirectoryNames(root.Get(), spec_)->size(), 16u);
  Write(root_ + "/n16", "");
  EXPECT_FALSE(store::ScanDirectoryNames(root.Get(), spec_));
  // A new projection file is created exclusively, owned by the projection owner.
  ::unlink((root_ + "/n0").c_str());
  // Creation is exclusive, so a second write to n0 fails and leaves the first contents in place.
  ASSERT_TRUE(store::WriteRegularAt(root.Get(), "n0", spec_, "new", nullptr));
  EXPECT_FALSE(store::WriteRegularAt(root.Get(), "n0", spec_, "again", nullptr));
  EXPECT_EQ(Read(root_ + "/n0"), "new");
  ::symlink("/etc/passwd", (root_ + "/link").c_str());
  EXPECT_FALSE(store::ReadRegularAt(root.Get(), "link", spec_, 4096));
}

TEST_F(ProjectionTest, DamagedStoreIsNeverRepairedByDeletion) {
  const Snapshot a = Local("a");
  // A root holding a populated generations directory but no selector needs an operator.
  ASSERT_TRUE(Publish(a));
  ::unlink((root_ + "/CURRENT").c_str());
  // Generations exist but CURRENT is gone. BeginContext refuses the root and deletes nothing.
  EXPECT_FALSE(BeginContext(base::Context::Background(), spec_, std::nullopt, false));
  EXPECT_TRUE(fs::exists(Gen(a) + "/auth.yaml"));
  // A damaged CURRENT is not replaced.
  Write(root_ + "/CURRENT", "{}\n");
  EXPECT_FALSE(BeginContext(base::Context::Background(), spec_, std::nullopt, false));
  EXPECT_EQ(Read(root_ + "/CURRENT"), "{}\n");
  // Recovery of a blocked selector leaves foreign things alone.
  Selector blocked{1, "blocked", std::string(32, 'b'), {}, {}};
  Write(root_ + "/CURRENT", *EncodeSelector(blocked));
  // A stage named for another transaction ('c'*32) is not the blocked transaction's own, so
  // recovery fails and the stage survives.
  const std::string other_stage = root_ + "/generations/.stage-" + std::string(32, 'c') + "-" + a.Generation;
  ::mkdir(other_stage.c_str(), 0700);
  ::chown(other_stage.c_str(), kOwner, kOwner);
  EXPECT_FALSE(BeginContext(base::Context::Background(), spec_, std::nullopt, false));
  EXPECT_TRUE(fs::exists(other_stage));
  ::rmdir(other_stage.c_str());
  const std::string foreign_temp = root_ + "/.current-" + std::string(32, 'd') + ".tmp";
  // Owned by user 12345, which is neither the store owner nor the running user, so the temporary
  // counts as foreign and stays.
  Write(foreign_temp, "x", 0600, 12345);
  EXPECT_FALSE(BeginContext(base::Context::Background(), spec_, std::nullopt, false));
  EXPECT_TRUE(fs::exists(foreign_temp));
  // A temporary naming another transaction inside is not removed either.
  Write(foreign_temp, *EncodeSelector(Selector{1, "blocked", std::string(32, 'e'), {}, {}}));
  EXPECT_FALSE(BeginContext(base::Context::Background(), spec_, std::nullopt, false));
  EXPECT_TRUE(fs::exists(foreign_temp));
  ::unlink(foreign_temp.c_str());
  // With every foreign object gone, recovery of the blocked selector succeeds.
  EXPECT_TRUE(BeginContext(base::Context::Background(), spec_, std::nullopt, false));
}

TEST_F(ProjectionTest, RecoveryClearsWhatAKillLeavesMidStep) {
  const Snapshot a = Local("a"), b = Local("b");
  ASSERT_TRUE(Publish(a));
  // A kill inside a step: the blocked selector's stage created root-owned and
  // partly written, and selector temporaries before their chown or half-written.
  const std::string t(32, '7');
  // The blocked selector names t, so the stage and the temporary built below count as t's own
  // leftovers.
  Write(root_ + "/CURRENT", *EncodeSelector(Selector{1, "blocked", t, {}, {}}));
  const std::string stage = root_ + "/generations/.stage-" + t + "-" + b.Generation;
  ::mkdir(stage.c_str(), 0755);
  // A stage file owned by user 0 with mode 0644 passes the leftover checks only because the
  // running user is that user. The same holds for the temporary below.
  Write(stage + "/auth.yaml", "mode: lo", 0644, 0);
  Write(root_ + "/.current-" + t + ".tmp", "{\"vers", 0644, 0);
  // An empty store-owned temporary of another transaction does not decode, so recovery removes it
  // as well.
  Write(root_ + "/.current-" + std::string(32, '8') + ".tmp", "", 0600, kOwner);

  auto tx = BeginContext(base::Context::Background(), spec_, std::nullopt, false);
  ASSERT_TRUE(tx) << tx.error().Message();
  EXPECT_FALSE(fs::exists(stage));
  // Recovery leaves only the selector and the generations directory.
  EXPECT_EQ(Names(root_), (std::set<std::string>{"CURRENT", "generations"}));
  ASSERT_TRUE((*tx)->Commit(b));
  ASSERT_TRUE((*tx)->Close());
  EXPECT_EQ(Inspect(spec_)->Projected, b);

  // A kill during the first transaction, after generations was made and before
  // any selector existed, does not block the root for good.
  fs::remove_all(root_ + "/generations");
  ::unlink((root_ + "/CURRENT").c_str());
  ::mkdir((root_ + "/generations").c_str(), 0700);
  Write(root_ + "/.current-" + t + ".tmp", "", 0600, 0);
  // Inspect fails on this root, so Publish begins without require_before and the transaction
  // recovers it.
  ASSERT_TRUE(Publish(a));
  EXPECT_EQ(Inspect(spec_)->Projected, a);
}

// Kills a transaction after every durable step in turn; the next publication
// must recover, and nothing published may be lost or half-written.
TEST_F(ProjectionTest, KillAfterEveryDurableStepRecovers) {
  const Snapshot a = Local("a"), b = Local("b"), c = Local("c"), d = Local("d");
  // A commit of d, or a transaction that gives up and restores c.
  auto commit = [&](TransactionOptions options) { return Publish(d, std::move(options)).has_value(); };
  auto restore = [&](TransactionOptions options) {
    auto tx = BeginContext(base::Context::Background(), spec_, c, true, std::move(options));
    // Begins against c and gives up by restoring c, so the projection must end at c.
    return tx && (*tx)->RestoreIfUnchanged(c) && (*tx)->Close();
  };
  // The hook counts durable steps and exits with 100 at step kill_at. With kill_at 0 no step
  // matches, so a full run returns its step count, capped at 97, or 98 when the body fails. These
  // three results never overlap.
  auto run_killed = [&](const std::function<bool(TransactionOptions)>& body, int kill_at) {
    return InChild([&] {
      int steps = 0;
      TransactionOptions options;
      options.after_durable_step = [&](std::string_view) {
        if (++steps == kill_at) ::_exit(100);
      };
      return body(options) ? std::min(steps, 97) : 98;
    });
  };
  struct Scenario {
    const char* name;
    bool from_empty;
    std::function<bool(TransactionOptions)> body;
  } scenarios[] = {{"first commit", true, commit}, {"commit", false, commit}, {"restore", false, restore}};
  for (const Scenario& scenario : scenarios) {
    // Empties the root and, unless the scenario starts empty, publishes a, b and c, so c is
    // current.
    auto reset = [&] {
      for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
      if (!scenario.from_empty) {
        for (const Snapshot* s : {&a, &b, &c}) ASSERT_TRUE(Publish(*s));
      }
    };
    reset();
    // A complete run counts the durable steps. The bounds ensure the hook fired and the count was
    // not capped.
    const int total = run_killed(scenario.body, 0);
    ASSERT_GT(total, 2) << scenario.name;
    ASSERT_LT(total, 97) << scenario.name;
    for (int k = 1; k <= total; ++k) {
      reset();
      // Each run must die through the hook at exactly step k, not finish or fail first.
      ASSERT_EQ(run_killed(scenario.body, k), 100) << scenario.name << " step " << k;
      // A reader sees the old or the new generation, a blocked projection, or
      // (with leftovers not yet recovered) an integrity failure; never a mix.
      if (auto seen = Inspect(spec_)) {
        EXPECT_TRUE(seen->Projected == c || seen->Projected == d) << scenario.name << " step " << k;
      }
      // Whatever step k left behind, the next Publish must recover it and commit d in full.
      auto status = Publish(d);
      ASSERT_TRUE(status) << scenario.name << " step " << k << ": " << status.error().Message();
      EXPECT_EQ(status->Projected, d);
      EXPECT_EQ(Read(Gen(d) + "/auth.yaml"), d.Auth);
      EXPECT_EQ(Read(Gen(d) + "/users.yaml"), d.Users);
      // No stage or temporary of the killed child survives the recovery.
      EXPECT_EQ(Names(root_), (std::set<std::string>{"CURRENT", "generations"}));
      ASSERT_TRUE(Inspect(spec_)) << scenario.name << " step " << k;
    }
  }
}

TEST_F(ProjectionTest, SecondWriterWaitsForTheLock) {
  ASSERT_TRUE(Publish(Local("a")));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    // The holder takes the lock and signals through the pipe. It sleeps 300 ms, commits b and
    // exits without Close, so the lock is released only when its process ends.
    auto tx = BeginContext(base::Context::Background(), spec_, std::nullopt, false);
    char ok = tx ? '1' : '0';
    (void)::write(ready[1], &ok, 1);
    ::usleep(300000);
    if (tx) (void)(*tx)->Commit(Local("b"));
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  // While held, a waiter whose context ends gives up with the context's error.
  auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(50));
  // The 50 ms deadline expires while the holder still sleeps, so the wait ends with the context's
  // deadline error.
  auto refused = BeginContext(ctx, spec_, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::ErrDeadlineExceeded()));
  // A patient one runs after the holder, against its result.
  auto tx = BeginContext(base::Context::Background(), spec_, std::nullopt, false);
  ASSERT_TRUE(tx);
  // This begin gets the lock only after the holder exits. The holder committed b, so the prior
  // status is ready at b.
  ASSERT_TRUE((*tx)->Prior().has_value());
  EXPECT_EQ((*tx)->Prior()->Projected, Local("b"));
  int status = 0;
  ::waitpid(holder, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace krv::authprojection
