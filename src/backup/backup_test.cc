/*
 * Tests the backup command's parsing helpers and the creation flow. Table tests cover argument
 * parsing, inline-secret refusal, Compose state and image-row parsing, and Docker error messages,
 * and a real /bin/sh child drives the streamer. CreateFixture sets up an installation on disk and
 * a FakeRunner whose replies come from fixture fields. Its archive writer publishes a marker file
 * through the real reservation functions. Each Create test sets those fields, runs Create, and
 * checks the published file, the captured manifest inputs, the counted stops, starts and sleeps,
 * and the fake gate's state.
 */
#include "backup/backup.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "backup/command.h"
#include "backup/quiesce.h"
#include "backup/testing.h"
#include "base/format.h"
#include "config/pathutil.h"
#include "config/testing/fixture.h"
#include "dockerstep/fake_runner.h"
#include "lifecycle/lock.h"

namespace krv::backup {
namespace {

namespace fs = std::filesystem;
using dockerstep::testing::Call;
using dockerstep::testing::Failed;
using dockerstep::testing::FakeRunner;
using dockerstep::testing::Ok;

using testing::Contains;
using testing::HealthyPs;

// An empty error means the arguments must parse. "--weird" right after --output is taken as the
// path rather than as an option, so that case succeeds, and the check after the loop confirms it
// lands in Output.
TEST(ParseArgsTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"--include-secrets", "--yes", "--drain", "--output", "--weird"}, ""},
      {{"--yes"}, "--yes is only valid with --include-secrets"},
      {{"--include-secrets"}, "--include-secrets requires --yes"},
      {{"--output"}, "--output requires a path"},
      {{"--output", ""}, "--output requires a path"},
      {{"--output", "a", "--output", "b"}, "--output may be supplied once"},
      {{"--drain", "--drain"}, "--drain may be supplied once"},
      {{"extra"}, "unknown backup option \"extra\""},
  };
  for (const Case& c : cases) {
    // The trace carries only the argument count, so several one-argument cases share the same
    // label.
    SCOPED_TRACE(c.args.size());
    auto parsed = ParseArgs(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().Message();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Message(), c.error);
    }
  }
  auto parsed = ParseArgs({"--include-secrets", "--yes", "--output", "--weird"});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Output, "--weird");
  // The refusal is matched by identity against the exported error, not only by its text, so
  // callers can map it to its exit code.
  EXPECT_TRUE(ParseArgs({"--include-secrets"}).error().Is(ErrIncludeSecretsRequiresYes()));
}

TEST(InlineSecretsTest, Table) {
  struct Case {
    const char* text;
    bool refused;
  };
  // Accepted here: a *_FILE name, an empty value, a commented line, plain lines and the lowercase
  // name. Refused: an export prefix, spaces around '=', and a line with no trailing newline.
  for (const Case& c : {Case{"export API_KEY=abc\n", true}, Case{"API_KEY_FILE=/path\n", false},
                        Case{"API_KEY=\n", false}, Case{"# TOKEN=x\n", false},
                        Case{"DB_PASSWORD = x\n", true}, Case{"PROXY_AUTH=x", true},
                        Case{"NAME=value\nplain line\n", false}, Case{"gh_token_source=x\n", false}}) {
    SCOPED_TRACE(c.text);
    auto st = RejectInlineSecrets(c.text);
    // A failed status means refusal, so !st must equal refused.
    EXPECT_EQ(!st, c.refused);
    if (!st) {
      EXPECT_EQ(st.error().Message(), "installation environment contains an inline secret value");
    }
  }
}

TEST(RunningStateTest, Table) {
  struct Case {
    std::string ps;
    std::string want;  // "running", "stopped" or the error
  };
  // Both a JSON array and newline-separated objects are accepted. " Running " counts as running,
  // so the state is compared after trimming and ignoring case. An empty list means stopped, a
  // restarting service is refused, and another service running while core is not is refused.
  const std::vector<Case> cases = {
      {"", "stopped"},
      {"[]", "stopped"},
      {R"([{"Service":"core","State":"exited"},{"Service":"qdrant","State":"dead"}])", "stopped"},
      {R"({"Service":"core","State":" Running "})" "\n" R"({"Service":"qdrant","State":"running"})", "running"},
      {R"({"Service":"core","State":"restarting"})", "service \"core\" is \"restarting\" and is not safely quiesced; stop the installation before backup"},
      {R"({"Service":"qdrant","State":"running"})", "core is not running while other services are active; stop the installation before backup"},
      {R"({"Service":"","State":"running"})", "Docker Compose returned invalid service states"},
      {"{nope", "Docker Compose returned invalid service states"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ps);
    auto running = ParseRunningState(c.ps);
    // want is either a boolean expectation ("running"/"stopped") or the exact error message.
    if (c.want == "running" || c.want == "stopped") {
      ASSERT_TRUE(running) << running.error().Message();
      EXPECT_EQ(*running, c.want == "running");
    } else {
      ASSERT_FALSE(running);
      EXPECT_EQ(running.error().Message(), c.want);
    }
  }
}

TEST(ImageRowsTest, Table) {
  struct Case {
    std::string rows;
    std::string want;  // id, or "!" for the invalid message
  };
  // A row matches by Service or by ContainerName ("p-core-1"). Empty text and "null" give an empty
  // ID. A row for another service, two rows for one service, or a row with no ID are all invalid.
  const std::vector<Case> cases = {
      {"", ""},
      {"null", ""},
      {R"([{"ID":"sha256:1","Service":"core"}])", "sha256:1"},
      {R"({"ID":"sha256:2","ContainerName":"p-core-1"})", "sha256:2"},
      {R"([{"ID":"sha256:1","Service":"frontend"}])", "!"},
      {R"([{"ID":"sha256:1","Service":"core"},{"ID":"sha256:3","Service":"core"}])", "!"},
      {R"([{"Service":"core"}])", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    auto id = ParseImageRows(c.rows, "core", "p-core-1");
    if (c.want == "!") {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Message(), "Docker Compose returned invalid image identities");
    } else {
      ASSERT_TRUE(id) << id.error().Message();
      EXPECT_EQ(*id, c.want);
    }
  }
}

TEST(DockerErrorTest, Forms) {
  // With an exit code, the message gives only the status and drops Stderr ("secret detail" does
  // not appear). A bare error is appended after a colon, and an empty Outcome yields "x failed".
  compose::Outcome exit;
  exit.result.ExitCode = 2;
  exit.result.Stderr = "secret detail";
  exit.error = base::Error("exit status 2");
  EXPECT_EQ(DockerError("stream volume", exit).Message(), "stream volume: Docker exited with status 2");
  compose::Outcome err;
  err.error = base::Error("boom");
  EXPECT_EQ(DockerError("x", err).Message(), "x: boom");
  EXPECT_EQ(DockerError("x", compose::Outcome{}).Message(), "x failed");
}

// The streamer against a real child (sh standing in for docker).
TEST(ExecStreamerTest, StreamsBothWaysAndBoundsStandardError) {
  ExecStreamer sh("/bin/sh");
  const base::Context ctx = base::Context::Background();
  // The 3 << 20 = 3,145,728-byte input is far larger than a default pipe buffer, so cat's output
  // must be drained while input is still being written. A letter every 4099 bytes makes any lost
  // or reordered chunk change the result.
  std::string input(3 << 20, 'x');
  for (std::size_t i = 0; i < input.size(); i += 4099) input[i] = static_cast<char>('a' + i % 26);
  testing::StringSource source(input);
  std::string output;
  compose::Outcome cat = sh.Stream(ctx, {"-c", "cat"}, &source, [&](std::string_view chunk) {
    output.append(chunk);
    return base::Status{};
  });
  ASSERT_TRUE(cat.ok()) << cat.error->Message();
  EXPECT_EQ(output, input);

  // The child writes 200000 bytes to stderr. The captured Stderr must stop at exactly
  // kStreamStderrLimit, and the formatted error still shows only the status.
  compose::Outcome noisy =
      sh.Stream(ctx, {"-c", "head -c 200000 /dev/zero >&2; exit 2"}, nullptr, {});
  ASSERT_FALSE(noisy.ok());
  EXPECT_EQ(noisy.result.ExitCode, 2);
  EXPECT_EQ(noisy.result.Stderr.size(), kStreamStderrLimit);
  EXPECT_EQ(DockerError("stream volume", noisy).Message(), "stream volume: Docker exited with status 2");

  // A child that stops reading early ends the call with its own status.
  testing::StringSource unread(input);
  // The child exits without reading its 3 MiB input; the call must still report the child's own
  // exit code 3.
  compose::Outcome early = sh.Stream(ctx, {"-c", "exit 3"}, &unread, {});
  EXPECT_EQ(early.result.ExitCode, 3);

  // A failing sink ends an endless child.
  compose::Outcome endless = sh.Stream(ctx, {"-c", "yes"}, nullptr, [](std::string_view) {
    return base::Status(base::Fail("member write failed"));
  });
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error->Message(), "member write failed");

  // A missing executable is reported as exit code 127, the shell's command-not-found status.
  compose::Outcome missing = ExecStreamer("/nonexistent/docker").Stream(ctx, {}, nullptr, {});
  EXPECT_EQ(missing.result.ExitCode, 127);
}

// A local installation on disk and a fake Docker; the archive writer writes
// a marker file and publishes it.
class CreateFixture : public ::testing::Test {
 protected:
  // Every dependency is filled in, because Create requires all of them. reserve and publish are
  // the real file functions, so reservation and removal touch the disk.
  void SetUp() override {
    auto fx = config::testing::InstallationFixture::Create();
    ASSERT_TRUE(fx) << fx.error().Message();
    fixture_ = std::move(*fx);
    auto loaded = config::Load(fixture_->descriptor_path);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    installation_ = *loaded;
    runner_ = std::make_unique<FakeRunner>([this](const Call& call) { return Answer(call); });
    deps_.runner = runner_.get();
    deps_.streamer = &streamer_;
    // A fixed clock makes the timestamp in the default file name predictable; the expected path in
    // the first Create test depends on it.
    deps_.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1735787045)); };
    deps_.home = [this]() -> std::optional<std::string> { return fixture_->root + "/home"; };
    deps_.getcwd = [this]() -> base::Result<std::string> { return fixture_->root; };
    deps_.sourceRevision = [](const base::Context&, const config::Installation&) -> base::Result<std::string> {
      // A 40-character revision ends the default file name.
      return std::string(40, 'a');
    };
    // Sleeping only counts, so drain polling costs no time and the drain test can assert how many
    // waits happened.
    deps_.sleep = [this](std::chrono::seconds) { ++sleeps_; };
    deps_.reserve = ReserveOutput;
    deps_.publish = PublishReserved;
    // The writer captures its inputs, fails when write_error_ is set, and otherwise writes "ZIP"
    // to a temporary file beside the output and publishes it into the reservation. It then removes
    // the temporary and returns the publish status.
    deps_.writeArchive = [this](const base::Context&, const config::Installation&, ArchiveInputs& in) -> base::Status {
      inputs_ = in;
      if (write_error_) return base::Fail(*write_error_);
      const std::string temp = config::JoinPath({config::DirName(in.OutputPath), ".krv-backup-x.tmp"});
      if (auto st = config::testing::InstallationFixture::WriteFile(temp, "ZIP", 0600); !st) return st;
      auto published = in.Publish(*in.Reservation, temp);
      fs::remove(temp);
      return published;
    };
    deps_.authenticationFiles = [](const config::Installation&) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{};
    };
    // The real lifecycle lock in the control directory; the first Create test checks that its
    // owner file is gone afterwards.
    deps_.acquire = [](const config::Installation& inst) {
      return lifecycle::AcquireTransaction(inst.ControlDirectory());
    };
    deps_.restart.regenerate = [](const config::Installation&) { return base::Status{}; };
    // A 1 ms poll interval keeps the health wait after a restart short.
    deps_.restart.health.PollInterval = std::chrono::milliseconds(1);
  }

  // Replies are chosen by the first matching word, checked in this order. Calls the gate fake does
  // not claim fall through to the session, start and stop handling, and anything else gets an
  // empty success.
  compose::Outcome Answer(const Call& call) {
    const auto& a = call.args;
    if (Contains(a, "config")) {
      std::string volumes;
      for (const auto& v : RequiredVolumes("local")) {
        // Docker names are the logical names prefixed with "k_" (settings -> k_settings), so tests
        // can tell the two apart.
        volumes += (volumes.empty() ? "" : ",") + base::Sprintf(R"(%q:{"name":%q})", v, "k_" + v);
      }
      // init has no image, and the first Create test expects only two image identities, core and
      // frontend.
      return Ok(R"({"services":{"core":{"image":"core:1"},"frontend":{"image":"fe:1"},"init":{}},"volumes":{)" +
                volumes + "}}");
    }
    if (Contains(a, "volume")) {
      std::string out;
      for (const auto& v : RequiredVolumes("local")) {
        if (v == missing_volume_) continue;
        out += (out.empty() ? "" : ",") + base::Sprintf(R"({"Name":%q,"Driver":"local","Labels":{"a":"b"}})", "k_" + v);
      }
      // Docker prints the volumes it found and exits 1 when one is missing.
      if (!missing_volume_.empty()) return Failed(1, "Error: get k_" + missing_volume_ + ": no such volume", "[" + out + "]");
      return Ok("[" + out + "]");
    }
    // The last argument serves as both the service and the ID suffix, giving "sha256:core" for
    // core.
    if (Contains(a, "images")) return Ok(base::Sprintf(R"([{"ID":"sha256:%s","Service":%q}])", a.back(), a.back()));
    if (Contains(a, "ps")) {
      return Ok(running_ ? HealthyPs() : "[]");
    }
    if (auto reply = gate_.Answer(a)) return *reply;
    if (Contains(a, "session-inventory")) {
      // Each remaining poll reports one active, unarchived session and uses up one count; after
      // that every session is finished. The drain test sets 2 and expects 2 sleeps.
      if (active_polls_ > 0) {
        --active_polls_;
        return Ok(R"([{"status":"active","archived":false},{"status":"running","archived":true}])");
      }
      return Ok(R"([{"status":"finished"}])");
    }
    if (Contains(a, "start")) {
      ++starts_;
      // Each pending failure makes one start call fail with exit 1, then the counter runs out and
      // starts succeed.
      if (start_failures_ > 0) {
        --start_failures_;
        return Failed(1, "no");
      }
    }
    if (Contains(a, "stop")) ++stops_;
    return Ok("");
  }

  // Create acquires the lock itself through deps_.acquire.
  base::Result<Result> Run(const CreateRequest& request) {
    return Create(base::Context::Background(), installation_, request, deps_);
  }

  std::unique_ptr<config::testing::InstallationFixture> fixture_;
  config::Installation installation_;
  std::unique_ptr<FakeRunner> runner_;
  ExecStreamer streamer_{"/nonexistent"};
  Dependencies deps_;
  ArchiveInputs inputs_;
  std::optional<base::Error> write_error_;
  bool running_ = false;
  std::string missing_volume_;
  testing::FakeGate gate_;
  int active_polls_ = 0;
  int sleeps_ = 0;
  int starts_ = 0;
  int stops_ = 0;
  int start_failures_ = 0;
};

// When nothing is running, no exec or stop command may be issued. The manifest keeps the required
// volume order, with settings first.
TEST_F(CreateFixture, StoppedInstallationToDefaultPathWithoutOperatorCalls) {
  auto result = Run({});
  ASSERT_TRUE(result) << result.error().Message();
  const std::string id = config::BaseName(config::DirName(installation_.Path));
  EXPECT_EQ(result->Path, fixture_->root + "/home/.korvane/backups/" + id + "/korvane-" + id +
                              "-20250102T030405Z-" + std::string(40, 'a') + ".zip");
  EXPECT_TRUE(result->Warning.empty());
  std::ifstream in(result->Path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "ZIP");
  ASSERT_EQ(inputs_.Manifest.Volumes.size(), 7u);
  EXPECT_EQ(inputs_.Manifest.Volumes[0].LogicalName, "settings");
  EXPECT_EQ(inputs_.Manifest.Volumes[0].Name, "k_settings");
  ASSERT_EQ(inputs_.Manifest.Images.size(), 2u);
  EXPECT_EQ(inputs_.Manifest.Images[0], (ImageIdentity{"core", "core:1", "sha256:core"}));
  EXPECT_FALSE(inputs_.Manifest.IncludesSecrets);
  for (const auto& call : runner_->Calls()) {
    EXPECT_FALSE(Contains(call.args, "exec"));
    EXPECT_FALSE(Contains(call.args, "stop"));
  }
  EXPECT_FALSE(fs::exists(installation_.ControlDirectory() + "/" + lifecycle::kOwnerFileName));
}

// Two active polls give two sleeps. The services are stopped and started once each, and the gate
// is reopened.
TEST_F(CreateFixture, RunningInstallationIsQuiescedDrainedAndReopened) {
  running_ = true;
  active_polls_ = 2;
  CreateRequest request;
  request.Drain = true;
  auto result = Run(request);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(sleeps_, 2);
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(starts_, 1);
  EXPECT_FALSE(gate_.closed);
}

// Without --drain an active session is refused before anything is stopped, and the gate closed for
// the check is reopened.
TEST_F(CreateFixture, ActiveSessionWithoutDrainReopensTheGateAndStopsNothing) {
  running_ = true;
  active_polls_ = 1;
  auto result = Run({});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrActiveSessionsRequireDrain()));
  EXPECT_FALSE(gate_.closed);
  EXPECT_EQ(stops_, 0);
  EXPECT_EQ(starts_, 0);
}

// A gate the run found closed is left closed, though the services are still restarted.
TEST_F(CreateFixture, GateClosedBeforeStaysClosed) {
  running_ = true;
  gate_.closed = true;
  auto result = Run({});
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(gate_.closed);
  EXPECT_EQ(starts_, 1);
}

// The relative output is resolved against getcwd (the fixture root). After the failed write the
// reserved file is removed and the services come back.
TEST_F(CreateFixture, FailedWriteRemovesReservationAndRestartsServices) {
  running_ = true;
  write_error_ = base::Error("archive volume settings: stream volume: Docker exited with status 2");
  CreateRequest request;
  request.Output = "out/b.zip";
  auto result = Run(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), write_error_->Message());
  EXPECT_FALSE(fs::exists(fixture_->root + "/out/b.zip"));
  EXPECT_EQ(starts_, 1);
  EXPECT_FALSE(gate_.closed);
}

TEST_F(CreateFixture, RestartRepairedByRetryStillFailsAndExistingOutputIsKept) {
  running_ = true;
  // Two failures: the restart after publishing fails, and so does the first cleanup attempt. A
  // later start succeeds, yet the run still reports the cleanup error.
  start_failures_ = 2;  // the restart after writing, then the first cleanup attempt
  CreateRequest request;
  request.Output = fixture_->root + "/r.zip";
  auto result = Run(request);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message().find("backup maintenance cleanup restart: "), std::string::npos)
      << result.error().Message();
  // The archive was already published, so it is kept although the run failed.
  EXPECT_TRUE(fs::exists(fixture_->root + "/r.zip"));  // published before the restart failed
  EXPECT_FALSE(gate_.closed);

  running_ = false;
  auto again = Run(request);
  ASSERT_FALSE(again);
  // The reservation is exclusive, so a second run with the same output refuses and leaves the
  // earlier content intact.
  EXPECT_EQ(again.error().Message(), "backup output already exists");
  std::ifstream in(fixture_->root + "/r.zip");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "ZIP");
}

TEST_F(CreateFixture, MissingVolumeIsNamedThoughDockerExitsWithStatusOne) {
  missing_volume_ = "sessions";
  auto missing = Run({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "required backup volume \"sessions\" is unavailable");
  // The unavailable volume is found before quiescing, so nothing is stopped.
  EXPECT_EQ(stops_, 0);
}

TEST_F(CreateFixture, RefusalsBeforeAnyChange) {
  CreateRequest request;
  request.IncludeSecrets = true;
  auto refused = Run(request);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrIncludeSecretsRequiresYes()));
  // Both refusals happen before any Docker call.
  EXPECT_TRUE(runner_->Calls().empty());

  fixture_->env["OPENAI_API_KEY"] = "sk-inline";
  ASSERT_TRUE(fixture_->Write());
  auto inline_secret = Run({});
  ASSERT_FALSE(inline_secret);
  EXPECT_EQ(inline_secret.error().Message(), "installation environment contains an inline secret value");
  EXPECT_TRUE(runner_->Calls().empty());
}

}  // namespace
}  // namespace krv::backup
