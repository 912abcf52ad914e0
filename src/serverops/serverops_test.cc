/*
 * Table-driven checks of container-listing and migration-status decoding, of redacted output and
 * exit codes, and end-to-end runs of Remove and MigrateSessions against a FakeRunner. The fixture
 * builds a server installation whose four root directories exist on disk. Answer scripts docker so
 * that ps returns listing_ until rm runs and after_ from then on, and on_rm_ can change the disk
 * during rm. MigrationTest identifies the override file by its argument position, reads it during
 * the verifying config call, and afterwards checks that no override directory remains.
 */
#include "serverops/serverops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "config/testing/fixture.h"
#include "dockerstep/dockerstep.h"
#include "dockerstep/fake_runner.h"

namespace krv::serverops {
namespace {

namespace fs = std::filesystem;
using dockerstep::testing::Call;
using dockerstep::testing::ComposeWords;
using dockerstep::testing::Failed;
using dockerstep::testing::FakeRunner;
using dockerstep::testing::Ok;
using dockerstep::testing::Starts;

// One container as a JSON line, named p-<service>-1; e.g. Line("c1", "core", "exited") yields ID
// c1, Name p-core-1.
std::string Line(const std::string& id, const std::string& service, const std::string& state) {
  return R"({"ID":")" + id + R"(","Name":"p-)" + service + R"(-1","Service":")" + service +
         R"(","State":")" + state + "\"}\n";
}

const std::string kRefused = "server operation refused in the current state: ";

TEST(ServerOpsParse, ContainerListings) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    std::size_t count;
  };
  // Empty text and "[]" are accepted with no containers. "Exited" is accepted because decoding
  // ignores state. A foreign service, an empty ID, a missing Name and an ID reused across services
  // are each refused.
  const Case cases[] = {
      {"", "", 0},
      {"[]\n", "", 0},
      {Line("c1", "core", "exited") + Line("f1", "frontend", "Exited"), "", 2},
      {"[" + Line("c1", "core", "exited") + "]", "", 1},
      {Line("q1", "qdrant", "exited"), "Compose returned an unexpected removal target", 0},
      {R"({"ID":"","Name":"n","Service":"core"})", "Compose returned an unexpected removal target", 0},
      {R"({"ID":"c1","Service":"core"})", "Compose returned an unexpected removal target", 0},
      {Line("c1", "core", "exited") + Line("c1", "frontend", "exited"),
       "Compose returned duplicate container IDs", 0},
      {"not json", "Compose returned invalid container status", 0},
      {R"({"ID":1})", "Compose returned invalid container status", 0},
  };
  for (const Case& c : cases) {
    auto parsed = detail::ParseContainers(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.text << parsed.error().Message();
      EXPECT_EQ(parsed->size(), c.count);
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().Message(), kRefused + c.error);
      EXPECT_TRUE(parsed.error().Is(ErrServerOperationRefused()));
    }
  }
}

TEST(ServerOpsParse, MigrationStatus) {
  const std::string unverified = kRefused + "migration did not return verified JSON status";
  // Covers a null array, a missing key, an extra key, a non-string entry, a top-level array, and a
  // second object after the first (trailing output). Trailing newlines alone are accepted.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"applied":["a"],"drifted":[],"pending":[]})", ""},
      {R"({"applied":[],"drifted":[],"pending":null})", unverified},
      {R"({"applied":[],"drifted":[]})", unverified},
      {R"({"applied":[],"drifted":[],"pending":[],"x":[]})", unverified},
      {R"({"applied":[1],"drifted":[],"pending":[]})", unverified},
      {R"([])", unverified},
      {R"({"applied":[],"drifted":[],"pending":[]} {})", kRefused + "migration returned trailing output"},
      {"{\"applied\":[],\"drifted\":[],\"pending\":[]}\n\n", ""},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = ParseMigrationStatus(text);
    if (error.empty()) {
      EXPECT_TRUE(parsed) << text;
    } else {
      ASSERT_FALSE(parsed) << text;
      EXPECT_EQ(parsed.error().Message(), error);
    }
  }
}

TEST(ServerOpsOutput, RedactedListingStatusAndExitCodes) {
  // The secret contains a quote to show redaction happens before JSON escaping.
  const std::vector<std::string> secrets = {"s3cr\"t"};
  EXPECT_EQ(RemovalTargets("proj", {}, secrets), "Removal targets for installation project proj:\n  (none)\n");
  EXPECT_EQ(RemovalTargets("proj", {{"id1", "name-s3cr\"t", "core", "exited"}}, secrets),
            "Removal targets for installation project proj:\n"
            "  service=core name=name-[REDACTED] id=id1 state=exited\n");
  MigrationStatus status{{"m1", "leak s3cr\"t"}, {}, {}};
  EXPECT_EQ(EncodeMigrationStatus(status, secrets),
            R"({"applied":["m1","leak [REDACTED]"],"drifted":[],"pending":[]})");

  std::ostringstream err;
  EXPECT_EQ(Failure(err, ErrExplicitConfirmationIsRequired(), {}), 2);
  EXPECT_EQ(Failure(err, base::Errorf("%w: x", ErrServerOperationRefused()), {}), 2);
  // Simulates docker missing from PATH: the class becomes "unavailable", the exit code 1, and the
  // stderr text is still redacted.
  compose::Outcome missing;
  missing.result.ExitCode = 127;
  missing.result.Stderr = "docker: not found s3cr\"t\n";
  missing.error = base::Errorf("exec: \"docker\": %w", compose::ErrExecutableNotFound());
  err.str("");
  EXPECT_EQ(Failure(err,
                    dockerstep::FailureOf(base::Context::Background(), kStageContainerInspection,
                                          missing, dockerstep::Message::kStageOnly),
                    secrets),
            1);
  EXPECT_EQ(err.str(),
            "krv: stage=container-inspection class=unavailable: docker: not found [REDACTED]\n");
}

// A server installation with its preserved directories, and a scripted docker.
class ServerOpsTest : public ::testing::Test {
 public:
  // The four roots are real directories because Remove stats each preservation path before and
  // after removal.
  void SetUp() override {
    auto created = config::testing::InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    fixture_->descriptor["profile"] = "server";
    for (const char* key : {"KRV_DATA_ROOT", "KRV_PI_STATE_ROOT", "KRV_WORKSPACE_REGISTRY_ROOT",
                            "KRV_BACKUP_ROOT"}) {
      const std::string dir = fixture_->root + "/" + key;
      fs::create_directories(dir);
      fixture_->env[key] = dir;
    }
    ASSERT_TRUE(fixture_->Write());
    auto loaded = config::Load(fixture_->descriptor_path);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    installation_ = *loaded;
  }

  // ps answers with listing before removal and with after once rm ran.
  compose::Outcome Answer(const Call& call) {
    // ps is matched after the Compose prefix, while rm is matched on the raw arguments, because
    // Remove sends rm as a plain docker command.
    const auto words = ComposeWords(call.args);
    if (Starts(words, {"ps"})) return Ok(removed_ ? after_ : listing_);
    if (Starts(call.args, {"rm"})) {
      removed_ = true;
      // Runs during rm, between the two stat passes of Remove, to simulate a concurrent change on
      // disk.
      if (on_rm_) on_rm_();
      return Ok("");
    }
    // Any other command fails, so an unexpected call surfaces as an error.
    return Failed(1, "unexpected");
  }

  bool RemoveCalled(const FakeRunner& runner) {
    for (const Call& call : runner.Calls()) {
      if (Starts(call.args, {"rm"})) return true;
    }
    return false;
  }

  std::unique_ptr<config::testing::InstallationFixture> fixture_;
  config::Installation installation_;
  std::string listing_ = Line("c1", "core", "exited") + Line("f1", "frontend", "exited");
  // Empty, so after rm the second listing shows nothing left.
  std::string after_;
  bool removed_ = false;
  std::function<void()> on_rm_;
};

TEST_F(ServerOpsTest, RemovesExactlyTheConfirmedStoppedContainers) {
  FakeRunner runner([&](const Call& c) { return Answer(c); });
  // The confirmed IDs are given in the opposite order to the listing, which still matches as a
  // set.
  Removal removal = Remove(base::Context::Background(), runner, {"f1", "c1"}, installation_);
  ASSERT_FALSE(removal.Error) << removal.Error->Message();
  EXPECT_EQ(removal.Containers.size(), 2u);
  EXPECT_EQ(removal.PreservedPaths, 5u);  // four roots and the secrets file
  const auto calls = runner.Calls();
  // Three calls: ps, rm, then the verifying ps.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(ComposeWords(calls[0].args),
            (std::vector<std::string>{"ps", "--all", "--format", "json", "core", "frontend"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"rm", "c1", "f1"}));
}

TEST_F(ServerOpsTest, RefusalsRemoveNothing) {
  struct Case {
    std::string listing;
    std::vector<std::string> ids;
    std::string error;
    std::size_t listed;
  };
  // Covers a running container (refused, but the listing is kept), no IDs (confirmation required),
  // a subset, a superset, a duplicate, and an ID confirmed against an empty listing.
  const Case cases[] = {
      {Line("c1", "core", "running"), {"c1"}, kRefused + "core is not stopped", 1},
      {Line("c1", "core", "exited") + Line("f1", "frontend", "exited"), {}, "explicit confirmation is required", 2},
      {Line("c1", "core", "exited") + Line("f1", "frontend", "exited"), {"c1"},
       kRefused + "confirmed container IDs differ from current targets", 2},
      {Line("c1", "core", "exited") + Line("f1", "frontend", "exited"), {"c1", "f1", "x"},
       kRefused + "confirmed container IDs differ from current targets", 2},
      {Line("c1", "core", "exited") + Line("f1", "frontend", "exited"), {"c1", "c1"},
       kRefused + "confirmed container IDs differ from current targets", 2},
      {"", {"X"}, kRefused + "confirmed container IDs differ from current targets", 0},
  };
  for (const Case& c : cases) {
    listing_ = c.listing;
    FakeRunner runner([&](const Call& call) { return Answer(call); });
    Removal removal = Remove(base::Context::Background(), runner, c.ids, installation_);
    ASSERT_TRUE(removal.Error);
    EXPECT_EQ(removal.Error->Message(), c.error);
    EXPECT_EQ(removal.Containers.size(), c.listed);
    EXPECT_FALSE(RemoveCalled(runner));
  }

  // A local profile is refused before any Docker call.
  installation_.Profile = "local";
  FakeRunner runner([&](const Call& call) { return Answer(call); });
  Removal local = Remove(base::Context::Background(), runner, {"c1", "f1"}, installation_);
  EXPECT_EQ(local.Error->Message(), kRefused + "removal requires a server installation");
  EXPECT_TRUE(runner.Calls().empty());
}

TEST_F(ServerOpsTest, VerifiesTheOutcomeOfRemoval) {
  // A container that appears again.
  after_ = Line("c2", "core", "exited");
  FakeRunner again([&](const Call& c) { return Answer(c); });
  Removal removal = Remove(base::Context::Background(), again, {"c1", "f1"}, installation_);
  EXPECT_EQ(removal.Error->Message(), kRefused + "installation containers changed during removal");

  // A preserved directory replaced while the containers were removed.
  after_.clear();
  // Reset because the fixture's state carries over from the first removal.
  removed_ = false;
  const std::string data = fixture_->env["KRV_DATA_ROOT"];
  // Renaming and recreating the directory keeps the path but gives it a new inode.
  on_rm_ = [&] {
    fs::rename(data, data + ".old");
    fs::create_directories(data);
  };
  FakeRunner replaced([&](const Call& c) { return Answer(c); });
  removal = Remove(base::Context::Background(), replaced, {"c1", "f1"}, installation_);
  EXPECT_EQ(removal.Error->Message(), kRefused + "a preserved path changed during removal");
}

// Answers of the migration's Docker calls.
class MigrationTest : public ServerOpsTest {
 public:
  compose::Outcome MigrationAnswer(const Call& call) {
    const auto words = ComposeWords(call.args);
    // The test treats the argument just before the Compose words as the override file and
    // recognizes it by the session-migrate- directory prefix.
    const bool with_override = call.args.size() > words.size() + 1 &&
                               call.args[call.args.size() - words.size() - 1].find(
                                   "/session-migrate-") != std::string::npos;
    if (Starts(words, {"ps"})) return Ok(listing_);
    if (Starts(words, {"--profile", "session-migrate", "config"})) {
      if (with_override) {
        // The override is read while the call is in flight, because MigrateSessions deletes it
        // before returning.
        std::ifstream in(call.args[call.args.size() - words.size() - 1]);
        std::stringstream text;
        text << in.rdbuf();
        override_seen_ = text.str();
        return Ok(verified_);
      }
      return Ok(rendered_);
    }
    // The migrator is answered only when the override is present; a run without it would fail as
    // unexpected.
    if (Starts(words, {"--profile", "session-migrate", "run"}) && with_override) return run_;
    return Failed(1, "unexpected");
  }

  bool OverrideLeft() {
    std::error_code ec;
    // The error_code overload makes a missing control directory count as "nothing left" instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(installation_.ControlDirectory(), ec)) {
      if (entry.path().filename().string().rfind("session-migrate-", 0) == 0) return true;
    }
    return false;
  }

  void Defaults() {
    // The base rendering gives session-migrate only a build, while the verified rendering pins the
    // image and nulls the build, matching what the override should produce.
    rendered_ = R"({"services":{"core":{"image":"korvane/core:7"},"session-migrate":{"build":{"context":"."}}}})";
    verified_ = R"({"services":{"core":{"image":"korvane/core:7"},"session-migrate":{"image":"korvane/core:7","build":null}}})";
    run_ = Ok(R"({"applied":["0001"],"drifted":[],"pending":[]})");
    listing_ = Line("c1", "core", "exited");
  }

  std::string rendered_;
  std::string verified_;
  compose::Outcome run_;
  std::string override_seen_;
};

TEST_F(MigrationTest, RunsThePinnedMigrator) {
  Defaults();
  FakeRunner runner([&](const Call& c) { return MigrationAnswer(c); });
  Migration migration = MigrateSessions(base::Context::Background(), runner, true, installation_);
  ASSERT_FALSE(migration.Error) << migration.Error->Message();
  EXPECT_EQ(migration.Status->Applied, (std::vector<std::string>{"0001"}));
  EXPECT_EQ(override_seen_,
            "services:\n  session-migrate:\n    build: !reset null\n    image: \"korvane/core:7\"\n");
  const auto calls = runner.Calls();
  // ps, the plain config, the config with the override, then the run.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(ComposeWords(calls[3].args),
            (std::vector<std::string>{"--profile", "session-migrate", "run", "--rm", "--no-deps",
                                      "--no-TTY", "session-migrate"}));
  EXPECT_FALSE(OverrideLeft());
}

TEST_F(MigrationTest, Refusals) {
  struct Case {
    std::function<void(MigrationTest&)> vary;
    std::string error;
    bool status;
  };
  // Only the pending case returns a status, because it decoded cleanly before being refused. The
  // other cases fail while decoding or before the run.
  const Case cases[] = {
      {[](MigrationTest& t) { t.run_ = Ok(R"({"applied":[],"drifted":[],"pending":["x"]})"); },
       kRefused + "session migration did not finish cleanly", true},
      {[](MigrationTest& t) { t.run_ = Ok(R"({"applied":[],"drifted":[],"pending":null})"); },
       kRefused + "migration did not return verified JSON status", false},
      {[](MigrationTest& t) { t.run_ = Ok(R"({"applied":[],"drifted":[],"pending":[]}{})"); },
       kRefused + "migration returned trailing output", false},
      {[](MigrationTest& t) { t.run_ = Failed(3, "migrator crashed"); },
       "stage=session-migration class=nonzero-exit", false},
      {[](MigrationTest& t) {
         t.verified_ = R"({"services":{"session-migrate":{"image":"korvane/core:8"}}})";
       },
       kRefused + "migration image differs from selected core image", false},
      {[](MigrationTest& t) {
         t.verified_ = R"({"services":{"session-migrate":{"image":"korvane/core:7","build":"."}}})";
       },
       kRefused + "migration service unexpectedly declares a build", false},
      {[](MigrationTest& t) { t.rendered_ = R"({"services":{"core":{"image":"korvane/core:7"}}})"; },
       kRefused + "rendered migration service is missing", false},
      {[](MigrationTest& t) { t.rendered_ = R"({"services":{"core":{"image":" "},"session-migrate":{}}})"; },
       kRefused + "rendered core image is missing", false},
      {[](MigrationTest& t) { t.rendered_ = R"({"services":[]})"; },
       kRefused + "Compose returned invalid rendered configuration", false},
      {[](MigrationTest& t) { t.listing_ = Line("f1", "frontend", "restarting"); },
       kRefused + "frontend is not stopped", false},
  };
  for (const Case& c : cases) {
    Defaults();
    c.vary(*this);
    FakeRunner runner([&](const Call& call) { return MigrationAnswer(call); });
    Migration migration = MigrateSessions(base::Context::Background(), runner, true, installation_);
    ASSERT_TRUE(migration.Error) << c.error;
    EXPECT_EQ(migration.Error->Message(), c.error);
    EXPECT_EQ(migration.Status.has_value(), c.status) << c.error;
    // No override may remain, including when the failure happened before it was created.
    EXPECT_FALSE(OverrideLeft()) << c.error;
  }
  // An unconfirmed call and a local profile are both refused with the same runner, which must
  // record no calls.
  FakeRunner runner([&](const Call& call) { return MigrationAnswer(call); });
  EXPECT_TRUE(MigrateSessions(base::Context::Background(), runner, false, installation_)
                  .Error->Is(ErrExplicitConfirmationIsRequired()));
  installation_.Profile = "local";
  EXPECT_EQ(MigrateSessions(base::Context::Background(), runner, true, installation_).Error->Message(),
            kRefused + "session migration requires a server installation");
  EXPECT_TRUE(runner.Calls().empty());
}

}  // namespace
}  // namespace krv::serverops
