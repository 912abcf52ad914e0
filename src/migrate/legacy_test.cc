/*
 * Tests the three source decoders and ReadBounded. Table-driven cases pair an input text with the
 * exact error message expected, so each refusal must use one of the fixed messages.
 * ReadBoundedTest creates a fresh canonical temporary directory for each test and removes it
 * afterwards. Paths built from dir_ are therefore canonical, and only the entry under test changes
 * the outcome.
 */
#include "migrate/legacy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace krv::migrate {
namespace {

namespace fs = std::filesystem;

// Touches every descriptor section, including nested mappings and lists. schemaVersion is omitted
// so its default can be checked.
constexpr const char* kDescriptor = R"(profile: server
projectDirectory: /srv/korvane
envFile: /srv/korvane/installation.env
workspaceRepository:
    remote: git@git.example.test:team/workspaces.git
    branch: main
    access: ssh
authentication:
    configDirectory: /srv/korvane/auth
    runtimeProjection:
        directory: /srv/korvane/auth-runtime
        uid: 10001
        gid: 10001
metadataGeneration:
    default: admin
    models:
        - id: admin
          label: Admin
          apiKeyEnv: OPENAI_API_KEY
          litellm:
              provider: openai
              model: gpt-4.1-mini
              disableThinking: true
              endpoint:
                  baseUrl: https://api.example.test/v1
                  apiVersion: "2024-10-21"
overrides:
    - /srv/korvane/deploy/compose.git-ssh.yaml
)";

TEST(ParseLegacyDescriptor, DecodesEverySection) {
  auto legacy = ParseLegacyDescriptor(kDescriptor);
  ASSERT_TRUE(legacy) << legacy.error().Message();
  // An absent schemaVersion leaves the default of 0.
  EXPECT_EQ(legacy->SchemaVersion, 0);
  EXPECT_EQ(legacy->Profile, "server");
  EXPECT_EQ(legacy->WorkspaceRepository.Access, "ssh");
  ASSERT_TRUE(legacy->Authentication.RuntimeProjection);
  // The YAML integer 10001 must decode into an unsigned field.
  EXPECT_EQ(legacy->Authentication.RuntimeProjection->UID, 10001u);
  ASSERT_EQ(legacy->MetadataGeneration.Models.size(), 1u);
  const LegacyMetadataModel& model = legacy->MetadataGeneration.Models[0];
  EXPECT_EQ(model.APIKeyEnv, "OPENAI_API_KEY");
  EXPECT_TRUE(model.LiteLLM.DisableThinking);
  ASSERT_TRUE(model.LiteLLM.Endpoint);
  EXPECT_EQ(model.LiteLLM.Endpoint->APIVersion, "2024-10-21");
  EXPECT_EQ(legacy->Overrides, std::vector<std::string>{"/srv/korvane/deploy/compose.git-ssh.yaml"});
}

TEST(ParseLegacyDescriptor, RefusesWhatItCannotReadExactly) {
  // Each case fails at a different point: an unknown top-level key, an unknown key inside a list
  // element, a mapping where a sequence is expected, a string where an integer is expected,
  // malformed YAML, a comment-only text and two documents.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kDescriptor) + "shell:\n    mode: full\n", "invalid or unsupported YAML"},
      {"metadataGeneration:\n    models:\n        - id: a\n          extra: 1\n", "invalid or unsupported YAML"},
      {"metadataGeneration:\n    models: {}\n", "invalid or unsupported YAML"},
      {"schemaVersion: two\n", "invalid or unsupported YAML"},
      {"profile: [unclosed\n", "invalid or unsupported YAML"},
      {"# only a comment\n", "invalid or unsupported YAML"},
      {"profile: local\n---\nprofile: server\n", "multiple YAML documents are not supported"},
  };
  for (const auto& [text, message] : cases) {
    auto legacy = ParseLegacyDescriptor(text);
    ASSERT_FALSE(legacy) << text;
    EXPECT_EQ(legacy.error().Message(), message) << text;
  }
  // A schema-2 version decodes; the migration itself refuses it.
  auto current = ParseLegacyDescriptor("schemaVersion: 2\n");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->SchemaVersion, 2);
}

TEST(ParsePiSources, DecodeModelsAndSettings) {
  // Exercises every PiModel member. A second model has "cost": null, which must leave the optional
  // empty.
  auto catalog = ParsePiCatalog(R"({"providers": {"vllm": {
      "baseUrl": "http://vllm:8000/v1", "api": "openai-completions", "apiKey": "$OPENAI_API_KEY",
      "models": [{"id": "qwen3:8b", "name": "Qwen", "reasoning": true, "input": ["text"],
                  "cost": {"input": 0.5, "output": 1, "cacheRead": 0, "cacheWrite": 0},
                  "contextWindow": 32768, "maxTokens": 4096,
                  "compat": {"supportsDeveloperRole": false, "supportsReasoningEffort": true,
                             "supportsStore": false, "maxTokensField": "max_tokens",
                             "thinkingFormat": "qwen"}},
                 {"id": "bare", "cost": null}]}}})");
  ASSERT_TRUE(catalog) << catalog.error().Message();
  const PiProvider& vllm = catalog->Providers.at("vllm");
  EXPECT_EQ(vllm.APIKey, "$OPENAI_API_KEY");
  ASSERT_EQ(vllm.Models.size(), 2u);
  // The integers 1 and 0 are accepted by the floating-point decoder.
  EXPECT_EQ(vllm.Models[0].Cost, (config::ModelCost{0.5, 1, 0, 0}));
  EXPECT_EQ(vllm.Models[0].Compat->ThinkingFormat, "qwen");
  EXPECT_EQ(vllm.Models[0].ContextWindow, 32768);
  EXPECT_FALSE(vllm.Models[1].Cost);

  // defaultProjectTrust holds an object and is still accepted, because it is listed as known but
  // never read.
  auto settings = ParsePiSettings(R"({"defaultProjectTrust": {"any": "value"}, "enabledModels": ["a/b"]})");
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(settings->EnabledModels, std::vector<std::string>{"a/b"});
}

TEST(ParsePiSources, RefuseUnknownMembersWrongTypesAndTrailingInput) {
  // The cases cover an unknown top-level member, unknown model and compat members, a non-integer
  // number, INT64_MAX + 1, a non-string apiKey, providers given as an array, a top-level array,
  // and an unbalanced object, which gets the generic message. The last two are complete objects
  // followed by more input.
  const std::pair<std::string, std::string> models[] = {
      {R"({"providers": {}, "extra": 1})", "invalid or unsupported JSON"},
      {R"({"providers": {"p": {"models": [{"id": "m", "headers": {}}]}}})", "invalid or unsupported JSON"},
      {R"({"providers": {"p": {"models": [{"id": "m", "compat": {"x": true}}]}}})", "invalid or unsupported JSON"},
      {R"({"providers": {"p": {"models": [{"id": "m", "contextWindow": 1.5}]}}})", "invalid or unsupported JSON"},
      {R"({"providers": {"p": {"models": [{"id": "m", "maxTokens": 9223372036854775808}]}}})",
       "invalid or unsupported JSON"},
      {R"({"providers": {"p": {"apiKey": 7}}})", "invalid or unsupported JSON"},
      {R"({"providers": []})", "invalid or unsupported JSON"},
      {R"([])", "invalid or unsupported JSON"},
      {R"({"providers": {})", "invalid or unsupported JSON"},
      {R"({"providers": {}} {"providers": {}})", "trailing JSON is not supported"},
      {R"({"providers": {}}x)", "trailing JSON is not supported"},
  };
  for (const auto& [text, message] : models) {
    auto catalog = ParsePiCatalog(text);
    ASSERT_FALSE(catalog) << text;
    EXPECT_EQ(catalog.error().Message(), message) << text;
  }
  const std::pair<std::string, std::string> settings[] = {
      {R"({"enabledModels": ["a/b"], "theme": "dark"})", "invalid or unsupported JSON"},
      {R"({"enabledModels": "a/b"})", "invalid or unsupported JSON"},
      {R"({"enabledModels": [1]})", "invalid or unsupported JSON"},
      {R"({"enabledModels": []}])", "trailing JSON is not supported"},
  };
  for (const auto& [text, message] : settings) {
    auto parsed = ParsePiSettings(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().Message(), message) << text;
  }
}

class ReadBoundedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/krv-migrate-read-XXXXXX";
    // mkdtemp replaces the X characters in pattern in place, so pattern then names the created
    // directory.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Resolved with fs::canonical because ReadBounded validates canonical paths, and the temporary
    // directory may itself sit behind a symbolic link.
    dir_ = fs::canonical(pattern).string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(ReadBoundedTest, TakesOnlyNonEmptyRegularFilesUpToTheLimit) {
  // A file of exactly kMaxSourceBytes is accepted; the next case is one byte over.
  const std::string full = Write("full", std::string(kMaxSourceBytes, 'x'));
  auto read = ReadBounded(full);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), static_cast<std::size_t>(kMaxSourceBytes));

  const std::string over = Write("over", std::string(kMaxSourceBytes + 1, 'x'));
  const std::string empty = Write("empty", "");
  const std::string target = Write("target", "profile: local\n");
  fs::create_symlink(target, dir_ + "/link");
  fs::create_directory(dir_ + "/dir");
  fs::create_directory_symlink(dir_, dir_ + "/dirlink");
  // The refused paths are: oversized, empty, a link to a file, a directory, a missing entry, a
  // path through a directory link, a relative path and a path with a "." element.
  for (const std::string& path :
       {over, empty, dir_ + "/link", dir_ + "/dir", dir_ + "/missing", dir_ + "/dirlink/target",
        std::string("relative/path"), dir_ + "/./target"}) {
    auto refused = ReadBounded(path);
    ASSERT_FALSE(refused) << path;
    // Is checks the error against the shared ErrSourceUnavailable object, not just its text.
    EXPECT_TRUE(refused.error().Is(ErrSourceUnavailable())) << path;
    EXPECT_EQ(refused.error().Message(), "source is unavailable or unsafe");
  }
}

}  // namespace
}  // namespace krv::migrate
