/*
 * Tests the workspace command line parser, the request envelope and container name, the strict
 * decoding and validation of the maintenance result, its redacted JSON and human renderings, and
 * Execute against a scripted docker runner. The Execute tests build an installation on disk in
 * SetUp; Answer scripts both routes of image selection and the run itself, capturing the override
 * file's text while the run is in progress. After each Execute, Leftovers checks that the control
 * directory holds nothing, which is how the tests prove that the override and its directory were
 * removed on every way out.
 */
#include "workspace/workspace.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/testing/fixture.h"
#include "dockerstep/dockerstep.h"
#include "dockerstep/fake_runner.h"
#include "lifecycle/lock.h"

namespace krv::workspace {
namespace {

namespace fs = std::filesystem;
using dockerstep::testing::Call;
using dockerstep::testing::ComposeWords;
using dockerstep::testing::DockerMissing;
using dockerstep::testing::Failed;
using dockerstep::testing::FakeRunner;
using dockerstep::testing::Ok;
using dockerstep::testing::Starts;

// Forty lower-case hex digits, the shape of a valid workspace revision; forty 'A's are refused
// below.
const std::string kHex40(40, 'a');
// Sixty-four hex digits, used as decide's source-id and revision and, with "sha256:", as the
// descriptor blob.
const std::string kHex64(64, 'b');
// An image ID that detail::ImmutableImageID accepts: "sha256:" and 64 lower-case hex digits.
const std::string kImage = "sha256:" + std::string(64, 'c');

// Each case expects either the exact error message or the verb from OperatorCommand. The cases
// show that a workspace name of two letters or with upper case is refused, that options may come
// in any order ("--json" before "--workspace"), and that a 63-character source-id fails the decide
// check while 64 hex digits pass.
TEST(WorkspaceParse, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
    std::string verb;
  };
  const Case cases[] = {
      {{}, "workspace requires a subcommand", ""},
      {{"inspect"}, "--workspace is required", ""},
      {{"inspect", "--workspace", "ab"}, "--workspace must match [a-z][a-z0-9-]{2,62}", ""},
      {{"inspect", "--workspace", "Abc"}, "--workspace must match [a-z][a-z0-9-]{2,62}", ""},
      {{"inspect", "--workspace"}, "--workspace requires a value", ""},
      {{"inspect", "--workspace", "abc", "--workspace", "abd"},
       "--workspace must be supplied exactly once", ""},
      {{"inspect", "--workspace", "abc", "--json", "--json"}, "--json may be supplied once", ""},
      {{"inspect", "--workspace", "abc", "--"}, "passthrough separators are not supported", ""},
      {{"inspect", "--workspace", "abc", "-x"}, "unknown workspace option \"-x\"", ""},
      {{"inspect", "--json", "--workspace", "abc"}, "", "inspect"},
      {{"preprocess"}, "workspace preprocess requires run or clear", ""},
      {{"preprocess", "drop"}, "unknown workspace preprocess command \"drop\"", ""},
      {{"preprocess", "run", "--workspace", "ws-1"}, "", "preprocess-run"},
      {{"preprocess", "clear", "--workspace", "ws-1"}, "", "preprocess-clear"},
      {{"evidence"}, "workspace evidence requires consolidate, refresh or decide", ""},
      {{"evidence", "drop"}, "workspace evidence requires consolidate, refresh or decide", ""},
      {{"evidence", "refresh", "--workspace", "abc", "--source-id", "x"},
       "invalid Evidence decision flags", ""},
      {{"evidence", "decide", "--workspace", "abc", "--source-id"}, "invalid Evidence decision flags", ""},
      {{"evidence", "decide", "--workspace", "abc", "--decision", "keep", "--decision", "keep"},
       "invalid Evidence decision flags", ""},
      {{"evidence", "decide", "--workspace", "abc", "--source-id", std::string(63, 'a'),
        "--revision", kHex64, "--decision", "keep"},
       "decide requires source-id, revision and decision keep or replace", ""},
      {{"evidence", "decide", "--workspace", "abc", "--source-id", kHex64, "--revision", kHex64,
        "--decision", "drop"},
       "decide requires source-id, revision and decision keep or replace", ""},
      {{"evidence", "decide", "--source-id", kHex64, "--revision", kHex64, "--decision", "replace",
        "--workspace", "abc"},
       "", "evidence-decide"},
      {{"evidence", "consolidate", "--workspace", "abc"}, "", "evidence-consolidate"},
      {{"pull"}, "unknown workspace command \"pull\"", ""},
  };
  // ASSERT on the accepted path stops before OperatorCommand could be called on an error result.
  for (const Case& c : cases) {
    auto parsed = Parse(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().Message();
      EXPECT_EQ(parsed->OperatorCommand(), c.verb);
    } else {
      ASSERT_FALSE(parsed) << c.error;
      EXPECT_EQ(parsed.error().Message(), c.error);
    }
  }
}

// The envelope uses camelCase keys, always starts with schemaVersion 1 and ends in one line feed;
// the --json flag does not appear in it, and an inspect envelope carries only the workspace. The
// names show the replacements: "a_b" becomes "a-b" and "p/q:r@s" becomes "p-q-r-s".
TEST(WorkspaceParse, EnvelopeAndContainerName) {
  auto decide = Parse({"evidence", "decide", "--workspace", "abc", "--source-id", kHex64,
                       "--revision", kHex64, "--decision", "keep", "--json"});
  ASSERT_TRUE(decide);
  EXPECT_TRUE(decide->JSON);
  EXPECT_EQ(*EncodeEnvelope(*decide), "{\"schemaVersion\":1,\"workspaceId\":\"abc\",\"sourceId\":\"" +
                                          kHex64 + "\",\"revision\":\"" + kHex64 +
                                          "\",\"decision\":\"keep\"}\n");
  auto inspect = Parse({"inspect", "--workspace", "abc"});
  EXPECT_EQ(*EncodeEnvelope(*inspect), "{\"schemaVersion\":1,\"workspaceId\":\"abc\"}\n");
  EXPECT_EQ(OwnedContainerName("a_b", "ws-1", "evidence-decide"), "a-b-ws-1-evidence-decide");
  EXPECT_EQ(OwnedContainerName("p/q:r@s", "abc", "inspect"), "p-q-r-s-abc-inspect");
}

// A valid succeeded result with one member replaced (null removes it).
std::string ResultWith(const std::string& key, const nlohmann::json& value) {
  // The smallest result the tests treat as valid; completedStages is an empty array because an
  // absent or null list is refused.
  nlohmann::json r = {{"schemaVersion", 1},
                      {"status", "succeeded"},
                      {"code", "ok"},
                      {"workspaceId", "ws-1"},
                      {"workspaceRevision", kHex40},
                      {"descriptorBlob", "sha256:" + kHex64},
                      {"operation", "inspect"},
                      {"completedStages", nlohmann::json::array()}};
  // An empty key leaves the base untouched. A discarded value deletes the member, and any other
  // value replaces it, so nullptr stores a JSON null rather than removing the member.
  if (!key.empty()) {
    if (value.is_discarded()) {
      r.erase(key);
    } else {
      r[key] = value;
    }
  }
  return r.dump();
}

// The cases show that an unknown member, even one nested in an artifact identity, is reported as
// invalid JSON, and that a second object counts as trailing output while trailing whitespace is
// accepted. schemaVersion must be an integer (1.0 and "1" are refused), and count values must be
// integers. A code of only a space counts as omitted. A digest needs the "sha256:" prefix, and
// "sha256:1" passes.
TEST(WorkspaceResult, ValidationRules) {
  // A discarded JSON value, passed to ResultWith to remove a member instead of nulling it.
  const nlohmann::json kRemove = nlohmann::json(nlohmann::json::value_t::discarded);
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Shows that a failed result passes validation with an empty revision and an empty descriptor
  // blob.
  const std::string failed_empty =
      R"({"schemaVersion":1,"status":"failed","code":"x","workspaceId":"ws-1","workspaceRevision":"",)"
      R"("descriptorBlob":"","operation":"inspect","completedStages":[]})";
  const Case cases[] = {
      {ResultWith("", nullptr), ""},
      {failed_empty, ""},
      {ResultWith("extra", 1), "workspace maintenance returned invalid JSON"},
      {ResultWith("", nullptr) + ResultWith("", nullptr), "workspace maintenance returned trailing output"},
      {ResultWith("", nullptr) + " \n", ""},
      {"[]", "workspace maintenance returned invalid JSON"},
      {"", "workspace maintenance returned invalid JSON"},
      {"{\"schemaVersion\":1,", "workspace maintenance returned invalid JSON"},
      {ResultWith("schemaVersion", 1.0), "workspace maintenance returned invalid JSON"},
      {ResultWith("schemaVersion", "1"), "workspace maintenance returned invalid JSON"},
      {ResultWith("counts", {{"a", 1.5}}), "workspace maintenance returned invalid JSON"},
      {ResultWith("artifactIdentities", {{{"kind", "k"}, {"digest", "sha256:1"}, {"x", 1}}}),
       "workspace maintenance returned invalid JSON"},
      {ResultWith("schemaVersion", 2), "workspace maintenance returned an unsupported schema version"},
      {ResultWith("workspaceId", "WS"), "workspace maintenance returned an invalid workspace identity"},
      {ResultWith("workspaceRevision", std::string(40, 'A')),
       "workspace maintenance returned an invalid workspace revision"},
      {ResultWith("descriptorBlob", "sha256:" + std::string(63, 'a')),
       "workspace maintenance returned an invalid descriptor digest"},
      {ResultWith("status", "done"), "workspace maintenance returned an invalid status"},
      {ResultWith("code", " "), "workspace maintenance omitted required fields"},
      {ResultWith("operation", kRemove), "workspace maintenance omitted required fields"},
      {ResultWith("completedStages", nullptr), "workspace maintenance omitted required fields"},
      {ResultWith("completedStages", kRemove), "workspace maintenance omitted required fields"},
      {ResultWith("artifactIdentities", {{{"kind", "k"}, {"digest", "md5:1"}}}),
       "workspace maintenance returned an invalid artifact identity"},
      {ResultWith("artifactIdentities", {{{"kind", " "}, {"digest", "sha256:1"}}}),
       "workspace maintenance returned an invalid artifact identity"},
      {ResultWith("artifactIdentities", {{{"kind", "k"}, {"digest", "sha256:1"}}}), ""},
  };
  for (const Case& c : cases) {
    auto parsed = ParseResponse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.text << ": " << parsed.error().Message();
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().Message(), c.error) << c.text;
    }
  }
  // failed maps to 1 and blocked to 3; dry_run, another accepted status, maps to 0 like succeeded.
  EXPECT_EQ(ExitCodeOf(*ParseResponse(failed_empty)), 1);
  EXPECT_EQ(ExitCodeOf(*ParseResponse(ResultWith("status", "blocked"))), 3);
  EXPECT_EQ(ExitCodeOf(*ParseResponse(ResultWith("status", "dry_run"))), 0);
}

// The secret contains a double quote, so the encoded output is parsed back to show that redaction
// leaves it valid JSON. The secret is also planted as a childRuns key, so map keys are checked for
// redaction as well.
TEST(WorkspaceResult, OutputIsRedactedAndStaysValidJSON) {
  const std::string secret = "hunter2\"secret";
  nlohmann::json r = nlohmann::json::parse(ResultWith("", nullptr));
  r["warnings"] = {"token leaked: " + secret, "line\u0001two"};
  r["completedStages"] = {"b", "a"};
  r["runId"] = "run-" + secret;
  r["childRuns"] = {{secret, "x"}};
  auto parsed = ParseResponse(r.dump());
  ASSERT_TRUE(parsed) << parsed.error().Message();

  // Redaction replaces each occurrence with "[REDACTED]". completedStages keeps its order (b, a),
  // and the empty counts map is left out entirely.
  const std::string encoded = EncodeResult(*parsed, {secret});
  EXPECT_EQ(encoded.find("hunter2"), std::string::npos) << encoded;
  auto back = nlohmann::json::parse(encoded);
  EXPECT_EQ(back["runId"], "run-[REDACTED]");
  EXPECT_EQ(back["completedStages"], nlohmann::json({"b", "a"}));
  EXPECT_FALSE(back.contains("counts"));
  EXPECT_EQ(back["childRuns"].begin().key(), "[REDACTED]");

  // The human form lists the completed stages sorted ("a, b") and prints the control character in
  // the warning as it stands. It shows no descriptor blob and no child runs.
  const std::string human = Human(*parsed, {secret});
  EXPECT_EQ(human.find("hunter2"), std::string::npos) << human;
  EXPECT_EQ(human,
            "workspace: ws-1\noperation: inspect\nstatus: succeeded\ncode: ok\nrevision: " + kHex40 +
                "\nrun: run-[REDACTED]\ncompleted: a, b\nwarning: token leaked: [REDACTED]\n"
                "warning: line\u0001two\n");
  // An empty stage list produces no "completed:" line at all.
  parsed->CompletedStages = std::vector<std::string>{};
  EXPECT_EQ(Human(*parsed, {}).find("completed:"), std::string::npos);
}

// An installation on disk and a scripted docker for Execute.
class ExecuteTest : public ::testing::Test {
 protected:
  // Creates an installation on disk, loads it back from its descriptor, and prepares an inspect
  // request for workspace ws-1, which every Execute test reuses.
  void SetUp() override {
    auto created = config::testing::InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    auto loaded = config::Load(fixture_->descriptor_path);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    installation_ = *loaded;
    request_ = *Parse({"inspect", "--workspace", "ws-1"});
  }

  // Answers the image selection with a running core container, and the run
  // with the given outcome; records the override text while it exists.
  compose::Outcome Answer(const Call& call, const compose::Outcome& run) {
    // Image selection takes one of two routes. If "ps -q core" prints a container, docker inspect
    // gives that container's image. If it prints nothing, the rendered Compose config yields the
    // tag korvane/core:1, which image inspect then resolves. Any call not scripted here fails with
    // "unexpected call", so an extra docker call makes the test fail.
    const auto words = ComposeWords(call.args);
    if (Starts(words, {"ps", "-q", "core"})) return Ok(core_container_ ? "abc123\n" : "");
    if (Starts(call.args, {"inspect", "--format", "{{.Image}}", "abc123"})) return Ok(kImage + "\n");
    if (Starts(words, {"config", "--format", "json"})) {
      return Ok(R"({"services":{"core":{"image":"korvane/core:1"}}})");
    }
    if (Starts(call.args, {"image", "inspect", "--format", "{{.Id}}", "korvane/core:1"})) {
      return Ok(kImage + "\n");
    }
    if (Starts(words, {"run"})) {
      // The override path is taken as the argument just before the compose words. Reading the file
      // here proves it still exists while the container runs.
      const std::string& path = call.args[call.args.size() - words.size() - 1];
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      override_seen_ = text.str();
      return run;
    }
    return Failed(1, "unexpected call");
  }

  // Lists every name in the control directory. The error_code overload keeps a missing directory
  // from throwing and yields an empty list.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(installation_.ControlDirectory(), ec)) {
      const std::string name = entry.path().filename().string();
      names.push_back(name);
    }
    return names;
  }

  std::unique_ptr<config::testing::InstallationFixture> fixture_;
  config::Installation installation_;
  Request request_;
  // Whether "ps -q core" reports a running core container; when false, selection falls back to the
  // rendered tag.
  bool core_container_ = true;
  std::string override_seen_;
};

// The override pins both core and workspace-maintenance to the resolved ID with pull_policy never.
// Only three docker calls happen here, and the run gets --rm, --no-deps, --no-TTY, a fixed name of
// project, workspace and verb, and the envelope on standard input.
TEST_F(ExecuteTest, PinsTheRunningCoreImageAndCleansUp) {
  FakeRunner runner([&](const Call& c) { return Answer(c, Ok(ResultWith("", nullptr))); });
  auto result = Execute(base::Context::Background(), runner, request_, installation_);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Status, "succeeded");
  EXPECT_EQ(override_seen_, "services:\n  core:\n    image: \"" + kImage +
                                "\"\n    pull_policy: never\n  workspace-maintenance:\n    image: \"" +
                                kImage + "\"\n    pull_policy: never\n");
  const auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 3u);  // ps, inspect, run: the rendered tag is not consulted
  const auto run_words = ComposeWords(calls[2].args);
  EXPECT_EQ(run_words, (std::vector<std::string>{"run", "--rm", "--no-deps", "--no-TTY", "--name",
                                                 installation_.ProjectName() + "-ws-1-inspect",
                                                 "workspace-maintenance", "inspect"}));
  EXPECT_EQ(calls[2].stdin_data, "{\"schemaVersion\":1,\"workspaceId\":\"ws-1\"}\n");
  EXPECT_TRUE(Leftovers().empty());
}

// Without a core container there are four calls: ps, config, image inspect and the run.
TEST_F(ExecuteTest, FallsBackToTheRenderedTagWithoutCoreContainer) {
  core_container_ = false;
  FakeRunner runner([&](const Call& c) { return Answer(c, Ok(ResultWith("", nullptr))); });
  auto result = Execute(base::Context::Background(), runner, request_, installation_);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_NE(override_seen_.find(kImage), std::string::npos);
  EXPECT_EQ(runner.Calls().size(), 4u);
}

// A nonzero exit whose output still validates returns that result. Otherwise the error carries the
// stage and class with trimmed stderr ("  boom \n" becomes "boom"), or "exit status N" when stderr
// is empty. A missing docker gives class unavailable. "{}" is refused for its schema version
// before any required-field check.
TEST_F(ExecuteTest, OutcomesOfTheRun) {
  struct Case {
    compose::Outcome run;
    std::string error;  // empty: a result
    std::string status;
  };
  const Case cases[] = {
      // A failed container that still answered validly: the answer stands.
      {Failed(1, "exit", ResultWith("status", "blocked")), "", "blocked"},
      {Failed(2, "  boom \n", "not json"), "stage=compose-run class=nonzero-exit: boom", ""},
      // A command missing inside the container exits 127 too: docker itself ran.
      {Failed(127, "", ""), "stage=compose-run class=nonzero-exit: exit status 127", ""},
      {DockerMissing(), "stage=compose-run class=unavailable: exec: \"docker\": executable file not found in $PATH", ""},
      {Ok("{}"), "workspace maintenance returned an unsupported schema version", ""},
  };
  for (const Case& c : cases) {
    FakeRunner runner([&](const Call& call) { return Answer(call, c.run); });
    auto result = Execute(base::Context::Background(), runner, request_, installation_);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().Message();
      EXPECT_EQ(result->Status, c.status);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), c.error);
    }
    EXPECT_TRUE(Leftovers().empty());
  }
}

// Each case overrides some calls and lets the rest fall through to Answer. A short container image
// ID, a missing docker at ps, a rendered config without core, and a non-JSON render each fail
// before the run. Every case checks that no override was ever read and nothing is left behind.
TEST_F(ExecuteTest, ImageSelectionFailures) {
  struct Case {
    std::function<std::optional<compose::Outcome>(const Call&)> answer;
    std::string error;
  };
  const Case cases[] = {
      {[](const Call& c) -> std::optional<compose::Outcome> {
         // Only docker inspect of the container answers here, so ps still reports abc123 through
         // Answer.
         if (Starts(c.args, {"inspect"})) return Ok("sha256:abc\n");
         return std::nullopt;
       },
       "selected core image did not resolve to an immutable sha256 image id"},
      {[](const Call& c) -> std::optional<compose::Outcome> {
         if (Starts(ComposeWords(c.args), {"ps"})) return DockerMissing();
         return std::nullopt;
       },
       "stage=image-inspect class=unavailable: exec: \"docker\": executable file not found in $PATH"},
      {[](const Call& c) -> std::optional<compose::Outcome> {
         if (Starts(ComposeWords(c.args), {"ps"})) return Ok("");
         if (Starts(ComposeWords(c.args), {"config"})) return Ok("{\"services\":{}}");
         return std::nullopt;
       },
       "selected core image is unavailable"},
      {[](const Call& c) -> std::optional<compose::Outcome> {
         if (Starts(ComposeWords(c.args), {"ps"})) return Ok("");
         if (Starts(ComposeWords(c.args), {"config"})) return Ok("services:");
         return std::nullopt;
       },
       "rendered Compose configuration is invalid"},
  };
  for (const Case& c : cases) {
    FakeRunner runner([&](const Call& call) {
      if (auto answered = c.answer(call)) return *answered;
      return Answer(call, Ok(ResultWith("", nullptr)));
    });
    auto result = Execute(base::Context::Background(), runner, request_, installation_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), c.error);
    EXPECT_TRUE(override_seen_.empty());
    EXPECT_TRUE(Leftovers().empty());
  }
}

// The test takes the lifecycle lock itself first. Execute must return ErrLockBusy without issuing
// any docker call, and the lock is released explicitly afterwards.
TEST_F(ExecuteTest, RefusesAtOnceWhileAnotherLifecycleOperationRuns) {
  auto held = lifecycle::Acquire(std::filesystem::path(installation_.ControlDirectory()));
  ASSERT_TRUE(held) << held.error().Message();
  FakeRunner runner([&](const Call& c) { return Answer(c, Ok(ResultWith("", nullptr))); });
  auto result = Execute(base::Context::Background(), runner, request_, installation_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(lifecycle::ErrLockBusy()));
  EXPECT_TRUE(runner.Calls().empty());
  ASSERT_TRUE((*held)->Release());
}

// The sweep removes a prefixed directory holding only an override file. It keeps a prefixed
// directory with other contents and any unprefixed directory.
TEST_F(ExecuteTest, SweepsOverridesOfKilledRequests) {
  const std::string control = installation_.ControlDirectory();
  fs::create_directories(control + "/workspace-maintenance-dead");
  std::ofstream(control + "/workspace-maintenance-dead/override.yaml") << "services:\n";
  fs::create_directories(control + "/workspace-maintenance-foreign/sub");
  fs::create_directories(control + "/other");
  FakeRunner runner([&](const Call& c) { return Answer(c, Ok(ResultWith("", nullptr))); });
  ASSERT_TRUE(Execute(base::Context::Background(), runner, request_, installation_));
  EXPECT_FALSE(fs::exists(control + "/workspace-maintenance-dead"));
  EXPECT_TRUE(fs::exists(control + "/workspace-maintenance-foreign/sub"));
  EXPECT_TRUE(fs::exists(control + "/other"));
}

// The hook inspects the override while it exists, since Execute removes it before returning. lstat
// does not follow links, so the file must be a regular file with mode 0600 and its directory must
// have mode 0700.
TEST_F(ExecuteTest, OverrideIsPrivateWhileItExists) {
  struct stat file_st {}, dir_st {};
  ExecuteDeps deps;
  deps.OverrideWritten = [&](const std::string& path) {
    // A failed ASSERT here returns only from the lambda; the mode checks below then fail on the
    // zeroed stat structs.
    ASSERT_EQ(::lstat(path.c_str(), &file_st), 0);
    ASSERT_EQ(::lstat(fs::path(path).parent_path().c_str(), &dir_st), 0);
  };
  FakeRunner runner([&](const Call& c) { return Answer(c, Ok(ResultWith("", nullptr))); });
  ASSERT_TRUE(Execute(base::Context::Background(), runner, request_, installation_, deps));
  EXPECT_EQ(file_st.st_mode & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(file_st.st_mode));
  EXPECT_EQ(dir_st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace krv::workspace
