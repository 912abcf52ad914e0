/*
 * Tests the ps parsing, the health judgement and the Start and WaitForHealthy flow against a
 * scripted runner. Line and OneOff build single ps objects and HealthyLines a passing stack; table
 * tests feed these to parseStatuses, exitCodeZero, Healthy and the core checks. ServiceFixture
 * builds a minimal installation in a temporary directory, so ComposeArgs and the model projection
 * have a real root. FakeRunner records each argument vector and stdin and replays scripted
 * outcomes, where Hang scripts a poll that blocks until its context ends.
 */
#include "service/service.h"

#include "output/hint.h"

#include <stdlib.h>

#include <chrono>
#include <deque>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "config/testing/fixture.h"

namespace krv::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Records every call and answers from a script; the last answer repeats.
class FakeRunner : public compose::Runner {
 public:
  // Outcomes are handed out in order. The last one stays in place and repeats, so a script with
  // one answer answers every poll the same way.
  std::deque<compose::Outcome> script;
  // The full argument vectors as received; tests compare them with inst_.ComposeArgs.
  std::vector<std::vector<std::string>> calls;
  std::vector<std::optional<std::string>> stdins;

  compose::Outcome Run(const base::Context& ctx, const std::vector<std::string>& args,
                       const std::optional<std::string>& stdin_data) override {
    calls.push_back(args);
    stdins.push_back(stdin_data);
    // With nothing scripted, the result is a default-constructed Outcome with no error and empty
    // output.
    if (script.empty()) return {};
    compose::Outcome next = script.front();
    if (script.size() > 1) script.pop_front();
    // Only the returned copy is changed, never the script entry, so a Hang left as the last entry
    // hangs again on every later poll.
    if (next.result.ExitCode == kHang) {
      // As the process runner does when the context ends: the child is
      // stopped by a signal (-1) and the context's error is returned.
      ctx.WaitFor(std::chrono::hours(1));
      // The exit code and error now match what WaitForHealthy's cut-short check sees: an error
      // while wait is done.
      next.result.ExitCode = -1;
      next.error = ctx.Err();
    }
    return next;
  }

  // Compared with ExitCode in Run; any other scripted exit code is returned unchanged.
  static constexpr int kHang = -1000;
  // A poll that runs until its context ends.
  void Hang() {
    compose::Outcome o;
    o.result.ExitCode = kHang;
    script.push_back(std::move(o));
  }

  void Answer(std::string out) {
    compose::Outcome o;
    o.result.Stdout = std::move(out);
    script.push_back(std::move(o));
  }
  // Sets both an exit code and an error, because the code under test treats only an outcome with
  // an error as failed. Passing 0 exercises the branches for an error without an exit status.
  void Fail(int exit_code, const char* message = "docker failed") {
    compose::Outcome o;
    o.result.ExitCode = exit_code;
    o.error = base::Error(message);
    script.push_back(std::move(o));
  }
};

// %q quotes the text fields, but exit_code is inserted raw, so callers pass JSON text such as "1",
// "null" or "\"0\"".
std::string Line(std::string_view service, std::string_view state, std::string_view health,
                 std::string_view exit_code = "0") {
  return base::Sprintf(R"({"Service":%q,"State":%q,"Health":%q,"ExitCode":%s,"Name":"x"})",
                       service, state, health, exit_code);
}

// A one-off "compose run" container's line: Compose's labels, as one
// comma-separated string, mark it.
std::string OneOff(std::string_view service, std::string_view state, std::string_view health,
                   std::string_view exit_code = "0") {
  // Same fields as Line, plus a Labels string whose first comma-separated piece is the exact
  // one-off marker DecodeStatus matches.
  return base::Sprintf(
      R"({"Service":%q,"State":%q,"Health":%q,"ExitCode":%s,"Name":"p-%s-run-1a2b3c",)"
      R"("Labels":"com.docker.compose.oneoff=True,com.docker.compose.service=%s"})",
      service, state, health, exit_code, service, service);
}

// A healthy stack, one object per line as newer Compose versions print it.
std::string HealthyLines() {
  // All five required services, with the initialiser exited with code 0. The trailing newline
  // exercises the whitespace skip after the last object.
  return Line("core", "running", "healthy") + "\n" + Line("frontend", "running", "healthy") + "\n" +
         Line("qdrant", "running", "healthy") + "\n" + Line("embedding", "running", "healthy") +
         "\n" + Line("embedding-model-init", "exited", "") + "\n";
}

TEST(ParseStatusesTest, ArrayAndLineForms) {
  // Array form with a string exit code, so ExitCode keeps the raw JSON text including its quotes.
  std::string array = "[" + Line("core", "running", "healthy") + "," +
                      Line("qdrant", "exited", "", "\"3\"") + "]";
  auto from_array = detail::parseStatuses(array);
  ASSERT_TRUE(from_array.has_value());
  ASSERT_EQ(from_array->size(), 2u);
  EXPECT_EQ((*from_array)[0].Service, "core");
  EXPECT_EQ((*from_array)[0].Health, "healthy");
  EXPECT_EQ((*from_array)[1].ExitCode, "\"3\"");

  auto from_lines = detail::parseStatuses(HealthyLines());
  ASSERT_TRUE(from_lines.has_value());
  EXPECT_EQ(from_lines->size(), 5u);
  // Braces inside strings do not end an object early.
  auto tricky = detail::parseStatuses(R"({"Service":"core","Name":"a}b{\"c"} {"Service":"qdrant"})");
  ASSERT_TRUE(tricky.has_value());
  // Two objects on one line, separated only by a space, still count as two.
  EXPECT_EQ(tricky->size(), 2u);
  EXPECT_EQ((*tricky)[0].Name, "a}b{\"c");

  // A container listing may be empty; the status test needs services.
  for (const char* empty : {"", "  \n", "[]"}) {
    auto listed = detail::parseContainerList(empty);
    ASSERT_TRUE(listed.has_value()) << empty;
    EXPECT_TRUE(listed->empty());
  }
  // A single object without a trailing newline is the line form with one entry.
  auto ids = detail::parseContainerList(R"({"ID":"c1","Name":"p-core-1","Service":"core"})");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ((*ids)[0].ID, "c1");

  // Nesting deeper than any status could hold is refused before the raw exit
  // code is kept (its recursive dump once overflowed the stack).
  const std::string deep_exit_code =
      R"({"Service":"embedding-model-init","State":"exited","ExitCode":)" + std::string(100000, '[');
  const std::string deep_closed = R"([{"Service":"core","ExitCode":)" + std::string(100000, '[') +
                                  std::string(100000, ']') + "}]";
  // Every input here must fail with the same message. The empty forms fail only in parseStatuses;
  // "{\"Service\":1}" fails because Service is not a string. The last case strips deep_closed's
  // outer brackets, so the same deep object arrives as one line instead of an array.
  for (const std::string& bad : {std::string(""), std::string("  \n"), std::string("[]"),
                                 std::string("[1]"), std::string("{\"Service\":1}"),
                                 std::string("{\"Service\":\"core\"} x"),
                                 std::string("{\"Service\":\"core\""), std::string("null"),
                                 std::string("\"core\""), deep_exit_code, deep_closed,
                                 deep_closed.substr(1, deep_closed.size() - 2)}) {
    auto got = detail::parseStatuses(bad);
    ASSERT_FALSE(got.has_value()) << bad.substr(0, 80);
    EXPECT_EQ(got.error().Message(), "Compose returned invalid service status");
  }
}

TEST(ExitCodeZeroTest, Table) {
  struct Case {
    const char* raw;
    bool want;
  };
  // One case per branch of exitCodeZero: an integer, a trimmed string, and other JSON types that
  // give false.
  const Case cases[] = {{"0", true},    {"\"0\"", true}, {"\" 0 \"", true}, {"1", false},
                        {"null", false}, {"", false},     {"\"\"", false},   {"0.0", false},
                        {"\"00\"", false}, {"false", false}};
  for (const Case& c : cases) EXPECT_EQ(detail::exitCodeZero(c.raw), c.want) << c.raw;
}

TEST(HealthyTest, Judgement) {
  struct Case {
    std::string name;
    std::string ps;
    std::string want;  // empty: healthy
  };
  const std::string init_ok = Line("embedding-model-init", "exited", "");
  const std::string rest = Line("frontend", "running", "healthy") + "\n" +
                           Line("qdrant", "running", "healthy") + "\n" +
                           Line("embedding", "running", "healthy") + "\n";
  const std::string core_ok = Line("core", "running", "healthy") + "\n";
  // Each expected message is "%s is not healthy (%s)" with the state from healthy. In the case
  // where a failing status wins, embedding is listed first and exited, so healthy returns there
  // before it can see that frontend, qdrant and the initialiser are missing.
  const Case cases[] = {
      {"all healthy", HealthyLines(), ""},
      {"letter case ignored",
       Line("core", "RUNNING", "Healthy") + "\n" + rest + Line("embedding-model-init", "Exited", ""),
       ""},
      {"init exit code string 0", core_ok + rest + Line("embedding-model-init", "exited", "", "\"0\""),
       ""},
      {"init exit code 1", core_ok + rest + Line("embedding-model-init", "exited", "", "1"),
       "embedding-model-init is not healthy (exited)"},
      {"init exit code null", core_ok + rest + Line("embedding-model-init", "exited", "", "null"),
       "embedding-model-init is not healthy (exited)"},
      {"init still running", core_ok + rest + Line("embedding-model-init", "running", ""),
       "embedding-model-init is not healthy (running)"},
      {"running without health", Line("core", "running", "") + "\n" + rest + init_ok,
       "core is not healthy (running/)"},
      {"starting", core_ok + Line("frontend", "running", "starting") + "\n" + init_ok,
       "frontend is not healthy (running/starting)"},
      {"missing service", core_ok + Line("frontend", "running", "healthy") + "\n" + init_ok,
       "qdrant is not healthy (not reported by Docker Compose)"},
      {"failing status wins over a missing one",
       Line("embedding", "exited", "") + "\n" + Line("core", "running", "healthy"),
       "embedding is not healthy (exited/)"},
      // Compose lists one-off "compose run" containers under their service's
      // name; they say nothing about the service itself.
      {"exited one-off core ignored",
       OneOff("core", "exited", "", "137") + "\n" + HealthyLines(), ""},
      {"one-off init does not stand in for the initialiser",
       core_ok + rest + OneOff("embedding-model-init", "exited", "", "0"),
       "embedding-model-init is not healthy (not reported by Docker Compose)"},
      {"extra services ignored",
       Line("catalog-db-migrate", "exited", "", "1") + "\n" + Line("catalog-db", "restarting", "") +
           "\n" + HealthyLines(),
       ""},
  };
  for (const Case& c : cases) {
    base::Status got = Healthy(c.ps);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
  // Empty output is a parse error, not a verdict about a missing service.
  EXPECT_EQ(Healthy("").error().Message(), "Compose returned invalid service status");
}

TEST(CoreStateTest, RunningAndHealthy) {
  // A one-off core is skipped by both checks even when it is running and healthy.
  EXPECT_FALSE(*CoreRunning(OneOff("core", "running", "healthy")));
  EXPECT_FALSE(*CoreHealthy(OneOff("core", "running", "healthy")));
  // State is matched in any case, and health "starting" is not "healthy": running is true, healthy
  // is false.
  auto running = CoreRunning(Line("core", "Running", "starting"));
  ASSERT_TRUE(running.has_value());
  EXPECT_TRUE(*running);
  auto healthy = CoreHealthy(Line("core", "Running", "starting"));
  ASSERT_TRUE(healthy.has_value());
  EXPECT_FALSE(*healthy);
  EXPECT_TRUE(*CoreHealthy("[" + Line("core", "running", "HEALTHY") + "]"));
  EXPECT_FALSE(*CoreHealthy(Line("core", "exited", "healthy")));
  EXPECT_FALSE(*CoreRunning(Line("frontend", "running", "healthy")));
  EXPECT_FALSE(*CoreHealthy(Line("frontend", "running", "healthy")));
  // Unparsable or empty text gives an error, not false.
  EXPECT_FALSE(CoreRunning("not json").has_value());
  EXPECT_FALSE(CoreHealthy("").has_value());
}

// A minimal valid installation below a temporary directory.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/krv-service-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, so root_ becomes the directory it created.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/deploy/local");
    inst_ = config::testing::MinimalInstallation(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::vector<std::string> Compose(std::vector<std::string> extra) const {
    return inst_.ComposeArgs(extra);
  }

  std::string root_;
  config::Installation inst_;
  // A 50ms deadline and a 1ms poll interval keep the time-out tests short while leaving room for
  // several polls.
  HealthOptions fast_{50ms, 1ms, nullptr};
};

// One healthy answer ends the wait at once: a single ps call with the installation's prefix and no
// stdin.
TEST_F(ServiceFixture, WaitReturnsAfterOneHealthyPoll) {
  FakeRunner runner;
  runner.Answer(HealthyLines());
  ASSERT_TRUE(WaitForHealthy(base::Context::Background(), runner, inst_, fast_).has_value());
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0], Compose({"ps", "--all", "--format", "json"}));
  EXPECT_FALSE(runner.stdins[0].has_value());
}

// Polls one and two both see core running/starting within milliseconds. The first sends a line
// because told is empty; the second matches told with under ten seconds gone; the third is healthy
// and returns first. The line reads "0s" because elapsed time is truncated, and "10s" is the
// Deadline.
TEST_F(ServiceFixture, WaitTellsWhichServiceIsNotHealthyYet) {
  FakeRunner runner;
  runner.Answer(Line("core", "running", "starting"));
  runner.Answer(Line("core", "running", "starting"));
  runner.Answer(HealthyLines());
  std::vector<std::string> told;
  HealthOptions options{10s, 1ms, nullptr};
  options.Progress = [&](const std::string& line) { told.push_back(line); };
  ASSERT_TRUE(WaitForHealthy(base::Context::Background(), runner, inst_, options).has_value());
  // The second poll saw the same state within ten seconds: one line.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "waiting for core (running/starting): 0s of 10s");
}

// The order is not healthy, runner failure with exit 1, unparsable output, then healthy. Each
// failing kind is polled again, so there are four calls.
TEST_F(ServiceFixture, WaitPollsUntilHealthy) {
  FakeRunner runner;
  runner.Answer(Line("core", "running", "starting"));
  runner.Fail(1);
  runner.Answer("garbage");
  runner.Answer(HealthyLines());
  HealthOptions options{10s, 1ms, nullptr};
  ASSERT_TRUE(WaitForHealthy(base::Context::Background(), runner, inst_, options).has_value());
  EXPECT_EQ(runner.calls.size(), 4u);
}

TEST_F(ServiceFixture, WaitTimesOutWithLastState) {
  struct Case {
    std::string name;
    std::function<void(FakeRunner&)> script;
    std::string service;
    std::string state;
  };
  // Each script's last answer repeats until fast_'s 50ms deadline, so the error carries that
  // repeated poll's service and state. Failures that are not a health verdict keep the service at
  // core.
  const Case cases[] = {
      {"initialiser still running",
       [](FakeRunner& r) {
         // Objects joined with no separator at all still scan as five statuses.
         r.Answer(Line("core", "running", "healthy") + Line("frontend", "running", "healthy") +
                  Line("qdrant", "running", "healthy") + Line("embedding", "running", "healthy") +
                  Line("embedding-model-init", "running", ""));
       },
       "embedding-model-init", "running"},
      {"docker missing", [](FakeRunner& r) { r.Fail(127); }, "core",
       "Compose exited with status 127"},
      {"runner error without exit code", [](FakeRunner& r) { r.Fail(0); }, "core",
       "Compose status command failed"},
      {"invalid output", [](FakeRunner& r) { r.Answer(""); }, "core",
       "Compose returned invalid service status"},
      {"service kept from an earlier poll",
       [](FakeRunner& r) {
         // The first poll names frontend, since core passes first. The repeating exit-2 failure
         // then changes only the state, so frontend stays as the service.
         r.Answer(Line("core", "running", "healthy") + Line("frontend", "running", "unhealthy"));
         r.Fail(2);
       },
       "frontend", "Compose exited with status 2"},
  };
  for (const Case& c : cases) {
    FakeRunner runner;
    c.script(runner);
    base::Status got = WaitForHealthy(base::Context::Background(), runner, inst_, fast_);
    ASSERT_FALSE(got.has_value()) << c.name;
    // The error carries a HealthFailure payload that As can retrieve, and its text matches
    // HealthFailure::Message.
    const HealthFailure* failure = got.error().As<HealthFailure>();
    ASSERT_NE(failure, nullptr) << c.name;
    EXPECT_EQ(failure->Service, c.service) << c.name;
    EXPECT_EQ(failure->State, c.state) << c.name;
    EXPECT_EQ(got.error().Message(),
              base::Sprintf("service health timed out waiting for %s (last state: %s)", c.service,
                            c.state))
        << c.name;
    // More than one call shows the wait polled again before it timed out.
    EXPECT_GT(runner.calls.size(), 1u) << c.name;
  }
}

// A poll cut short by the end of the wait is not judged: the state of the last
// completed poll is reported, not the stopped child's -1.
TEST_F(ServiceFixture, PollCutShortKeepsTheLastJudgedState) {
  struct Case {
    std::string name;
    std::chrono::milliseconds caller_timeout;
    HealthOptions options;
  };
  const Case cases[] = {
      {"wait deadline", 1h, HealthOptions{50ms, 1ms, nullptr}},
      {"caller cancellation", 50ms, HealthOptions{1h, 1ms, nullptr}},
  };
  for (const Case& c : cases) {
    const base::Context caller = base::Context::Background().WithTimeout(c.caller_timeout);
    FakeRunner runner;
    // Poll one judges frontend running/starting. Poll two's empty output keeps frontend with the
    // invalid-status state. Poll three hangs until the wait's 50ms deadline or the caller's 50ms
    // timeout ends it, and that poll is not judged.
    runner.Answer(Line("core", "running", "healthy") + Line("frontend", "running", "starting"));
    runner.Answer("");  // ps printed nothing
    runner.Hang();
    base::Status got = WaitForHealthy(caller, runner, inst_, c.options);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(),
              "service health timed out waiting for frontend (last state: Compose returned invalid "
              "service status)")
        << c.name;
    // Three calls: the Hang entry is last in the script, so no fourth poll follows it.
    EXPECT_EQ(runner.calls.size(), 3u) << c.name;
  }
}

// The context is already cancelled, yet the first poll returns normally and is judged as core
// running/starting. The sleep that follows then ends at once, without waiting the 1s interval or
// the 10s deadline.
TEST_F(ServiceFixture, CancelledCallerEndsTheWait) {
  FakeRunner runner;
  runner.Answer(Line("core", "running", "starting"));
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto start = std::chrono::steady_clock::now();
  base::Status got = WaitForHealthy(ctx, runner, inst_, HealthOptions{10s, 1s, nullptr});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().As<HealthFailure>(), nullptr);
  EXPECT_EQ(got.error().Message(),
            "service health timed out waiting for core (last state: running/starting)");
}

// The calls are build, up and ps, in that order, each the installation's Compose prefix plus
// arguments, and none gets stdin.
TEST_F(ServiceFixture, StartRunsBuildUpAndPoll) {
  FakeRunner runner;
  runner.Answer("built");
  runner.Answer("up");
  runner.Answer(HealthyLines());
  StartDeps deps;
  deps.Health = fast_;
  ASSERT_TRUE(Start(base::Context::Background(), &runner, true, inst_, deps).has_value());
  ASSERT_EQ(runner.calls.size(), 3u);
  EXPECT_EQ(runner.calls[0], Compose({"build"}));
  EXPECT_EQ(runner.calls[1], Compose({"up", "--detach", "--remove-orphans"}));
  EXPECT_EQ(runner.calls[2], Compose({"ps", "--all", "--format", "json"}));
  for (const auto& in : runner.stdins) EXPECT_FALSE(in.has_value());
  // The projections were published before the stack started.
  EXPECT_TRUE(std::filesystem::is_regular_file(inst_.ModelProjectionComposePath()));

  // Without build, up is the first call.
  FakeRunner no_build;
  no_build.Answer("up");
  no_build.Answer(HealthyLines());
  ASSERT_TRUE(Start(base::Context::Background(), &no_build, false, inst_, deps).has_value());
  ASSERT_EQ(no_build.calls.size(), 2u);
  EXPECT_EQ(no_build.calls[0], Compose({"up", "--detach", "--remove-orphans"}));
}

TEST_F(ServiceFixture, StartFailures) {
  StartDeps deps;
  deps.Health = fast_;

  // A null runner is refused before any other step.
  EXPECT_EQ(Start(base::Context::Background(), nullptr, false, inst_, deps).error().Message(),
            "start requires a Docker command runner");

  {
    FakeRunner runner;
    StartDeps refusing = deps;
    base::Error cause("projection blocked");
    // The cause is found with Is even though its text is absent from the message.
    refusing.AuthReady = [&](const config::Installation&) -> base::Status { return base::Fail(cause); };
    auto got = Start(base::Context::Background(), &runner, true, inst_, refusing);
    EXPECT_EQ(got.error().Message(), "runtime authentication projection is unavailable");
    EXPECT_TRUE(got.error().Is(cause));
    EXPECT_TRUE(runner.calls.empty());
  }
  {
    FakeRunner runner;
    runner.Fail(17, "exit status 17: secret output");
    // Docker's stderr lines appear only in the hint, joined as shown. The message has only the
    // exit status, without the runner error's own text.
    runner.script.back().result.Stderr = "step 1/9\nfailed to solve: no such file\n";
    auto got = Start(base::Context::Background(), &runner, true, inst_, deps);
    EXPECT_EQ(got.error().Message(), "image build: Docker exited with status 17");
    EXPECT_EQ(output::HintsOf(got.error()),
              (output::Hints{"Docker said: step 1/9 / failed to solve: no such file"}));
    // A build failure stops Start before up is run.
    EXPECT_EQ(runner.calls.size(), 1u);
  }
  {
    FakeRunner runner;
    // Exit code 0 with an error: the runner's error is passed on unwrapped, under the phase
    // prefix.
    runner.Fail(0, "context canceled");
    auto got = Start(base::Context::Background(), &runner, false, inst_, deps);
    EXPECT_EQ(got.error().Message(), "stack start: context canceled");
  }
  {
    FakeRunner runner;
    // The build succeeds with empty output, then up fails with exit 1.
    runner.Answer("");
    runner.Fail(1);
    auto got = Start(base::Context::Background(), &runner, true, inst_, deps);
    EXPECT_EQ(got.error().Message(), "stack start: Docker exited with status 1");
  }
  {
    FakeRunner runner;
    runner.Answer("up");
    // Core running with no health never passes, so the repeated answer runs into fast_'s deadline
    // and a HealthFailure.
    runner.Answer(Line("core", "running", ""));
    auto got = Start(base::Context::Background(), &runner, false, inst_, deps);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().As<HealthFailure>(), nullptr);
  }
  {
    FakeRunner runner;
    config::Installation broken = inst_;
    // An invalid shell mode makes model projection fail before any Docker call.
    broken.Shell.Mode = "bogus";
    auto got = Start(base::Context::Background(), &runner, false, broken, deps);
    EXPECT_THAT(got.error().Message(), HasSubstr("model runtime projection: "));
    EXPECT_TRUE(runner.calls.empty());
  }
}

}  // namespace
}  // namespace krv::service
