// End-to-end tests of `installation migrate`: the real krv binary turns a
// legacy installation into a schema-2 candidate, never replaces a file and
// never changes the legacy inputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/testing/fixture.h"
#include "e2e/process.h"
#include "migrate/testing/legacy_fixture.h"

namespace krv::e2e {
namespace {

namespace fs = std::filesystem;
using config::testing::InstallationFixture;


// Each test gets a fresh installation fixture with legacy model and settings files beside it, and
// a fake docker environment rooted at the fixture root, so any Docker call would leave a
// docker.log there.
class MigrateE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    // The models document declares one provider with one model and a placeholder key; the settings
    // enable that model and one from a provider the models document does not declare. The
    // candidate checks below depend on that model's id and label.
    auto files = migrate::testing::MakeLegacy(*fixture_, nlohmann::ordered_json::object(), R"({"providers": {"ollama": {
        "baseUrl": "http://ollama:11434/v1", "api": "openai-completions", "apiKey": "local",
        "models": [{"id": "qwen3:8b", "name": "Qwen 3 8B", "contextWindow": 32768, "maxTokens": 8192}]}}})",
                                              R"({"enabledModels": ["ollama/qwen3:8b", "anthropic/claude-sonnet-4-5"]})");
    ASSERT_TRUE(files) << files.error().Message();
    models_ = files->models;
    settings_ = files->settings;
    // The review directory does not exist yet: a successful run creates it, and the usage-error
    // test proves a refused run never does.
    output_ = fixture_->root + "/review/korvane-installation.yaml";
    // The fake docker writes its log under the root, which is why the first test checks for
    // root/docker.log.
    env_ = FakeDockerEnv(fixture_->root);
  }

  ProcessResult Krv(const std::vector<std::string>& args) {
    return RunProcess(kKrv, args, env_, fixture_->root);
  }

  // Argument positions are fixed: index 7 holds the --session-default value, and the refusal loop
  // below overwrites exactly that slot.
  std::vector<std::string> Migrate(const std::string& output) {
    return {"--installation", fixture_->descriptor_path, "installation", "migrate", "--output", output,
            "--session-default", "ollama/qwen3:8b", "--embedding-id", "ollama/nomic-embed-text",
            "--embedding-dimensions", "768"};
  }

  // The contents of the four legacy inputs, in a fixed order; comparing two snapshots shows no
  // input was rewritten.
  std::vector<std::string> Inputs() const {
    return {ReadFile(fixture_->descriptor_path), ReadFile(models_), ReadFile(settings_),
            ReadFile(fixture_->env_file)};
  }

  std::unique_ptr<InstallationFixture> fixture_;
  std::string models_, settings_, output_;
  std::map<std::string, std::string> env_;
};

TEST_F(MigrateE2eTest, WritesTheCandidateOnceAndNeverReplacesIt) {
  const auto inputs = Inputs();
  ProcessResult first = Krv(Migrate(output_));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The success message and the empty stderr are matched exactly, so any change to either wording
  // breaks this test.
  EXPECT_EQ(first.out, "Installation schema-v2 candidate written to " + output_ +
                           ". Legacy inputs were not changed.\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(Inputs(), inputs);
  const std::string candidate = ReadFile(output_);
  // The candidate is YAML with four-space indentation. The model id "qwen3:8b" becomes the key
  // "qwen3-8b" (colon turned into a hyphen), while upstreamModel keeps the original id.
  EXPECT_NE(candidate.find("\n    defaults:\n        interaction: ollama/qwen3-8b\n"), std::string::npos)
      << candidate;
  EXPECT_NE(candidate.find("\n                qwen3-8b:\n                    label: Qwen 3 8B\n"
                           "                    upstreamModel: qwen3:8b\n"),
            std::string::npos)
      << candidate;
  struct stat st {};
  ASSERT_EQ(::stat(output_.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits, so the mode must be exactly owner read/write,
  // with no setuid, sticky or group bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Same command again, and with other choices: refused, the candidate stays byte for byte.
  for (const std::string& session : {std::string("ollama/qwen3:8b"), std::string("anthropic/claude-sonnet-4-5")}) {
    std::vector<std::string> args = Migrate(output_);
    // The first pass repeats the exact command; the second picks the other enabled model. Both
    // must fail on the existing output before any choice is used.
    args[7] = session;
    ProcessResult again = Krv(args);
    EXPECT_EQ(again.exit_code, 2);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "krv: installation migration output already exists\n");
    EXPECT_EQ(ReadFile(output_), candidate);
  }
  // An upper-case .YML output beside it gets the same candidate.
  const std::string upper = fixture_->root + "/review/candidate.YML";
  // A different path whose extension is upper-case .YML is accepted, and its bytes equal the first
  // candidate, so the output name does not affect the content.
  ProcessResult yml = Krv(Migrate(upper));
  ASSERT_EQ(yml.exit_code, 0) << yml.err;
  EXPECT_EQ(ReadFile(upper), candidate);
  EXPECT_EQ(Inputs(), inputs);
  EXPECT_FALSE(fs::exists(fixture_->root + "/docker.log"));  // docker never ran
}

TEST_F(MigrateE2eTest, CommandLineErrorsExitTwoAndWriteNothing) {
  const std::string d = fixture_->descriptor_path;
  const std::string o = output_;
  const std::vector<std::string> tail = {"--session-default", "ollama/qwen3:8b", "--embedding-id",
                                         "ollama/nomic-embed-text", "--embedding-dimensions", "768"};
  // head is taken by value, so each case gets its own copy with the shared tail appended.
  auto with = [&](std::vector<std::string> head, const std::vector<std::string>& rest) {
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  };
  // Each pair is an argument list and the message that must follow "krv: ". Cases such as
  // "--embedding-id without --session-default", a negative dimension, a .json output and an output
  // equal to the descriptor pin which check reports first.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {with({"installation", "migrate", "--output", o}, tail),
       "installation migrate requires --installation with the legacy descriptor"},
      {{"--installation", d, "installation"}, "installation requires migrate"},
      {{"--installation", d, "installation", "frobnicate"}, "installation requires migrate"},
      {{"--installation", d, "installation", "migrate", "--output"}, "installation migrate requires flag/value pairs"},
      {{"--installation", d, "installation", "migrate", "output", o}, "installation migrate requires flag/value pairs"},
      {with({"--installation", d, "installation", "migrate", "--output", o, "--output", o}, tail),
       "--output may be supplied once"},
      {{"--installation", d, "installation", "migrate"}, "installation migrate requires --output"},
      {with({"--installation", d, "installation", "migrate", "--output", ""}, tail),
       "installation migrate requires --output"},
      {{"--installation", d, "installation", "migrate", "--output", o, "--embedding-id", "ollama/x"},
       "installation migrate requires --session-default"},
      {with({"--installation", d, "installation", "migrate", "--output", o, "--force", "yes"}, tail),
       "installation migrate received an unknown option"},
      {{"--installation", d, "installation", "migrate", "--output", o, "--session-default", "ollama/qwen3:8b",
        "--embedding-id", "ollama/nomic-embed-text", "--embedding-dimensions", "-3"},
       "embedding dimensions must be a positive integer"},
      {with({"--installation", d, "installation", "migrate", "--output", fixture_->root + "/c.json"}, tail),
       "installation migration output must be a different absolute YAML path"},
      {with({"--installation", d, "installation", "migrate", "--output", d}, tail),
       "installation migration output must be a different absolute YAML path"},
  };
  for (const auto& [args, message] : cases) {
    ProcessResult r = Krv(args);
    EXPECT_EQ(r.exit_code, 2) << message;
    EXPECT_EQ(r.out, "");
    // Every usage error exits 2 with empty stdout and a single stderr line.
    EXPECT_EQ(r.err, "krv: " + message + "\n");
  }
  // No case created the review directory, so every one was refused before anything was written.
  EXPECT_FALSE(fs::exists(fixture_->root + "/review"));
}

TEST_F(MigrateE2eTest, LiteralApiKeyIsRefusedWithoutBeingPrinted) {
  // This overwrites the models file written in SetUp with one whose API key is a literal value
  // rather than the placeholder.
  ASSERT_TRUE(InstallationFixture::WriteFile(models_, R"({"providers": {"ollama": {
      "baseUrl": "http://ollama:11434/v1", "api": "openai-completions", "apiKey": "sk-e2e-literal-0123456789",
      "models": [{"id": "qwen3:8b", "contextWindow": 1, "maxTokens": 1}]}}})"));
  const auto inputs = Inputs();
  ProcessResult r = Krv(Migrate(output_));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "krv: deploy/pi/models.json provider \"ollama\": API key cannot be reconciled without guessing\n");
  // Neither the key nor a prefix of it may appear in the error, which names only the relative file
  // and the provider.
  EXPECT_EQ(r.err.find("sk-e2e"), std::string::npos);
  EXPECT_EQ(Inputs(), inputs);
  EXPECT_FALSE(fs::exists(fixture_->root + "/review"));
}

}  // namespace
}  // namespace krv::e2e
