/*
 * Tests the runner helpers and ExecRunner against a fake docker binary that follows a JSON script
 * written by the fixture, and tests InstallationRunner over an in-process recording runner. The
 * fake takes its script, log and state paths from the environment the fixture passes it. Tests
 * read its log, one JSON object per line with argv and stdin, and the pid and marker files it
 * leaves in the state directory, to see what it ran and to time cancellations. The pure argument
 * functions are checked with case tables. Process tests assert time bounds, reaping and descriptor
 * counts, so that a leaked child, grandchild or descriptor fails a test.
 */
#include "compose/runner.h"
#include "config/installation.h"
#include "config/testing/fixture.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "compose/exec_runner.h"
#include "compose/installation_runner.h"

namespace krv::compose {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// KRV_BINARY_DIR comes from the build and points at the built fake.
constexpr const char* kFakeDocker = KRV_BINARY_DIR "/fakedocker/bin/docker";

// The bytes the fake docker streams: byte i is 'a' + i % 26.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // Example: Pattern(28) is the alphabet followed by "ab", so a capture cut at n bytes can be
  // compared exactly with Pattern(n).
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

milliseconds Since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

// 'R', 'S', 'Z', ... for a live or zombie process; 0 when no such process exists.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The command name in parentheses may itself contain ") ", so the state letter is taken after
  // the last occurrence. A missing stat file returns 0, meaning the process has been fully reaped.
  std::size_t close = stat.rfind(") ");
  return close == std::string::npos ? 0 : stat[close + 2];
}

int OpenDescriptorCount() {
  int count = 0;
  // The count includes the descriptor opendir holds, but that is the same on every call, so
  // before-and-after comparisons still hold.
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// Runs the real runner against the fake docker with a private script, log and
// state directory.
class FakeDockerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Orphaned descendants of the fake are re-parented to this process, so a
    // test can see (and reap) any grandchild the runner failed to stop.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so each test gets its own directory and no two fakes
    // share a log or state.
    char tmpl[] = "/tmp/krv-compose-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ + "/state");
    // An empty script is written at once, so the fake has a script file even in tests that never
    // set one.
    Script(json::object());
  }

  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> Env() const {
    // These four entries make up the fake's whole environment under Runner(), and the fixed PATH
    // gives its tools the system directories.
    return {"FAKE_DOCKER_SCRIPT=" + dir_ + "/script.json", "FAKE_DOCKER_LOG=" + dir_ + "/log",
            "FAKE_DOCKER_STATE=" + dir_ + "/state", "PATH=/usr/local/bin:/usr/bin:/bin"};
  }

  // No random source is passed, so this runner neither marks nor stops a compose exec.
  ExecRunner Runner() const { return ExecRunner(kFakeDocker, Env()); }

  void Script(const json& script) const { std::ofstream(dir_ + "/script.json") << script.dump(); }

  // A script with one rule for every call.
  void Always(const json& steps, int exit_code = 0) const {
    // The "default" rule applies to every call: its steps run in order, then the fake exits with
    // exit_code.
    Script({{"default", {{"steps", steps}, {"exit", exit_code}}}});
  }

  std::vector<json> Log() const {
    std::vector<json> lines;
    std::ifstream in(dir_ + "/log");
    // json::parse throws on a malformed line, which fails the test rather than hiding a broken
    // log.
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  std::vector<std::vector<std::string>> LoggedArgv() const {
    std::vector<std::vector<std::string>> calls;
    for (const json& line : Log()) calls.push_back(line["argv"].get<std::vector<std::string>>());
    return calls;
  }

  pid_t StatePid(const std::string& name) const {
    std::ifstream in(dir_ + "/state/" + name);
    // A missing state file leaves the pid at 0, which the tests reject with ASSERT_GT.
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

  bool StateExists(const std::string& name) const {
    return std::filesystem::exists(dir_ + "/state/" + name);
  }

  std::string dir_;
  base::SystemRandom random_;
};

// Cancels a context once the fake has created a state file (so the child is
// known to be set up), or after 20 s.
class CancelWhenReady {
 public:
  CancelWhenReady(base::Context ctx, std::string path)
      : thread_([this, ctx, path] {
          // Polls every 10 ms up to 2000 times, that is 20 s, and cancels even if the file never
          // appears, so a test cannot hang.
          for (int i = 0; i < 2000 && !std::filesystem::exists(path); ++i) {
            std::this_thread::sleep_for(milliseconds(10));
          }
          // The time is recorded just before the cancel, and the join in Join() makes it visible
          // to the test thread.
          cancelled_at_ = steady_clock::now();
          ctx.Cancel();
        }) {}
  ~CancelWhenReady() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Valid after Join().
  steady_clock::time_point cancelled_at() const { return cancelled_at_; }

 private:
  // Declared before thread_, so it is constructed before the thread that writes it starts.
  steady_clock::time_point cancelled_at_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Capture limits

TEST_F(FakeDockerTest, InvalidLimitsStartNothing) {
  // Each case breaks one limit: zero, one byte over the maximum, or negative, on either stream.
  const std::int64_t max = kMaxCaptureBytes;
  struct Case {
    std::int64_t out, err;
  } cases[] = {{0, 1}, {1, 0}, {max + 1, 1}, {1, max + 1}, {-1, 1}};
  ExecRunner runner = Runner();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.out) + "/" + std::to_string(c.err));
    std::vector<Outcome> outcomes = {
        RunBounded(runner, base::Context::Background(), {"ps"}, std::nullopt, c.out, c.err),
        RunBoundedStreaming(runner, base::Context::Background(), {"ps"}, std::nullopt, c.out, c.err,
                            nullptr),
        runner.RunBounded(base::Context::Background(), {"ps"}, std::nullopt, {c.out, c.err})};
    // All three entry points reject the limits the same way, with the same object and text.
    for (const Outcome& o : outcomes) {
      ASSERT_FALSE(o.ok());
      EXPECT_TRUE(o.error->Is(ErrCaptureLimitsInvalid()));
      EXPECT_EQ(o.error->Message(), "Docker command capture limits are invalid");
    }
  }
  // An empty log shows that no child was started for any case.
  EXPECT_TRUE(Log().empty());
}

TEST_F(FakeDockerTest, LargestLimitsAccepted) {
  Always({{{"stdout", "ok\n"}}});
  ExecRunner runner = Runner();
  // Limits exactly at kMaxCaptureBytes are accepted, so the upper bound is inclusive.
  Outcome o = RunBounded(runner, base::Context::Background(), {"ps"}, std::nullopt,
                         kMaxCaptureBytes, kMaxCaptureBytes);
  ASSERT_TRUE(o.ok()) << o.error->Message();
  EXPECT_EQ(o.result.Stdout, "ok\n");
  EXPECT_EQ(Log().size(), 1u);
}

TEST_F(FakeDockerTest, RunStopsChildBeyondFourMiB) {
  // Run has no caller limit, and its cut at 4194304 bytes (4 × 1024 × 1024) shows a 4 MiB default;
  // the 5 MiB stream overflows it while the fake would still sleep for 30 s.
  Always({{{"record_pid", "child"}}, {{"stream_stdout", 5 * 1024 * 1024}}, {{"sleep", 30}}});
  ExecRunner runner = Runner();
  auto start = steady_clock::now();
  Outcome o = runner.Run(base::Context::Background(), {"compose", "logs"}, std::nullopt);
  EXPECT_LT(Since(start), milliseconds(5000));
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(o.error->Is(ErrOutputLimitExceeded()));
  EXPECT_EQ(o.error->Message(), "Docker command output limit exceeded");
  ASSERT_EQ(o.result.Stdout.size(), 4194304u);
  EXPECT_TRUE(o.result.Stdout == Pattern(4194304));
  // The recorded pid no longer exists at all, so the child was killed and reaped rather than left
  // running or as a zombie.
  EXPECT_EQ(ProcessState(StatePid("child")), 0);
}

TEST_F(FakeDockerTest, BoundedCaptureCutsEachStreamAtItsLimit) {
  struct Case {
    const char* name;
    json steps;
    std::int64_t out_limit, err_limit;
    std::string want_out, want_err;
    bool exceeded;
  } cases[] = {
      {"stderr over",
       {{{"stdout", "out"}}, {{"stream_stderr", 100}}},
       1024,
       10,
       "out",
       Pattern(10),
       true},
      {"stdout over",
       {{{"stderr", "err"}}, {{"stream_stdout", 100}}},
       26,
       1024,
       Pattern(26),
       "err",
       true},
      {"exactly full",
       {{{"stream_stdout", 64}}, {{"stream_stderr", 32}}},
       64,
       32,
       Pattern(64),
       Pattern(32),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Always(c.steps);
    ExecRunner runner = Runner();
    Outcome o = runner.RunBounded(base::Context::Background(), {"logs"}, std::nullopt,
                                  {c.out_limit, c.err_limit});
    EXPECT_EQ(o.result.Stdout, c.want_out);
    EXPECT_EQ(o.result.Stderr, c.want_err);
    // The comparison with c.exceeded checks both directions: an overflow must report the limit
    // error, and output that fits must not.
    EXPECT_EQ(!o.ok() && o.error->Is(ErrOutputLimitExceeded()), c.exceeded);
    if (!c.exceeded) {
      EXPECT_TRUE(o.ok());
    }
  }
}

// ---------------------------------------------------------------------------
// Exit status, missing binary, environment

TEST_F(FakeDockerTest, ExitStatusIsReportedWithOutput) {
  ExecRunner runner = Runner();

  // The fake prints on both streams, then exits 3; the output is kept next to the "exit status 3"
  // error and its payload.
  Always({{{"stdout", "partial"}}, {{"stderr", "boom"}}}, 3);
  Outcome failed = runner.Run(base::Context::Background(), {"compose", "stop"}, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.result.ExitCode, 3);
  EXPECT_EQ(failed.result.Stdout, "partial");
  EXPECT_EQ(failed.result.Stderr, "boom");
  EXPECT_EQ(failed.error->Message(), "exit status 3");
  ASSERT_NE(failed.error->As<ExitStatusPayload>(), nullptr);
  EXPECT_EQ(failed.error->As<ExitStatusPayload>()->code, 3);
  // A plain non-zero exit matches none of the fixed conditions.
  for (const base::Error* sentinel : {&ErrOutputLimitExceeded(), &ErrProcessNotReaped(),
                                      &ErrOneShotCleanupFailed(), &ErrExecutableNotFound()}) {
    EXPECT_FALSE(failed.error->Is(*sentinel));
  }

  // A child ending by SIGKILL reports exit code -1, the message "signal: killed" and the signal in
  // the payload.
  Always({{{"kill_self", SIGKILL}}});
  Outcome killed = runner.Run(base::Context::Background(), {"ps"}, std::nullopt);
  ASSERT_FALSE(killed.ok());
  EXPECT_EQ(killed.result.ExitCode, -1);
  EXPECT_EQ(killed.error->Message(), "signal: killed");
  ASSERT_NE(killed.error->As<ExitStatusPayload>(), nullptr);
  EXPECT_EQ(killed.error->As<ExitStatusPayload>()->signal, SIGKILL);

  Always({{{"stdout", "fine"}}});
  Outcome ok = runner.Run(base::Context::Background(), {"ps"}, std::nullopt);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.result.ExitCode, 0);
  EXPECT_EQ(ok.result.Stdout, "fine");
}

TEST_F(FakeDockerTest, MissingBinaryGives127) {
  // An absolute path that does not exist and a bare name not found on PATH both give 127 and
  // ErrExecutableNotFound, with the binary named in the message.
  for (const char* binary : {"/nonexistent/dir/docker", "krv-test-no-such-docker"}) {
    SCOPED_TRACE(binary);
    ExecRunner runner(binary, Env());
    Outcome o = runner.Run(base::Context::Background(), {"ps"}, std::nullopt);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.result.ExitCode, 127);
    EXPECT_TRUE(o.error->Is(ErrExecutableNotFound()));
    EXPECT_THAT(o.error->Message(), HasSubstr(binary));
    EXPECT_TRUE(o.result.Stdout.empty());
  }
}

// Restores a process environment variable on scope exit.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The previous value is saved so the destructor can restore it, or unset the variable when
    // there was none. name_ keeps the pointer it is given, so callers pass string literals.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(FakeDockerTest, DockerFoundThroughPathInheritsEnvironment) {
  // print_env prints each variable's value on its own line, or "<unset>" when the child lacks it.
  Always({{{"print_env", "KRV_COMPOSE_TEST_MARK"}}, {{"print_env", "FAKE_DOCKER_LOG"}}});
  const char* path = std::getenv("PATH");
  // The fake's bin directory goes first on PATH, so a runner that looks up "docker" by name finds
  // the fake.
  ScopedEnv new_path("PATH",
                     std::string(KRV_BINARY_DIR "/fakedocker/bin:") + (path ? path : "/usr/bin"));
  ScopedEnv mark("KRV_COMPOSE_TEST_MARK", "inherited");
  ScopedEnv script("FAKE_DOCKER_SCRIPT", dir_ + "/script.json");
  ScopedEnv log("FAKE_DOCKER_LOG", dir_ + "/log");

  // This runner inherits the test process's environment, so both the mark and FAKE_DOCKER_LOG
  // reach the child.
  Outcome inherited = NewRunner(random_)->Run(base::Context::Background(), {"ps"}, std::nullopt);
  ASSERT_TRUE(inherited.ok()) << inherited.error->Message();
  EXPECT_EQ(inherited.result.Stdout, "inherited\n" + dir_ + "/log\n");

  // An explicit list is the child's whole environment; the binary is still
  // found through this process's PATH.
  auto explicit_env =
      NewRunnerWithEnvironment({"FAKE_DOCKER_SCRIPT=" + dir_ + "/script.json", "OTHER=1"});
  Outcome exact = explicit_env->Run(base::Context::Background(), {"ps"}, std::nullopt);
  ASSERT_TRUE(exact.ok()) << exact.error->Message();
  // Only the two listed entries reach the child; FAKE_DOCKER_SCRIPT still lets the fake find its
  // script.
  EXPECT_EQ(exact.result.Stdout, "<unset>\n<unset>\n");
}

// Compose prefers the caller's environment over --env-file: a Compose child
// gets neither Compose's own settings nor the variables the file assigns.
TEST_F(FakeDockerTest, ComposeChildSeesTheEnvironmentFileNotTheCallersCopy) {
  Always({{{"print_env", "KRV_LLM_URL"}},
          {{"print_env", "COMPOSE_PROFILES"}},
          {{"print_env", "KRV_COMPOSE_TEST_MARK"}}});
  const std::string env_file = dir_ + "/installation.env";
  // The file holds a comment line, an assignment of KRV_LLM_URL and an "export" line, all of which
  // the dotenv parser must accept for the file's keys to be found.
  std::ofstream(env_file) << "# settings\nKRV_LLM_URL=https://file.example\nexport OTHER='x'\n";
  const char* path = std::getenv("PATH");
  ScopedEnv new_path("PATH",
                     std::string(KRV_BINARY_DIR "/fakedocker/bin:") + (path ? path : "/usr/bin"));
  ScopedEnv script("FAKE_DOCKER_SCRIPT", dir_ + "/script.json");
  ScopedEnv url("KRV_LLM_URL", "https://shell.example");
  ScopedEnv profiles("COMPOSE_PROFILES", "catalog");
  ScopedEnv mark("KRV_COMPOSE_TEST_MARK", "kept");

  // Both spellings of the option, separate value and "=value", must name the file.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"compose", "--env-file", env_file, "ps"},
        std::vector<std::string>{"compose", "--env-file=" + env_file, "ps"}}) {
    Outcome compose = NewRunner(random_)->Run(base::Context::Background(), args, std::nullopt);
    ASSERT_TRUE(compose.ok()) << compose.error->Message();
    // KRV_LLM_URL is removed because the file assigns it, COMPOSE_PROFILES because of its prefix,
    // and the mark is kept. The fake does not read the file, so removed variables print "<unset>".
    EXPECT_EQ(compose.result.Stdout, "<unset>\n<unset>\nkept\n") << args[1];
  }
  // Plain docker calls inherit everything.
  Outcome plain = NewRunner(random_)->Run(base::Context::Background(), {"ps"}, std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.result.Stdout, "https://shell.example\ncatalog\nkept\n");
  // An unreadable environment file takes away only Compose's settings.
  Outcome missing = NewRunner(random_)->Run(base::Context::Background(),
                                     {"compose", "--env-file", dir_ + "/none.env", "ps"}, std::nullopt);
  ASSERT_TRUE(missing.ok());
  // The file cannot be read, so KRV_LLM_URL stays and only the COMPOSE_* variable is removed.
  EXPECT_EQ(missing.result.Stdout, "https://shell.example\n<unset>\nkept\n");
}

// ---------------------------------------------------------------------------
// Standard input and the observer

TEST_F(FakeDockerTest, StdinIsDelivered) {
  Always({{{"read_stdin", true}}, {{"stdout", "done"}}});
  ExecRunner runner = Runner();
  // Larger than a pipe's buffer: written while the output is being read.
  std::string input = Pattern(3 * 1024 * 1024 + 7);
  // 3 MiB plus 7 bytes of input; the fake reads it all before printing "done".
  Outcome o = runner.Run(base::Context::Background(), {"exec", "-T", "core"}, input);
  ASSERT_TRUE(o.ok()) << o.error->Message();
  EXPECT_EQ(o.result.Stdout, "done");
  ASSERT_EQ(Log().size(), 1u);
  // The fake logs the exact bytes it read, so any loss or reordering fails this comparison.
  EXPECT_TRUE(Log()[0]["stdin"].get<std::string>() == input);

  Outcome none = runner.Run(base::Context::Background(), {"ps"}, std::nullopt);
  ASSERT_TRUE(none.ok());
  // nullopt is delivered as an empty standard input, not an open one the child would wait on.
  EXPECT_EQ(Log().back()["stdin"], "");
}

TEST_F(FakeDockerTest, UnreadStdinDoesNotHang) {
  Always({{{"stdout", "ignored input"}}}, 0);
  ExecRunner runner = Runner();
  // The fake never reads these 8 MiB, so the call must finish rather than block writing into a
  // pipe nobody drains.
  Outcome o = runner.Run(base::Context::Background(), {"ps"}, Pattern(8 * 1024 * 1024));
  ASSERT_TRUE(o.ok()) << o.error->Message();
  EXPECT_EQ(o.result.Stdout, "ignored input");
}

TEST_F(FakeDockerTest, ObserverSeesStderrWhileChildRuns) {
  // The first stderr chunk comes before a 0.8 s sleep, so it can only be seen early if it is
  // streamed while the child runs.
  Always({{{"stdout", "not for the observer"}},
          {{"stderr", "device code ABC\n"}},
          {{"sleep", 0.8}},
          {{"stderr", "done\n"}}});
  ExecRunner runner = Runner();
  std::mutex mu;
  std::string seen;
  std::optional<steady_clock::time_point> first_chunk;
  Observer observer = [&](std::string_view chunk) {
    // The lock keeps seen and first_chunk consistent if the runner calls the observer from a
    // thread other than the test's.
    std::lock_guard lock(mu);
    if (!first_chunk) first_chunk = steady_clock::now();
    seen.append(chunk);
  };
  Outcome o = RunBoundedStreaming(runner, base::Context::Background(), {"exec"}, std::nullopt, 1024,
                                  1024, observer);
  auto returned = steady_clock::now();
  ASSERT_TRUE(o.ok()) << o.error->Message();
  EXPECT_EQ(seen, "device code ABC\ndone\n");
  // Stdout never reaches the observer, and the observer saw exactly what was captured on standard
  // error.
  EXPECT_EQ(o.result.Stderr, seen);
  ASSERT_TRUE(first_chunk.has_value());
  // The first chunk arrived at least 500 ms before the call returned, so it was delivered during
  // the sleep and not at the end.
  EXPECT_GE(returned - *first_chunk, milliseconds(500));
}

TEST_F(FakeDockerTest, ObserverGetsOnlyAcceptedBytes) {
  Always({{{"stream_stderr", 1000}}});
  ExecRunner runner = Runner();
  std::string seen;
  Outcome o = runner.RunBoundedStreaming(base::Context::Background(), {"exec"}, std::nullopt,
                                         {16, 100}, [&](std::string_view c) { seen.append(c); });
  EXPECT_TRUE(o.error->Is(ErrOutputLimitExceeded()));
  // The observer receives exactly the accepted first 100 bytes and nothing past the limit.
  EXPECT_EQ(seen, Pattern(100));
}

// ---------------------------------------------------------------------------
// Cancellation and termination

TEST_F(FakeDockerTest, ContextAlreadyDoneStartsNothing) {
  ExecRunner runner = Runner();
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  // Even a named one-shot run starts nothing, not even the container listing of its clean-up, once
  // the context is already done.
  Outcome o = runner.Run(ctx, {"compose", "run", "--rm", "--name", "x1", "svc"}, std::nullopt);
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(o.error->Is(base::ErrCanceled()));
  EXPECT_TRUE(Log().empty());
}

TEST_F(FakeDockerTest, CancellationStopsChild) {
  Always({{{"stdout", "so far"}}, {{"sleep", 30}}});
  ExecRunner runner = Runner();
  base::Context ctx = base::Context::Background().WithCancel();
  // The cancel comes 300 ms in, during the fake's 30 s sleep.
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(300));
    ctx.Cancel();
  });
  auto start = steady_clock::now();
  Outcome o = runner.Run(ctx, {"compose", "up"}, std::nullopt);
  canceller.join();
  // The call returns within 1.5 s, well before the sleep would end.
  EXPECT_LT(Since(start), milliseconds(1500));
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(o.error->Is(base::ErrCanceled()));
  EXPECT_EQ(o.error->Message(), "context canceled");
  // Output written before the cancellation is kept in the result.
  EXPECT_EQ(o.result.Stdout, "so far");
  EXPECT_EQ(o.result.ExitCode, -1);  // ended by SIGINT
}

TEST_F(FakeDockerTest, ChildIgnoringSigintIsKilledAfterHalfASecond) {
  // The fake ignores SIGINT and touches "ready" only after setting that up, so the cancel reaches
  // a child that is known to ignore it.
  Always({{{"ignore_sigint", true}}, {{"touch", "ready"}}, {{"sleep", 30}}});
  ExecRunner runner = Runner();
  base::Context ctx = base::Context::Background().WithCancel();
  CancelWhenReady canceller(ctx, dir_ + "/state/ready");
  Outcome o = runner.Run(ctx, {"up"}, std::nullopt);
  auto returned = steady_clock::now();
  canceller.Join();
  auto elapsed = returned - canceller.cancelled_at();
  // The child is given half a second after SIGINT before it is killed; the upper bound of 2 s
  // allows for scheduling.
  EXPECT_GE(elapsed, milliseconds(500));
  EXPECT_LT(elapsed, milliseconds(500 + 1500));
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(o.error->Is(base::ErrCanceled()));
  // The killed child was reaped, so the not-reaped condition is absent.
  EXPECT_FALSE(o.error->Is(ErrProcessNotReaped()));
  EXPECT_EQ(o.result.ExitCode, -1);
}

TEST_F(FakeDockerTest, ChildEndingSoonAfterSigintIsNotKilled) {
  // The SIGINT handler sleeps 0.15 s, touches "interrupted" and exits 42, within the half-second
  // grace.
  Always({{{"on_sigint", {{"sleep", 0.15}, {"exit", 42}, {"touch", "interrupted"}}}},
          {{"touch", "ready"}},
          {{"sleep", 30}}});
  ExecRunner runner = Runner();
  base::Context ctx = base::Context::Background().WithCancel();
  CancelWhenReady canceller(ctx, dir_ + "/state/ready");
  Outcome o = runner.Run(ctx, {"up"}, std::nullopt);
  auto returned = steady_clock::now();
  canceller.Join();
  ASSERT_TRUE(StateExists("interrupted"));
  // The call returned within the grace period, so no SIGKILL was needed.
  EXPECT_LT(returned - canceller.cancelled_at(), milliseconds(500));
  ASSERT_FALSE(o.ok());
  // The error is still the cancellation, even though the child exited on its own with code 42.
  EXPECT_TRUE(o.error->Is(base::ErrCanceled()));
  // Exited on its own: a SIGKILL would have made this -1.
  EXPECT_EQ(o.result.ExitCode, 42);
}

// Every way a call can end leaves no child, grandchild or descriptor behind.
TEST_F(FakeDockerTest, NothingLeftBehind) {
  struct Case {
    const char* name;
    json last_steps;
    int exit_code;
    bool cancel;  // cancelled once the fake touched "ready"
  } cases[] = {
      {"success", json::array(), 0, false},
      {"failure", json::array(), 5, false},
      {"signal", {{{"kill_self", SIGTERM}}}, 0, false},
      {"overflow", {{{"stream_stdout", 5 * 1024 * 1024}}, {{"sleep", 30}}}, 0, false},
      {"cancellation", {{{"touch", "ready"}}, {{"sleep", 30}}}, 0, true},
      {"cancellation ignoring SIGINT",
       {{{"ignore_sigint", true}}, {{"touch", "ready"}}, {{"sleep", 30}}},
       0,
       true},
  };
  ExecRunner runner = Runner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json steps = {{{"record_pid", "child"}}, {{"spawn_grandchild", "grandchild"}}};
    for (const json& step : c.last_steps) steps.push_back(step);
    Always(steps, c.exit_code);
    // Pid files from the previous case are removed, so StatePid cannot read a stale pid.
    std::filesystem::remove(dir_ + "/state/child");
    std::filesystem::remove(dir_ + "/state/grandchild");
    std::filesystem::remove(dir_ + "/state/ready");

    const int fds_before = OpenDescriptorCount();
    base::Context ctx = base::Context::Background().WithCancel();
    std::optional<CancelWhenReady> canceller;
    if (c.cancel) canceller.emplace(ctx, dir_ + "/state/ready");
    auto start = steady_clock::now();
    Outcome o = runner.Run(ctx, {"compose", "up"}, std::nullopt);
    // Resetting the optional joins the canceller thread before anything is measured.
    canceller.reset();
    EXPECT_LT(Since(start), milliseconds(5000));
    // The same descriptor count before and after shows the call closed every pipe it opened.
    EXPECT_EQ(OpenDescriptorCount(), fds_before);
    // Only the plain success case must succeed; the other cases end in an error of their own kind.
    if (c.exit_code == 0 && c.last_steps.empty()) {
      EXPECT_TRUE(o.ok());
    }

    const pid_t child = StatePid("child");
    const pid_t grandchild = StatePid("grandchild");
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    // The child is reaped: not even a zombie remains.
    EXPECT_EQ(ProcessState(child), 0);
    // The grandchild was sent SIGKILL (its delivery is asynchronous); as an
    // orphan it comes to this process to be reaped.
    char grand_state = ProcessState(grandchild);
    // Polls for up to 2 s, in 10 ms steps, for the grandchild to die or become a zombie.
    for (int i = 0; i < 200 && grand_state != 0 && grand_state != 'Z'; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
      grand_state = ProcessState(grandchild);
    }
    EXPECT_TRUE(grand_state == 0 || grand_state == 'Z') << grand_state;
    // The grandchild is reaped here, because the test process is its subreaper, so no zombie
    // carries over into the next case; WNOHANG covers a grandchild already gone.
    waitpid(grandchild, nullptr, WNOHANG);
  }
}

// ---------------------------------------------------------------------------
// Processes that a "compose exec" started in the container

TEST(ComposeExecMarking, FindsWaitingExecsAndBuildsTheirStop) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::optional<std::pair<std::size_t, std::size_t>> want;  // exec, service
  } cases[] = {
      {{"compose", "--project-name", "k", "-f", "a.yaml", "exec", "-T", "core", "node", "x"},
       std::pair<std::size_t, std::size_t>{5, 7}},
      {{"compose", "--env-file=e", "--profile", "p", "exec", "-u", "10001", "-e", "A=1", "-T",
        "frontend", "curl"},
       std::pair<std::size_t, std::size_t>{4, 10}},
      {{"compose", "exec", "core", "pi"}, std::pair<std::size_t, std::size_t>{1, 2}},
      {{"compose", "exec", "-d", "core", "sleep", "9"}, std::nullopt},  // detached
      {{"compose", "exec", "-T", "core"}, std::nullopt},                // no command
      {{"compose", "-p", "exec", "ps"}, std::nullopt},                  // "exec" is a value
      {{"compose", "run", "--rm", "core", "exec", "x"}, std::nullopt},
      {{"exec", "-T", "c", "sh"}, std::nullopt},  // plain docker
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::optional<ComposeExecWords> words = FindComposeExec(c.args);
    ASSERT_EQ(words.has_value(), c.want.has_value());
    if (!words) continue;
    EXPECT_EQ(words->exec, c.want->first);
    EXPECT_EQ(words->service, c.want->second);
  }

  const V exec = {"compose", "-p", "k", "exec", "-u", "1", "core", "node", "op.js", "pull"};
  const ComposeExecWords words = *FindComposeExec(exec);
  // The two marker words go right after "exec" at index 3, before the caller's "-u 1".
  EXPECT_EQ(MarkComposeExec(exec, words, "ab12"),
            (V{"compose", "-p", "k", "exec", "--env", "KRV_EXEC_ID=ab12", "-u", "1", "core", "node",
               "op.js", "pull"}));
  const V stop = StopComposeExec(exec, words, "ab12");
  // The nine prefix words, then "-c", the script, its $0 name and the marker make 13.
  ASSERT_EQ(stop.size(), 13u);
  // "-T" is added because the exec lacked it, the caller's "-u 1" is kept, and the marker's
  // "--env" does not appear, since the stop is built from the unmarked args.
  EXPECT_EQ(V(stop.begin(), stop.begin() + 9),
            (V{"compose", "-p", "k", "exec", "-u", "1", "-T", "core", "sh"}));
  EXPECT_EQ(stop[9], "-c");
  EXPECT_EQ(stop[12], "KRV_EXEC_ID=ab12");
}

// The script of the stop, run here on processes of this machine: it ends
// every process whose environment holds the marker, children included, even
// one that ignores SIGTERM, and nothing else.
TEST(ComposeExecMarking, StopScriptEndsExactlyTheMarkedProcesses) {
  const std::vector<std::string> stop =
      StopComposeExec({"compose", "exec", "-T", "core", "true"}, {1, 3}, "feed01");
  auto spawn = [](const char* marker, const char* script) {
    // Each spawned shell gets an environment holding only its marker and PATH; if execle fails,
    // the child exits 127.
    const std::string variable = std::string("KRV_EXEC_ID=") + marker;
    char* env[] = {const_cast<char*>(variable.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"),
                   nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execle("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr), env);
      ::_exit(127);
    }
    return pid;
  };
  // The sleep inherits the marker from its shell, so the script must end both parent and child.
  const pid_t marked = spawn("feed01", "sleep 60 & wait");
  // This process ignores SIGTERM, so only the SIGKILL sent after the script's two-second wait can
  // end it.
  const pid_t stubborn = spawn("feed01", "trap '' TERM; sleep 60; sleep 60");
  // A different id, feed02, must not match the fixed-string grep for "KRV_EXEC_ID=feed01".
  const pid_t other = spawn("feed02", "sleep 60");
  // The pause lets the three shells start and expose their environments under /proc before the
  // script searches them.
  std::this_thread::sleep_for(milliseconds(300));
  const auto start = steady_clock::now();
  const pid_t runner = ::fork();
  // "sh", "-c", the script, its name and the marker end the stop exec.
  const std::size_t c = stop.size() - 4;
  // The script runs with no marker in its own environment, like the stop exec, so it cannot match
  // itself; c is the index of "-c", and c + 1, c + 2 and c + 3 are the script, $0 and the marker.
  char* plain_env[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  if (runner == 0) {
    ::execle("/bin/sh", "sh", "-c", stop[c + 1].c_str(), stop[c + 2].c_str(), stop[c + 3].c_str(),
             static_cast<char*>(nullptr), plain_env);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  // The script exits 0 whether or not it found anything to end.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(Since(start), milliseconds(5000));
  for (pid_t pid : {marked, stubborn}) {
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Both marked shells ended by a signal, the stubborn one included.
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  // With WNOHANG, waitpid returns 0 for a child still running, so the unmarked shell is alive; it
  // is then killed and reaped here.
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "an unmarked process was ended";
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
}

// A cancelled or overflowing exec is followed by the stop with its marker; an
// exec that ends by itself, and every exec of a runner without a random
// source, are not.
TEST_F(FakeDockerTest, CancelledExecIsStoppedInTheContainer) {
  Script({{"rules",
           {{{"compose", {"exec", "-T", "core", "node"}},
             {"steps", {{{"touch", "ready"}}, {{"stream_stdout", 2048}}, {{"sleep", 30}}}}},
            {{"compose", {"exec", "-T", "core", "pi"}}, {"steps", {{{"stdout", "0.9.1\n"}}}}}}}});
  const std::vector<std::string> node = {"compose", "-p", "k", "exec", "-T", "core", "node", "op"};
  const std::vector<std::string> pi = {"compose", "-p", "k", "exec", "-T", "core", "pi", "-v"};
  // In the logged argv, "--env" sits at 4 right after "exec" at 3, so the marker is at 5.
  auto marker = [](const std::vector<std::string>& argv) { return argv.at(5); };
  // With a random source the runner marks each waiting compose exec and stops it when the call is
  // cancelled or overflows.
  ExecRunner runner(kFakeDocker, Env(), &random_);

  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "overflow");
    std::filesystem::remove(dir_ + "/log");
    std::filesystem::remove(dir_ + "/state/ready");
    base::Context ctx = base::Context::Background().WithCancel();
    std::optional<CancelWhenReady> canceller;
    if (cancel) canceller.emplace(ctx, dir_ + "/state/ready");
    // The cancelled case uses Run and cancels once "ready" exists; the overflow case meets 2048
    // streamed bytes with a 1024-byte limit.
    Outcome o = canceller ? runner.Run(ctx, node, std::nullopt)
                          : runner.RunBounded(ctx, node, std::nullopt, {1024, 1024});
    canceller.reset();
    ASSERT_FALSE(o.ok());
    EXPECT_TRUE(o.error->Is(cancel ? base::ErrCanceled() : ErrOutputLimitExceeded()));
    const auto calls = LoggedArgv();
    // Exactly two calls: the marked exec and its stop.
    ASSERT_EQ(calls.size(), 2u);
    // 24 lower-case hex digits, as from 12 random bytes.
    EXPECT_THAT(marker(calls[0]), ::testing::MatchesRegex("KRV_EXEC_ID=[0-9a-f]{24}"));
    EXPECT_EQ(calls[0][4], "--env");
    // The stop repeats the global options and exec, keeps the caller's "-T" without adding
    // another, and runs sh in the same service.
    EXPECT_EQ(std::vector<std::string>(calls[1].begin(), calls[1].begin() + 7),
              (std::vector<std::string>{"compose", "-p", "k", "exec", "-T", "core", "sh"}));
    // The stop's last word is the very marker the exec carried.
    EXPECT_EQ(calls[1].back(), marker(calls[0]));
  }

  std::filesystem::remove(dir_ + "/log");
  Outcome done = runner.Run(base::Context::Background(), pi, std::nullopt);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done.result.Stdout, "0.9.1\n");
  ASSERT_EQ(LoggedArgv().size(), 1u);
  // An exec that ends by itself is marked, with two extra words, but is followed by no stop.
  EXPECT_EQ(LoggedArgv()[0].size(), pi.size() + 2);

  std::filesystem::remove(dir_ + "/log");
  ExecRunner plain = Runner();
  ASSERT_TRUE(plain.Run(base::Context::Background(), pi, std::nullopt).ok());
  // A runner without a random source passes the argv unchanged.
  EXPECT_THAT(LoggedArgv(), ElementsAre(pi));
}

// ---------------------------------------------------------------------------
// One-shot containers

TEST(OneShotDetection, FindsNamedRemovedRuns) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::optional<std::string> want;
  } cases[] = {
      {{"compose", "-p", "k", "run", "--rm", "--name", "job-1", "svc", "cmd"}, "job-1"},
      {{"compose", "run", "--name=job.2", "-e", "A=1", "--rm", "-T", "svc"}, "job.2"},
      {{"run", "--rm", "--name", "Job_3", "busybox:1.36.1", "true"}, "Job_3"},
      {{"run", "--rm", "-v", "vol:/data", "--user", "0", "--name", "j4", "img"}, "j4"},
      {{"compose", "run", "--rm", "svc"}, std::nullopt},  // no name
      {{"compose", "run", "--rm", "svc", "run", "--rm", "--name", "x", "i"}, std::nullopt},
      {{"compose", "run", "--name", "a/b", "--rm", "svc"}, std::nullopt},  // invalid name
      {{"compose", "run", "--name", "-bad", "--rm", "svc"}, std::nullopt},
      {{"compose", "run", "--rm", "--name", std::string(129, 'a'), "svc"}, std::nullopt},
      {{"compose", "run", "--rm", "--name"}, std::nullopt},  // missing value
      // an invalid run does not hide a later one
      {{"compose", "run", "--name", "a/b", "x", "run", "--rm", "--name", "ok2", "s"}, "ok2"},
      {{"compose", "run", "--name", "keep", "svc"}, std::nullopt},          // no --rm
      {{"compose", "run", "--rm", "svc", "--name", "late"}, std::nullopt},  // after service
      {{"exec", "run", "--rm", "--name", "x", "img"}, std::nullopt},
      {{"image", "inspect", "run"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(OneShotContainerName(c.args), c.want);
  }
}

TEST(OneShotName, FreshNamesFollowTheContainerRule) {
  base::SystemRandom random;
  auto a = NewOneShotContainerName("krv-maint", random);
  auto b = NewOneShotContainerName("krv-maint", random);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_THAT(*a, ::testing::MatchesRegex("krv-maint-[0-9a-f]{24}"));
  // Two calls draw fresh random bytes and give different names.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(IsValidContainerName(*a));
  // 96 is the longest prefix allowed, and 97 below is rejected.
  EXPECT_TRUE(NewOneShotContainerName(std::string(96, 'p'), random).has_value());

  for (std::string bad : {std::string(), std::string(97, 'p'), std::string("-x"),
                          std::string("a/b"), std::string("a b"), std::string(".x")}) {
    SCOPED_TRACE(bad);
    auto r = NewOneShotContainerName(bad, random);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrOneShotNameInvalid()));
  }

  struct BrokenRandom : base::RandomSource {
    // A source whose byte request always fails; the name call reports Unavailable in place of its
    // "no entropy" error.
    base::Result<std::string> Bytes(std::size_t) override { return base::Fail("no entropy"); }
  } broken;
  auto r = NewOneShotContainerName("krv", broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrOneShotNameUnavailable()));
  EXPECT_EQ(r.error().Message(), "Docker one-shot container name is unavailable");
}

// A fake script in which the one-shot container exists until "rm" removes it.
json OneShotScript(json run_steps, int run_exit, const json& rm_rule = nullptr) {
  json rules = json::array();
  rules.push_back({{"compose", {"run"}}, {"steps", run_steps}, {"exit", run_exit}});
  // "container ls" prints an id until the "removed" state file exists, so the container appears to
  // exist until an rm touches that file.
  rules.push_back({{"prefix", {"container", "ls"}},
                   {"if_absent", "removed"},
                   {"steps", {{{"stdout", "0123abcd\n"}}}}});
  if (rm_rule.is_null()) {
    // By default rm touches "removed", so the second listing prints nothing.
    rules.push_back({{"prefix", {"container", "rm"}}, {"steps", {{{"touch", "removed"}}}}});
  } else {
    rules.push_back(rm_rule);
  }
  return {{"rules", rules}};
}

TEST_F(FakeDockerTest, OneShotContainerRemovedAfterEveryOutcome) {
  const std::vector<std::string> list = {"container", "ls",       "--all",
                                         "--quiet",   "--filter", "name=^/krv-job-1$"};
  const std::vector<std::string> remove = {"container", "rm", "-f", "krv-job-1"};
  struct Case {
    const char* name;
    json steps;
    int exit_code;
    bool cancel;              // cancelled once the fake touched "ready"
    const base::Error* want;  // nullptr: success
  } cases[] = {
      {"success", json::array(), 0, false, nullptr},
      {"failure", json::array(), 2, false, nullptr},
      {"overflow",
       {{{"stream_stdout", 5 * 1024 * 1024}}, {{"sleep", 30}}},
       0,
       false,
       &ErrOutputLimitExceeded()},
      {"cancellation", {{{"touch", "ready"}}, {{"sleep", 30}}}, 0, true, &base::ErrCanceled()},
  };
  ExecRunner runner = Runner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(OneShotScript(c.steps, c.exit_code));
    std::filesystem::remove(dir_ + "/state/removed");
    std::filesystem::remove(dir_ + "/log");
    std::filesystem::remove(dir_ + "/state/ready");
    base::Context ctx = base::Context::Background().WithCancel();
    std::optional<CancelWhenReady> canceller;
    if (c.cancel) canceller.emplace(ctx, dir_ + "/state/ready");
    const std::vector<std::string> run = {"compose", "--project-name", "k",         "run",
                                          "--rm",    "--name",         "krv-job-1", "svc"};
    Outcome o = runner.Run(ctx, run, std::nullopt);
    canceller.reset();
    // Every outcome, overflow and cancellation included, is followed by a listing, a forced
    // removal and a second listing that confirms the container is gone.
    EXPECT_THAT(LoggedArgv(), ElementsAre(run, list, remove, list));
    if (c.exit_code != 0) {
      EXPECT_EQ(o.result.ExitCode, c.exit_code);
      // A failed run keeps its own exit status message when the clean-up succeeds.
      EXPECT_EQ(o.error->Message(), "exit status 2");
    } else if (c.want == nullptr) {
      EXPECT_TRUE(o.ok());
    } else {
      ASSERT_FALSE(o.ok());
      EXPECT_TRUE(o.error->Is(*c.want));
    }
    if (!o.ok()) {
      // A clean-up that succeeds adds no clean-up error to the run's own error.
      EXPECT_FALSE(o.error->Is(ErrOneShotCleanupFailed()));
    }
  }
}

TEST_F(FakeDockerTest, OneShotAlreadyGoneNeedsNoRemoval) {
  // Only the run has a rule; the listing prints nothing, so the container counts as gone.
  Script({{"rules", {{{"compose", {"run"}}}}}});  // listing answers nothing
  ExecRunner runner = Runner();
  Outcome o = runner.Run(base::Context::Background(), {"run", "--rm", "--name", "gone", "img"},
                         std::nullopt);
  ASSERT_TRUE(o.ok());
  ASSERT_EQ(LoggedArgv().size(), 2u);
  // The second call is the listing, and no rm follows it.
  EXPECT_EQ(LoggedArgv()[1][1], "ls");
}

TEST_F(FakeDockerTest, OneShotCleanupFailuresAreJoined) {
  struct Case {
    const char* name;
    json rm_rule;
  } cases[] = {
      {"rm fails", {{"prefix", {"container", "rm"}}, {"exit", 1}}},
      {"still listed", {{"prefix", {"container", "rm"}}}},  // rm "succeeds", ls still shows it
      {"slow rm", {{"prefix", {"container", "rm"}}, {"steps", {{{"sleep", 10}}}}}},
  };
  ExecRunner runner = Runner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(OneShotScript({{{"stdout", "ran"}}}, 4, c.rm_rule));
    auto start = steady_clock::now();
    Outcome o = runner.Run(base::Context::Background(),
                           {"compose", "run", "--rm", "--name", "krv-job-2", "svc"}, std::nullopt);
    // The clean-up has its own 2-second deadline.
    EXPECT_LT(Since(start), milliseconds(4000));
    ASSERT_FALSE(o.ok());
    // The run's own exit code and output survive the failed clean-up.
    EXPECT_EQ(o.result.ExitCode, 4);
    EXPECT_EQ(o.result.Stdout, "ran");
    EXPECT_TRUE(o.error->Is(ErrOneShotCleanupFailed()));
    // The joined error both matches the clean-up condition and still carries the exit payload.
    EXPECT_NE(o.error->As<ExitStatusPayload>(), nullptr);
    // The message lists the run's error first, then the clean-up failure after a newline.
    EXPECT_THAT(o.error->Message(), ::testing::StartsWith("exit status 4\n"
                                                          "Docker one-shot container cleanup "
                                                          "failed"));
  }
}

TEST_F(FakeDockerTest, UntrackedRunsStartNoCleanup) {
  ExecRunner runner = Runner();
  for (std::vector<std::string> args :
       {std::vector<std::string>{"compose", "run", "--rm", "svc"},
        std::vector<std::string>{"compose", "run", "--rm", "--name", "a/b", "svc"}}) {
    std::filesystem::remove(dir_ + "/log");
    Outcome o = runner.Run(base::Context::Background(), args, std::nullopt);
    ASSERT_TRUE(o.ok());
    EXPECT_THAT(LoggedArgv(), ElementsAre(args));
  }
}

// ---------------------------------------------------------------------------
// Package functions and InstallationRunner over an in-process runner

// Records calls and answers with a fixed result; has only the unbounded form.
class RecordingRunner : public Runner {
 public:
  Outcome Run(const base::Context&, const std::vector<std::string>& args,
              const std::optional<std::string>& stdin_data) override {
    calls.push_back(args);
    inputs.push_back(stdin_data);
    // Every call returns the same answer, and only the unbounded form exists, so the package
    // functions take their fallback path.
    return answer;
  }
  std::vector<std::vector<std::string>> calls;
  std::vector<std::optional<std::string>> inputs;
  Outcome answer;
};

TEST(PackageFunctions, FallbackCutsBothStreams) {
  RecordingRunner inner;
  inner.answer = Outcome{Result{"0123456789", "abcdef", 1}, base::Error("exit status 1")};
  // Stdout's 10 bytes exceed the limit of 4 and are cut to "0123"; stderr's 6 bytes fit in 100 and
  // stay whole.
  Outcome o = RunBounded(inner, base::Context::Background(), {"ps"}, "in", 4, 100);
  EXPECT_EQ(o.result.Stdout, "0123");
  EXPECT_EQ(o.result.Stderr, "abcdef");
  EXPECT_EQ(o.result.ExitCode, 1);
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(o.error->Is(ErrOutputLimitExceeded()));
  // The standard input given to RunBounded reaches the inner runner unchanged.
  EXPECT_EQ(inner.inputs.back(), std::optional<std::string>("in"));

  // Limits of 10 and 6 equal the lengths exactly, so nothing is cut and the error is not replaced.
  Outcome within = RunBounded(inner, base::Context::Background(), {"ps"}, std::nullopt, 10, 6);
  EXPECT_EQ(within.result.Stdout, "0123456789");
  EXPECT_EQ(within.error->Message(), "exit status 1");  // the call's own error
}

TEST(PackageFunctions, FallbackStreamingDeliversStderrOnce) {
  RecordingRunner inner;
  inner.answer = Outcome{Result{"out", "line 1\nline 2\n", 0}, std::nullopt};
  std::vector<std::string> chunks;
  Outcome o = RunBoundedStreaming(inner, base::Context::Background(), {"exec"}, std::nullopt, 100,
                                  100, [&](std::string_view c) { chunks.emplace_back(c); });
  EXPECT_TRUE(o.ok());
  // The fallback delivers the whole standard error as one chunk, after the call.
  EXPECT_THAT(chunks, ElementsAre("line 1\nline 2\n"));

  inner.answer.result.Stderr.clear();
  chunks.clear();
  RunBoundedStreaming(inner, base::Context::Background(), {"exec"}, std::nullopt, 100, 100,
                      [&](std::string_view c) { chunks.emplace_back(c); });
  // Empty standard error means the observer is not called.
  EXPECT_TRUE(chunks.empty());
  // No observer at all is fine.
  inner.answer.result.Stderr = "x";
  EXPECT_TRUE(RunBoundedStreaming(inner, base::Context::Background(), {"exec"}, std::nullopt, 10,
                                  10, nullptr)
                  .ok());
}

std::vector<std::string> TestComposeArgs(const std::vector<std::string>& extra) {
  // The prefix has 11 words: "compose" followed by 10 global option words.
  std::vector<std::string> args = {"compose",
                                   "--project-name",
                                   "korvane",
                                   "--project-directory",
                                   "/srv/korvane",
                                   "--env-file",
                                   "/srv/korvane/.env",
                                   "-f",
                                   "/srv/korvane/a.yaml",
                                   "-f",
                                   "/srv/korvane/b.yaml"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(InstallationRunnerTest, ExpandsComposePrefixOnly) {
  RecordingRunner inner;
  InstallationRunner runner(TestComposeArgs, "local", inner);
  // The leading "compose" is replaced by the full prefix, which itself begins with "compose", and
  // the remaining words follow it.
  runner.Run(base::Context::Background(), {"compose", "logs"}, std::nullopt);
  runner.Run(base::Context::Background(), {"image", "inspect", "X"}, std::nullopt);
  runner.RunBounded(base::Context::Background(), {"compose", "ps", "--all"}, "in", {10, 10});
  std::vector<std::string> seen;
  runner.RunBoundedStreaming(base::Context::Background(), {"compose"}, std::nullopt, {10, 10},
                             [&](std::string_view c) { seen.emplace_back(c); });
  ASSERT_EQ(inner.calls.size(), 4u);
  EXPECT_EQ(inner.calls[0], TestComposeArgs({"logs"}));
  EXPECT_EQ(inner.calls[0].size(), 7u + 4u + 1u);
  EXPECT_THAT(inner.calls[1], ElementsAre("image", "inspect", "X"));
  EXPECT_EQ(inner.calls[2], TestComposeArgs({"ps", "--all"}));
  EXPECT_EQ(inner.inputs[2], std::optional<std::string>("in"));
  // A bare "compose" becomes the prefix alone.
  EXPECT_EQ(inner.calls[3], TestComposeArgs({}));
  // "compose" elsewhere than first is left alone.
  EXPECT_THAT(runner.Expand({"run", "compose"}), ElementsAre("run", "compose"));
}

TEST(InstallationRunnerTest, BoundToAnInstallation) {
  auto fixture = config::testing::InstallationFixture::Create();
  ASSERT_TRUE(fixture) << fixture.error().Message();
  auto installation = config::Load((*fixture)->descriptor_path);
  ASSERT_TRUE(installation) << installation.error().Message();
  RecordingRunner inner;
  // The installation is loaded from the fixture's descriptor, and its own ComposeArgs supply the
  // prefix.
  InstallationRunner runner(*installation, inner);
  runner.Run(base::Context::Background(), {"compose", "logs"}, std::nullopt);
  ASSERT_EQ(inner.calls.size(), 1u);
  EXPECT_EQ(inner.calls[0], installation->ComposeArgs({"logs"}));
  // The fixture's installation gives the scope "mine".
  EXPECT_EQ(runner.SessionInventoryScope(), "mine");
}

TEST(InstallationRunnerTest, BoundedCallsGoThroughPackageFunctions) {
  auto inner = std::make_shared<RecordingRunner>();
  inner->answer = Outcome{Result{"0123456789", "warn", 0}, std::nullopt};
  // This constructor shares ownership of the inner runner through the shared_ptr.
  InstallationRunner runner(TestComposeArgs, "server", inner);
  Outcome bounded =
      runner.RunBounded(base::Context::Background(), {"compose", "ps"}, std::nullopt, {5, 100});
  // RecordingRunner has no bounded form, so the bounded call goes through the package fallback:
  // "0123456789" is cut at 5 to "01234".
  EXPECT_EQ(bounded.result.Stdout, "01234");
  EXPECT_TRUE(bounded.error->Is(ErrOutputLimitExceeded()));
  Outcome invalid =
      runner.RunBounded(base::Context::Background(), {"compose", "ps"}, std::nullopt, {0, 100});
  EXPECT_TRUE(invalid.error->Is(ErrCaptureLimitsInvalid()));
  // Invalid limits make no inner call, so only the first bounded call was recorded.
  EXPECT_EQ(inner->calls.size(), 1u);

  std::vector<std::string> chunks;
  runner.RunBoundedStreaming(base::Context::Background(), {"compose", "ps"}, std::nullopt,
                             {100, 100}, [&](std::string_view c) { chunks.emplace_back(c); });
  // The fallback delivers the stderr "warn" to the observer once, after the call.
  EXPECT_THAT(chunks, ElementsAre("warn"));
}

TEST(InstallationRunnerTest, SessionInventoryScopeFollowsProfile) {
  RecordingRunner inner;
  // The profile "local" gives "mine", and any other profile, here "server", gives "all".
  EXPECT_EQ(InstallationRunner(TestComposeArgs, "local", inner).SessionInventoryScope(), "mine");
  EXPECT_EQ(InstallationRunner(TestComposeArgs, "server", inner).SessionInventoryScope(), "all");
}

TEST_F(FakeDockerTest, InstallationRunnerOverExecRunnerStreams) {
  Script({{"rules",
           {{{"compose", {"exec", "-T", "core"}},
             {"steps", {{{"stderr", "progress\n"}}, {{"stdout", "{}"}}}}}}}});
  ExecRunner exec = Runner();
  // ExecRunner has its own streaming form, so standard error streams straight through
  // InstallationRunner.
  InstallationRunner runner(TestComposeArgs, "local", exec);
  std::string seen;
  Outcome o = runner.RunBoundedStreaming(
      base::Context::Background(), {"compose", "exec", "-T", "core", "krv-operator"}, std::nullopt,
      {100, 100}, [&](std::string_view c) { seen.append(c); });
  ASSERT_TRUE(o.ok()) << o.error->Message();
  EXPECT_EQ(o.result.Stdout, "{}");
  EXPECT_EQ(seen, "progress\n");
  // Runner() has no random source, so the exec is not marked, and the logged argv is exactly the
  // expanded prefix followed by the caller's words.
  EXPECT_EQ(LoggedArgv().at(0), TestComposeArgs({"exec", "-T", "core", "krv-operator"}));
}

}  // namespace
}  // namespace krv::compose
