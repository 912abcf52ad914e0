/*
 * Exercises the authentication store against a real private directory that SetUp fills with a
 * local-mode auth.yaml and a users.yaml holding one enabled administrator, both built from the
 * testing records. Load, ConfigRevision and LoadSnapshotBytes are checked for the documents they
 * accept and the files they refuse. MutateUsers is checked for its own refusals, its revision
 * bumps and its behaviour when several processes write. The multi-process tests fork writers and
 * use the after_step callback of MutateOptions to pause or kill a child at a named step, then
 * inspect users.yaml from the parent.
 */
#include "authconfig/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <thread>

#include "authconfig/errors.h"
#include "authconfig/testing.h"
#include "safeio/test_support.h"

namespace krv::authconfig {
namespace {

using safeio::testing::Exists;
using safeio::testing::ReadFile;
using safeio::testing::RunInChild;
using safeio::testing::TempDir;
using safeio::testing::WriteFile;
using testing::AdminRegistry;
using testing::LocalConfigRecord;
using testing::OIDCConfigRecord;

class StoreTest : public ::testing::Test {
 protected:
  // The directory is created with mode 0700; UnsafeFilesAreRefused shows that Load refuses it once
  // it becomes 0750.
  void SetUp() override {
    dir_ = tmp_ / "auth";
    ::mkdir(dir_.c_str(), 0700);
    WriteFile(dir_ + "/auth.yaml", EncodeConfig(LocalConfigRecord()).value());
    WriteFile(dir_ + "/users.yaml", EncodeRegistry(AdminRegistry()).value());
  }
  // Returns the raw bytes of users.yaml, so tests can prove byte for byte that a refused or killed
  // write changed nothing.
  std::string Users() { return ReadFile(dir_ + "/users.yaml"); }

  // Adds a user named name as a plain user.
  base::Status AddUser(const std::string& name, const MutateOptions& options = {}) {
    return MutateUsers(
        dir_,
        [&](Registry& r) -> base::Status {
          // The user's ID comes from this generator, so each call gets a fresh UUID;
          // options.random only feeds the temporary file's name.
          base::SystemRandom random;
          auto user = NewUser(name, "", testing::kTestHash, {"user"}, random);
          if (!user) return base::Fail(user.error());
          r.Users.push_back(*user);
          return {};
        },
        options);
  }

  TempDir tmp_;
  std::string dir_;
};

// The OIDC half deletes users.yaml first, so a successful Load with no registry shows that OIDC
// mode neither reads nor needs that file.
TEST_F(StoreTest, LoadsBothModes) {
  auto loaded = Load(dir_);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Configuration, LocalConfigRecord());
  ASSERT_TRUE(loaded->Users);
  EXPECT_EQ(*loaded->Users, AdminRegistry());

  ::unlink((dir_ + "/users.yaml").c_str());
  WriteFile(dir_ + "/auth.yaml", EncodeConfig(OIDCConfigRecord()).value());
  loaded = Load(dir_);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Configuration, OIDCConfigRecord());
  EXPECT_FALSE(loaded->Users);
}

TEST_F(StoreTest, ConfigDocumentForm) {
  // The expected text fixes key order, four-space indentation and a final blank line. The OIDC
  // record has an empty Local, so its encoding has no "local:" key.
  EXPECT_EQ(EncodeConfig(LocalConfigRecord()).value(),
            "version: 1\nmode: local\npublicUrl: https://korvane.example\nsession:\n"
            "    regularTtlSeconds: 43200\n    regularIdleSeconds: 7200\n"
            "    rememberTtlSeconds: 2592000\n    rememberIdleSeconds: 604800\n"
            "    oidcTtlSeconds: 28800\nlocal:\n    usersFile: users.yaml\n\n");
  const std::string oidc = EncodeConfig(OIDCConfigRecord()).value();
  EXPECT_NE(oidc.find("authorization:\n    groupRoles:\n        korvane-admins:\n"
                      "            - admin\n        korvane-users:\n            - user\n"),
            std::string::npos)
      << oidc;
  EXPECT_EQ(oidc.find("local:"), std::string::npos);
}

// Found by fuzzing: a text that is not valid UTF-8 cannot be written as YAML.
TEST_F(StoreTest, InvalidUTF8IsNeverEncoded) {
  // The lone high byte in 243 and in 248 is not valid UTF-8 and must be refused. The two-byte pair
  // and tab in 250 are valid text that needs quoting, and it must decode back to the same record.
  Config c = LocalConfigRecord();
  c.PublicURL = "https://k.example/\xe7";
  auto encoded = EncodeConfig(c);
  ASSERT_FALSE(encoded);
  EXPECT_TRUE(encoded.error().Is(ErrConfigInvalid()));
  Registry r = AdminRegistry();
  r.Users[0].DisplayName = "\xc3";
  EXPECT_FALSE(EncodeRegistry(r));
  c.PublicURL = "https://k.example/\xc3\xa7\t";
  auto quoted = EncodeConfig(c);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(DecodeConfig(*quoted).value(), c);
}

// A negative version is invalid, but what decodes must encode to the same
// record (it was once written as an unsigned number).
TEST_F(StoreTest, NegativeVersionsRoundTrip) {
  // DecodeConfig accepts a version of -51 and an unknown mode that ValidConfig would refuse, so
  // this round trip tests encoding only. Registry.Version is treated the same way.
  auto config = DecodeConfig("version: -51\nmode: oidcf-1li");
  ASSERT_TRUE(config);
  auto encoded = EncodeConfig(*config);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(DecodeConfig(*encoded).value(), *config);
  Registry r = AdminRegistry();
  r.Version = -3;
  auto users = EncodeRegistry(r);
  ASSERT_TRUE(users);
  EXPECT_EQ(DecodeRegistry(*users).value(), r);
}

TEST_F(StoreTest, RefusedDocuments) {
  const std::string good = EncodeConfig(LocalConfigRecord()).value();
  // Each text fails for one reason: an unknown key, version 2 (substr(10) drops exactly "version:
  // 1"), an unknown mode, a second YAML document, a usersFile other than users.yaml, and an empty
  // file.
  const std::vector<std::string> invalid = {
      good + "extra: 1\n",
      "version: 2" + good.substr(10),
      "version: 1\nmode: saml\n",
      good + "---\nversion: 1\n",
      "version: 1\nmode: local\nlocal:\n    usersFile: other.yaml\n",
      "",
  };
  // other.yaml holds a valid registry, so the fifth text is refused because of the usersFile rule,
  // not because a file is missing.
  WriteFile(dir_ + "/other.yaml", EncodeRegistry(AdminRegistry()).value());
  for (const std::string& text : invalid) {
    WriteFile(dir_ + "/auth.yaml", text);
    auto loaded = Load(dir_);
    ASSERT_FALSE(loaded) << text;
    EXPECT_TRUE(loaded.error().Is(ErrConfigInvalid())) << text;
  }
}

// Each unsafe state is undone before the next one is set up, so every failure has one cause:
// auth.yaml as a symlink, mode 0640, a second hard link (made outside dir_), and finally a
// group-accessible directory.
TEST_F(StoreTest, UnsafeFilesAreRefused) {
  const std::string auth = dir_ + "/auth.yaml";
  const std::string real = dir_ + "/real.yaml";
  ::rename(auth.c_str(), real.c_str());
  ASSERT_EQ(::symlink(real.c_str(), auth.c_str()), 0);
  EXPECT_UNSAFE(Load(dir_));
  ::unlink(auth.c_str());
  ::rename(real.c_str(), auth.c_str());
  ::chmod(auth.c_str(), 0640);
  EXPECT_UNSAFE(Load(dir_));
  ::chmod(auth.c_str(), 0600);
  ASSERT_EQ(::link(auth.c_str(), (tmp_ / "second-link").c_str()), 0);
  EXPECT_UNSAFE(Load(dir_));
  ::unlink((tmp_ / "second-link").c_str());
  // Proves the restored file loads again, so the refusal at 306 comes from the directory mode
  // alone.
  ASSERT_TRUE(Load(dir_));
  ::chmod(dir_.c_str(), 0750);
  EXPECT_UNSAFE(Load(dir_));
}

// A revision is "sha256:" plus 64 hex digits, 71 characters in all. The same bytes give the same
// value, adding a user changes it, and asking for oidc mode hashes auth.yaml alone, which differs
// from the local value that also covers users.yaml.
TEST_F(StoreTest, RevisionCoversBothDocuments) {
  auto first = ConfigRevision(dir_, "local");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->rfind("sha256:", 0), 0u);
  EXPECT_EQ(first->size(), 7u + 64u);
  EXPECT_EQ(*ConfigRevision(dir_, "local"), *first);
  ASSERT_TRUE(AddUser("carol"));
  auto second = ConfigRevision(dir_, "local");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_NE(*ConfigRevision(dir_, "oidc"), *second);

  auto bytes = LoadSnapshotBytes(dir_);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->Mode, "local");
  EXPECT_EQ(bytes->Auth, ReadFile(dir_ + "/auth.yaml"));
  EXPECT_EQ(bytes->Users, Users());
}

TEST_F(StoreTest, MutationsAreCheckedBeforeWriting) {
  // The refused mutations run first, and the comparison at 342 proves that none of them touched
  // users.yaml.
  const std::string before = Users();
  // A mutation's own failure is passed on unchanged.
  base::Status own = MutateUsers(dir_, [](Registry&) -> base::Status { return base::Fail("nope"); });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Message(), "nope");
  // Removing the last administrator is refused.
  base::Status last = MutateUsers(dir_, [](Registry& r) -> base::Status {
    r.Users[0].Enabled = false;
    return {};
  });
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().Is(ErrConfigInvalid()));
  EXPECT_FALSE(MutateUsers(dir_, nullptr));
  EXPECT_EQ(Users(), before);
  // A security change gets the next revision.
  ASSERT_TRUE(MutateUsers(dir_, [](Registry& r) -> base::Status {
    // The new hash has the shape of kTestHash but different content, so it counts as a security
    // change. The mutation leaves AuthRevision at 1 and MutateUsers raises it to 2.
    r.Users[0].PasswordHash = "$argon2id$v=19$m=65536,t=3,p=1$" + std::string(21, 'C') + "A$" +
                              std::string(42, 'C') + "A";
    return {};
  }));
  EXPECT_EQ(Load(dir_)->Users->Users[0].AuthRevision, 2u);
  // OIDC mode refuses.
  WriteFile(dir_ + "/auth.yaml", EncodeConfig(OIDCConfigRecord()).value());
  base::Status oidc = AddUser("carol");
  ASSERT_FALSE(oidc);
  EXPECT_TRUE(oidc.error().Is(ErrConfigInvalid()));
}

// A second process waits for the lock and then applies its change on top of
// the first one's result.
TEST_F(StoreTest, SecondWriterWaitsForTheLock) {
  // The child writes one byte on the pipe at "loaded", while it holds the lock, and then sleeps
  // 300 ms. The parent's AddUser therefore has to wait, and the test checks at least 200 ms,
  // leaving some slack. Finding "first" before "second" shows that the second writer loaded the
  // registry only after the first had written.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    base::Status s = AddUser("first", MutateOptions{nullptr, [&](std::string_view step) {
                                                      if (step == "loaded") {
                                                        (void)!::write(ready[1], "x", 1);
                                                        ::usleep(300 * 1000);
                                                      }
                                                    }});
    ::_exit(s ? 0 : 1);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(AddUser("second"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto loaded = Load(dir_);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->Users->Users.size(), 3u);
  EXPECT_EQ(loaded->Users->Users[1].Username, "first");
  EXPECT_EQ(loaded->Users->Users[2].Username, "second");
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(StoreTest, LockWaitEndsWithTheContext) {
  // This first call only creates the lock file; its lock is released when the temporary result is
  // destroyed at the end of the statement.
  ASSERT_TRUE(AcquireLock(base::Context::Background(), dir_));  // creates the file
  // A separate open of the file takes LOCK_EX, so the lock is held on a file description that
  // AcquireLock does not own.
  base::UniqueFd held(::open((dir_ + "/.auth.lock").c_str(), O_RDONLY));
  ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
  // flock locks belong to the open file description, so a child process
  // contends exactly like another krv would.
  EXPECT_EQ(RunInChild([&] {
              // With the lock held, a 50 ms deadline must end the polling with ErrConfigInvalid.
              base::Context ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(50));
              auto lock = AcquireLock(ctx, dir_);
              return !lock && lock.error().Is(ErrConfigInvalid()) ? 0 : 1;
            }),
            0);
  // An already cancelled context must fail even though no one waits for it to expire.
  base::Context done = base::Context::Background().WithCancel();
  done.Cancel();
  EXPECT_FALSE(AcquireLock(done, dir_));
  // A lock file that is not private is refused.
  held.Reset();
  ::chmod((dir_ + "/.auth.lock").c_str(), 0644);
  EXPECT_UNSAFE(AcquireLock(base::Context::Background(), dir_));
}

// A writer killed at any step leaves users.yaml either as it was or fully
// replaced, and the next writer is not blocked by the dead one's lock.
TEST_F(StoreTest, KilledWriterLosesNothing) {
  // Each round kills a child at one step. Only a kill after "written" leaves users.yaml changed
  // and holding the new user. The parent's AddUser succeeding afterwards shows that the dead
  // writer's lock does not block the next one.
  for (const char* kill_at : {"locked", "loaded", "mutated", "written"}) {
    const std::string before = Users();
    pid_t child = ::fork();
    if (child == 0) {
      (void)AddUser(std::string("user-") + kill_at, MutateOptions{nullptr, [&](std::string_view step) {
                                                                     if (step == kill_at) ::raise(SIGKILL);
                                                                   }});
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << kill_at;
    auto loaded = Load(dir_);
    ASSERT_TRUE(loaded) << kill_at;
    const bool written = std::string(kill_at) == "written";
    EXPECT_EQ(Users() != before, written) << kill_at;
    EXPECT_EQ(FindByUsername(*loaded->Users, std::string("user-") + kill_at) != nullptr, written);
    ASSERT_TRUE(AddUser(std::string("after-") + kill_at)) << kill_at;
  }
  // Six users: the admin, "user-written", and the four "after-" users.
  EXPECT_EQ(Load(dir_)->Users->Users.size(), 6u);
}

}  // namespace
}  // namespace krv::authconfig
