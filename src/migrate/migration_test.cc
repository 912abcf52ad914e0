/*
 * Runs the migration end to end against a legacy installation that the fixture builds on disk. It
 * checks the exact candidate text, its file modes, and that the legacy inputs stay byte-identical.
 * Other tests cover refused requests, which must create nothing, and outputs that already exist or
 * appear mid-run, which are never replaced. They also cover failures from each source, whose
 * messages must name the source, environment-file variables resolved through the lookup, a process
 * killed just before publication, and ParseDimensions.
 */
#include "migrate/migration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "config/installation.h"
#include "config/pathutil.h"
#include "config/testing/fixture.h"
#include "migrate/command.h"
#include "migrate/testing/legacy_fixture.h"

namespace krv::migrate {
namespace {

namespace fs = std::filesystem;
using config::testing::InstallationFixture;
using ::testing::HasSubstr;

// Reads the file as binary. A missing file gives an empty string, because the failed stream's
// iterators compare equal at once.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One provider with one model. Its API key is a $-reference, which reconciliation turns into
// secret_env naming the variable after the '$'. Its model ID contains a colon, so the catalog
// stores it under a derived name and keeps the ID as upstreamModel.
constexpr const char* kPiModels = R"({"providers": {"vllm": {
  "baseUrl": "http://vllm:8000/v1", "api": "openai-completions", "apiKey": "$OPENAI_API_KEY",
  "models": [{"id": "qwen3:8b", "name": "Qwen 3 8B", "reasoning": true, "input": ["text"],
              "cost": {"input": 0.5, "output": 1, "cacheRead": 0, "cacheWrite": 0},
              "contextWindow": 32768, "maxTokens": 4096}]}}}
)";
// Enables the kPiModels model in its as-written form, plus a second identity whose provider
// kPiModels lacks. Reconciliation treats that provider as built into Pi and gives it pi_auth,
// pi_builtin and an empty model session.
constexpr const char* kPiSettings =
    R"({"defaultProjectTrust": "trusted", "enabledModels": ["vllm/qwen3:8b", "anthropic/claude-sonnet-4-5"]})"
    "\n";

// A legacy installation on disk with a Git transport, one metadata model and
// the two Pi agent files in the project.
class MigrationTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto created = InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    // Git over https is what gives the candidate its single overrides entry, the git-https compose
    // file.
    ASSERT_TRUE(fixture_->EnableGitTransport("https"));
    // The metadata model gives the same base URL as the Pi provider and no API version, so its
    // endpoint matches that provider. It is merged there instead of creating a provider under its
    // litellm provider name. The merged provider records that name as its litellm adapter, and the
    // shared API key variable keeps the two authentications equal.
    nlohmann::ordered_json model = {{"id", "admin"},
                                    {"label", "Admin"},
                                    {"apiKeyEnv", "OPENAI_API_KEY"},
                                    {"litellm",
                                     {{"provider", "openai"},
                                      {"model", "qwen3:8b"},
                                      {"disableThinking", true},
                                      {"endpoint", {{"baseUrl", "http://vllm:8000/v1"}}}}}};
    auto files = testing::MakeLegacy(*fixture_, {{"default", "admin"}, {"models", nlohmann::ordered_json::array({model})}},
                                     kPiModels, kPiSettings);
    ASSERT_TRUE(files) << files.error().Message();
    models_ = files->models;
    settings_ = files->settings;
    output_dir_ = fixture_->root + "/review/v2";
    output_ = output_dir_ + "/korvane-installation.yaml";
    // The session default is written as in settings.json, and the candidate must hold its catalog
    // form. The output directory does not exist yet, so Run has to create it.
    request_ = Request{fixture_->descriptor_path, output_, "vllm/qwen3:8b", "ollama/nomic-embed-text", 768};
  }

  // The legacy inputs, byte for byte.
  std::vector<std::string> Inputs() const {
    // Descriptor, both Pi files and env file, compared before and after runs to show that a run
    // leaves them unchanged.
    return {ReadAll(fixture_->descriptor_path), ReadAll(models_), ReadAll(settings_), ReadAll(fixture_->env_file)};
  }

  // Names in the output directory (temporaries included); empty when it is missing.
  std::vector<std::string> OutputDirectory() const {
    std::vector<std::string> names;
    // Lets tests that expect nothing to be created assert an empty list, instead of failing on the
    // iterator.
    if (!fs::exists(output_dir_)) return names;
    for (const auto& entry : fs::directory_iterator(output_dir_)) names.push_back(entry.path().filename());
    return names;
  }

  std::unique_ptr<InstallationFixture> fixture_;
  std::string models_, settings_, output_dir_, output_;
  Request request_;
  Environment environment_;
};

TEST_F(MigrationTest, WritesAReviewableCandidateThatLoadsOnceLegacySourcesAreGone) {
  const auto inputs = Inputs();
  auto done = migrate::Run(request_, environment_);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(Inputs(), inputs);
  // A single name means the temporary did not outlive publication.
  EXPECT_EQ(OutputDirectory(), std::vector<std::string>{"korvane-installation.yaml"});
  struct stat st {};
  ASSERT_EQ(::stat(output_.c_str(), &st), 0);
  // The candidate is readable and writable by its owner only, and the directory Run created is
  // owner-only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(output_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string& root = fixture_->root;
  // The expected text shows the reconciliation result. The built-in provider has only pi_auth, the
  // pi_builtin session mode and an empty model session. The merged provider has the endpoint,
  // secret_env and openai_compatible session from the Pi files, plus the litellm adapter and
  // disableThinking from the metadata model. The interaction default is in catalog form, and whole
  // costs are written as 1.0 and 0.0.
  const std::string want = "schemaVersion: 2\n"
                           "profile: local\n"
                           "projectDirectory: " + fixture_->project + "\n"
                           "envFile: " + root + "/installation.env\n"
                           "workspaceRepository:\n"
                           "    remote: https://git.example.com/team/workspace.git\n"
                           "    branch: main\n"
                           "    access: https\n"
                           "modelCatalog:\n"
                           "    defaults:\n"
                           "        interaction: vllm/qwen3-8b\n"
                           "    embedding:\n"
                           "        id: ollama/nomic-embed-text\n"
                           "        dimensions: 768\n"
                           "    providers:\n"
                           "        anthropic:\n"
                           "            authentication:\n"
                           "                mode: pi_auth\n"
                           "            session:\n"
                           "                mode: pi_builtin\n"
                           "            models:\n"
                           "                claude-sonnet-4-5:\n"
                           "                    session: {}\n"
                           "        vllm:\n"
                           "            endpoint:\n"
                           "                baseUrl: http://vllm:8000/v1\n"
                           "            authentication:\n"
                           "                mode: secret_env\n"
                           "                apiKeyEnv: OPENAI_API_KEY\n"
                           "            session:\n"
                           "                mode: openai_compatible\n"
                           "            metadataGeneration:\n"
                           "                litellmProvider: openai\n"
                           "            models:\n"
                           "                qwen3-8b:\n"
                           "                    label: Qwen 3 8B\n"
                           "                    upstreamModel: qwen3:8b\n"
                           "                    session:\n"
                           "                        reasoning: true\n"
                           "                        input:\n"
                           "                        - text\n"
                           "                        cost:\n"
                           "                            input: 0.5\n"
                           "                            output: 1.0\n"
                           "                            cacheRead: 0.0\n"
                           "                            cacheWrite: 0.0\n"
                           "                        contextWindow: 32768\n"
                           "                        maxTokens: 4096\n"
                           "                    metadataGeneration:\n"
                           "                        disableThinking: true\n"
                           "authentication:\n"
                           "    configDirectory: " + root + "/auth\n"
                           "overrides:\n"
                           "- " + fixture_->project + "/deploy/compose.git-https.yaml\n";
  EXPECT_EQ(ReadAll(output_), want);

  // Loading refuses while the legacy Pi files exist; without them the
  // candidate is a complete descriptor.
  auto refused = config::Load(output_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("migration_required: remove legacy deploy/pi model sources"));
  // Removing the Pi directory is what makes the second load accept the candidate.
  fs::remove_all(fixture_->project + "/deploy/pi");
  auto loaded = config::Load(output_);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->ModelCatalog.Defaults.Interaction, "vllm/qwen3-8b");
  EXPECT_EQ(loaded->ModelCatalog.Providers.at("vllm").Models.at("qwen3-8b").UpstreamModel, "qwen3:8b");
  EXPECT_EQ(loaded->Shell.Mode, "embedded");  // no shell section: the defaults apply
}

TEST_F(MigrationTest, RefusesBadRequestsBeforeReadingAnything) {
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    std::string message;
  };
  const std::string descriptor_error = "installation migration requires an absolute korvane-installation.yaml path";
  const std::string output_error = "installation migration output must be a different absolute YAML path";
  const std::string choice_error =
      "installation migration requires session default, embedding id, and positive embedding dimensions";
  // Each case changes one field of a valid request. The expected message shows which of the three
  // request checks caught it, and all three run before anything is read.
  const Case cases[] = {
      {"relative descriptor", [](Request& r) { r.descriptor_path = "deploy/korvane-installation.yaml"; },
       descriptor_error},
      {"other name", [](Request& r) { r.descriptor_path = "/srv/installation.yaml"; }, descriptor_error},
      {"relative output", [](Request& r) { r.output_path = "candidate.yaml"; }, output_error},
      {"json output", [](Request& r) { r.output_path = "/tmp/candidate.json"; }, output_error},
      {"descriptor as output", [](Request& r) { r.output_path = r.descriptor_path; }, output_error},
      {"descriptor after cleaning",
       [](Request& r) {
         // Cleans back to the descriptor path, so only the comparison of cleaned forms refuses it.
         r.output_path = config::DirName(r.descriptor_path) + "/./../local//korvane-installation.yaml";
       },
       output_error},
      {"no session default", [](Request& r) { r.session_default = ""; }, choice_error},
      {"no embedding", [](Request& r) { r.embedding_id = ""; }, choice_error},
      {"zero dimensions", [](Request& r) { r.embedding_dimensions = 0; }, choice_error},
  };
  for (const Case& c : cases) {
    // Each case works on a copy, so request_ stays valid for the final run.
    Request request = request_;
    c.change(request);
    auto refused = migrate::Run(request, environment_);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().Message(), c.message) << c.name;
  }
  // Nothing was created, because every refusal comes before the output directory is made.
  EXPECT_TRUE(OutputDirectory().empty());

  // Any letter case of the suffix is accepted.
  request_.output_path = output_dir_ + "/candidate.YML";
  // The upper-case suffix passes the case-insensitive check, and the run publishes under that
  // exact name.
  ASSERT_TRUE(migrate::Run(request_, environment_));
  EXPECT_EQ(OutputDirectory(), std::vector<std::string>{"candidate.YML"});
}

TEST_F(MigrationTest, NeverReplacesAnExistingOutput) {
  ASSERT_TRUE(migrate::Run(request_, environment_));
  const std::string first = ReadAll(output_);
  request_.session_default = "anthropic/claude-sonnet-4-5";  // would give another candidate
  auto again = migrate::Run(request_, environment_);
  ASSERT_FALSE(again);
  // Here the up-front lstat check refuses, before any source is read.
  EXPECT_EQ(again.error().Message(), "installation migration output already exists");
  EXPECT_EQ(ReadAll(output_), first);

  // A dangling link is an existing name too, and is left as it is.
  const std::string link = output_dir_ + "/link.yaml";
  // The link's target is never created, because lstat sees the link itself and the run stops
  // there.
  fs::create_symlink(fixture_->root + "/nowhere", link);
  request_.output_path = link;
  auto linked = migrate::Run(request_, environment_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "installation migration output already exists");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(fixture_->root + "/nowhere"));

  // The output appearing between the check and the publication is not replaced either.
  request_.output_path = output_dir_ + "/raced.yaml";
  request_.session_default = "vllm/qwen3:8b";
  // The hook writes the output after lstat found it absent, so only the publication's own check
  // can refuse it.
  environment_.before_publish = [this] { std::ofstream(output_dir_ + "/raced.yaml") << "theirs\n"; };
  auto raced = migrate::Run(request_, environment_);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().Message(), "installation migration output already exists");
  EXPECT_EQ(ReadAll(output_dir_ + "/raced.yaml"), "theirs\n");
  // The three names are the first candidate, the link and the foreign raced.yaml: the refused
  // run's temporary is gone.
  EXPECT_EQ(OutputDirectory().size(), 3u);  // no temporary left
}

TEST_F(MigrationTest, FailuresLeaveNoOutputAndNamePathsNotValues) {
  struct Case {
    const char* name;
    std::function<void(MigrationTest&)> change;
    std::string message;
  };
  // Each case breaks one source, or one request field, in a fresh installation. The last case
  // passes reconciliation with an embedding id of another kind and is caught only by Validate.
  const Case cases[] = {
      {"schema 2",
       [](MigrationTest& t) {
         t.fixture_->descriptor["schemaVersion"] = 2;
         ASSERT_TRUE(t.fixture_->Write());
       },
       "legacy installation: schemaVersion must be absent"},
      {"descriptor is a link",
       [](MigrationTest& t) {
         const std::string real = t.fixture_->root + "/real.yaml";
         fs::rename(t.fixture_->descriptor_path, real);
         // A descriptor path that is a symbolic link is refused when read, with the same message
         // as a missing file.
         fs::create_symlink(real, t.fixture_->descriptor_path);
       },
       "legacy installation: source is unavailable or unsafe"},
      {"no models.json", [](MigrationTest& t) { fs::remove(t.models_); },
       "deploy/pi/models.json: source is unavailable or unsafe"},
      {"trailing settings",
       [](MigrationTest& t) { ASSERT_TRUE(InstallationFixture::WriteFile(t.settings_, "{} {}")); },
       "deploy/pi/settings.json: trailing JSON is not supported"},
      {"literal key",
       [](MigrationTest& t) {
         std::string text = kPiModels;
         // Replaces the 15 characters of "$OPENAI_API_KEY" with literal text; the expected message
         // names only the provider.
         text.replace(text.find("$OPENAI_API_KEY"), 15, "sk-literal-secret");
         ASSERT_TRUE(InstallationFixture::WriteFile(t.models_, text));
       },
       "deploy/pi/models.json provider \"vllm\": API key cannot be reconciled without guessing"},
      {"no env file", [](MigrationTest& t) { fs::remove(t.fixture_->env_file); },
       "legacy installation envFile is unavailable or invalid"},
      {"unusable secret",
       [](MigrationTest& t) {
         // An empty value for the referenced secret passes reconciliation, and Validate reports
         // it.
         ASSERT_TRUE(InstallationFixture::WriteFile(t.fixture_->secrets_file, "OPENAI_API_KEY=\n", 0600));
       },
       "modelCatalog candidate: modelCatalog secret \"OPENAI_API_KEY\" is missing or unusable"},
      {"invalid catalog", [](MigrationTest& t) { t.request_.embedding_id = "openai/text-embedding-3"; },
       "modelCatalog candidate: modelCatalog.embedding requires an ollama canonical id and positive dimensions"},
  };
  for (const Case& c : cases) {
    // SetUp again replaces the fixture, so each case starts from an untouched installation and a
    // fresh request_.
    SetUp();
    c.change(*this);
    auto refused = migrate::Run(request_, environment_);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().Message(), c.message) << c.name;
    EXPECT_TRUE(OutputDirectory().empty()) << c.name;
  }
}

TEST_F(MigrationTest, EnvironmentFileVariablesResolveThroughTheLookup) {
  // KRV_SECRETS_FILE now comes from a variable that the file does not define. With no lookup set,
  // it resolves to nothing, and Validate reports the missing secrets file.
  ASSERT_TRUE(InstallationFixture::WriteFile(
      fixture_->env_file, "KRV_AUTH_CONFIG_ROOT=" + fixture_->auth_dir + "\nKRV_SECRETS_FILE=${LEGACY_SECRETS}\n"));
  auto unresolved = migrate::Run(request_, environment_);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().Message(),
            "modelCatalog candidate: modelCatalog secret_env providers require KRV_SECRETS_FILE");
  // Once the lookup supplies the fixture's secrets file, the same installation migrates.
  environment_.lookup = [this](const std::string& name) -> std::optional<std::string> {
    if (name == "LEGACY_SECRETS") return fixture_->secrets_file;
    return std::nullopt;
  };
  auto done = migrate::Run(request_, environment_);
  EXPECT_TRUE(done) << done.error().Message();
}

// The process dies once the candidate's temporary is complete, before it is
// published: the output does not exist, the legacy inputs are unchanged, and
// the next run publishes the whole candidate.
TEST_F(MigrationTest, KilledBeforePublicationLeavesNoOutputAndTheNextRunSucceeds) {
  const auto inputs = Inputs();
  // The kill ends only the forked child, and the parent checks what the dead run left behind. The
  // child's _exit after Run is reached only if the hook never fired, which the parent's signal
  // check then reports.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Environment dying;
    // Fires once the temporary is complete, so the run dies between writing and publishing.
    dying.before_publish = [] { ::raise(SIGKILL); };
    (void)migrate::Run(request_, dying);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(fs::exists(output_));
  EXPECT_EQ(Inputs(), inputs);
  const std::vector<std::string> left = OutputDirectory();
  ASSERT_EQ(left.size(), 1u);  // the dead run's temporary, under its own name
  EXPECT_TRUE(left[0].starts_with(kCandidateTemporaryPrefix)) << left[0];

  // The leftover temporary does not block the next run, which uses its own temporary name and
  // publishes a candidate that decodes.
  ASSERT_TRUE(migrate::Run(request_, environment_));
  EXPECT_TRUE(config::DecodeDescriptorText(ReadAll(output_)));
  EXPECT_EQ(Inputs(), inputs);
}

TEST(ParseDimensions, PositiveIntegersOnly) {
  EXPECT_EQ(ParseDimensions("768"), 768);
  EXPECT_EQ(ParseDimensions("1"), 1);
  // Refused in turn: empty, zero, negative, leading '+' or space, fraction, trailing text, and a
  // value beyond int64.
  for (const char* bad : {"", "0", "-1", "+5", "7.5", "12x", " 12", "99999999999999999999"}) {
    auto refused = ParseDimensions(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(), "embedding dimensions must be a positive integer");
  }
}

}  // namespace
}  // namespace krv::migrate
