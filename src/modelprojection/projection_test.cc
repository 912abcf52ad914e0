/*
 * Tests the model projection end to end. Render turns an installation into five named files and
 * gives the same bytes on each call. Generate publishes them into the generated directory with
 * fixed modes. Check names the published files that differ in content or mode from a fresh
 * rendering, or that are missing. Each fixture test runs in its own mkdtemp root built by
 * MinimalInstallation, with the umask set to 022 and restored afterwards. Publication failures are
 * simulated through detail::generateWith, whose rename callback can refuse chosen renames. The
 * command entry point runs against a fixture descriptor and an environment lookup that finds
 * nothing.
 */
#include "modelprojection/projection.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/format.h"
#include "config/testing/fixture.h"
#include "config/yaml_strict.h"

namespace krv::modelprojection {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Reads the file as raw bytes; if it cannot be opened nothing is copied into the stream, so the
// result is an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The single document of a generated YAML file.
config::YamlNode LoadYaml(const std::string& text) {
  // A parse failure is recorded as a test failure, but the test goes on with a default-constructed
  // node instead of stopping.
  auto document = config::LoadFirstDocument(text);
  EXPECT_TRUE(document.has_value()) << (document ? "" : document.error().Message());
  return document ? *document : config::YamlNode();
}

// Decodes a YAML scalar as a bool by the strict rules; a scalar that does not decode fails the
// test, prints the scalar and reads as false.
bool Flag(const config::YamlNode& node) {
  bool value = false;
  EXPECT_TRUE(config::DecodeStrict(node, value).has_value()) << node.Scalar();
  return value;
}

// Recomputes the revision strings found in the Compose override: "sha256:" followed by the hex of
// the 32-byte SHA-256 digest of the given bytes.
std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// lstat makes a symbolic link report its own mode rather than its target's; the 07777 mask keeps
// the permission, setuid, setgid and sticky bits, and 0 means the path could not be examined.
mode_t Bits(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names are sorted so that ElementsAre does not depend on directory order; directory_iterator
// throws if the directory is missing.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Counter-based random source: deterministic candidate names.
class CountingRandom : public base::RandomSource {
 public:
  // Fills the buffer with the counter's bytes, low byte first, repeating every 8 bytes, then
  // advances the counter: a first 4-byte request gives 01 00 00 00, the next 02 00 00 00, so
  // candidate names are reproducible and differ from call to call.
  base::Result<std::string> Bytes(std::size_t count) override {
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>((next_ >> (8 * (i % 8))) & 0xFF);
    ++next_;
    return out;
  }

 private:
  std::uint64_t next_ = 1;
};

// Builds a provider with the pi_builtin session adapter and an empty session model for each name;
// only secret_env sets an API key variable, which is why the pi_auth entry in BuiltinOnlyCatalog
// has no apiKeyEnv.
config::ModelProvider Builtin(const std::string& mode, std::vector<std::string> models) {
  config::ModelProvider p;
  p.Authentication.Mode = mode;
  if (mode == "secret_env") p.Authentication.APIKeyEnv = "OPENAI_API_KEY";
  p.Session = config::ModelSessionAdapter{"pi_builtin"};
  for (const auto& m : models) {
    config::CatalogModel model;
    model.Session = config::SessionModel{};
    p.Models[m] = model;
  }
  return p;
}

// An openai_compatible provider "local" with model m (upstream qwen3:8b).
config::ModelProvider LocalQwen(const std::string& auth_mode) {
  config::ModelProvider p;
  p.Endpoint = config::ModelEndpoint{"http://ollama:11434/v1", ""};
  p.Authentication.Mode = auth_mode;
  // Only secret_env names a key variable; with mode none the rendered pi provider uses the
  // provider name itself as apiKey.
  if (auth_mode == "secret_env") p.Authentication.APIKeyEnv = "KRV_MODEL_API_KEY";
  p.Session = config::ModelSessionAdapter{"openai_compatible"};
  config::CatalogModel m;
  m.Label = "Qwen <3> & co";
  m.UpstreamModel = "qwen3:8b";
  config::SessionModel s;
  s.Reasoning = true;
  s.Input = {"text"};
  s.Cost = config::ModelCost{0.1, 2.5, 0, 1e-7};
  s.ContextWindow = 32768;
  s.MaxTokens = 4096;
  s.Compatibility = config::ModelCompatibility{false, true, false, "max_tokens", "qwen"};
  m.Session = s;
  p.Models["m"] = m;
  return p;
}

// Each test gets a fresh temporary root; parent_ is the directory that holds the generated
// directory, so tests can check that no candidate or previous directories are left beside it.
class ProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/krv-projection-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the path of the directory it
    // created.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    inst_ = config::testing::MinimalInstallation(root_);
    gen_ = inst_.GeneratedDirectory();
    parent_ = root_ + "/deploy/local";
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::filesystem::remove_all(root_);
  }

  // On failure the test is marked failed and an empty Generation is returned, so later assertions
  // still run against it.
  Generation MustRender() {
    auto g = Render(inst_);
    EXPECT_TRUE(g.has_value()) << g.error().Message();
    return g.value_or(Generation{});
  }

  std::string root_;
  std::string gen_;
  std::string parent_;
  config::Installation inst_;
  CountingRandom random_;
  // Set during construction, before SetUp, so the whole test runs under umask 022; TearDown
  // restores the earlier value even if a test changed it.
  mode_t old_umask_ = ::umask(022);
};

// Two renderings of one installation must compare equal, every file must be non-empty and end in a
// newline, and iteration gives the five names in this sorted order.
TEST_F(ProjectionTest, RenderIsDeterministicAndHasFiveFiles) {
  Generation a = MustRender();
  Generation b = MustRender();
  EXPECT_EQ(a, b);
  std::vector<std::string> names;
  for (const auto& [name, bytes] : a) {
    names.push_back(name);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), '\n') << name;
  }
  EXPECT_THAT(names, ElementsAre("catalog.json", "compose.models.yaml", "frontend/config.js",
                                 "pi/models.json", "pi/settings.json"));
}

// With only pi_builtin providers, pi/models.json has an empty providers object, while
// enabledModels still lists every session model, sorted by id, including the fixture's own default
// model.
TEST_F(ProjectionTest, BuiltinOnlyCatalog) {
  inst_.ModelCatalog.Providers["anthropic"] = Builtin("pi_auth", {"claude"});
  Generation g = MustRender();
  EXPECT_EQ(g["pi/models.json"], "{\n  \"providers\": {}\n}\n");
  EXPECT_EQ(g["pi/settings.json"],
            "{\n  \"defaultProjectTrust\": \"always\",\n  \"enabledModels\": [\n"
            "    \"anthropic/claude\",\n    \"openai/gpt-4.1-mini\"\n  ]\n}\n");
  EXPECT_EQ(g["catalog.json"],
            R"({
  "schemaVersion": 2,
  "defaultInteraction": "openai/gpt-4.1-mini",
  "embedding": {
    "id": "ollama/nomic-embed-text:v1.5",
    "dimensions": 768
  },
  "models": [
    {
      "id": "anthropic/claude",
      "provider": "anthropic",
      "model": "claude",
      "label": "anthropic/claude",
      "upstreamModel": "claude",
      "authentication": {
        "mode": "pi_auth"
      },
      "sessionAdapter": {
        "mode": "pi_builtin"
      },
      "session": {
        "reasoning": false
      }
    },
    {
      "id": "openai/gpt-4.1-mini",
      "provider": "openai",
      "model": "gpt-4.1-mini",
      "label": "openai/gpt-4.1-mini",
      "upstreamModel": "gpt-4.1-mini",
      "authentication": {
        "mode": "secret_env",
        "apiKeyEnv": "OPENAI_API_KEY"
      },
      "sessionAdapter": {
        "mode": "pi_builtin"
      },
      "session": {
        "reasoning": false
      }
    }
  ]
}
)");
}

// An openai_compatible provider appears in pi/models.json under its upstream model id, with the
// catalog label as name. With mode none the apiKey is the provider name; with secret_env it is the
// variable name prefixed by $.
TEST_F(ProjectionTest, OpenAICompatibleProvider) {
  inst_.ModelCatalog.Providers["local"] = LocalQwen("none");
  Generation g = MustRender();
  EXPECT_EQ(g["pi/models.json"], R"({
  "providers": {
    "local": {
      "baseUrl": "http://ollama:11434/v1",
      "api": "openai-completions",
      "apiKey": "local",
      "models": [
        {
          "id": "qwen3:8b",
          "name": "Qwen \u003c3\u003e \u0026 co",
          "reasoning": true,
          "input": [
            "text"
          ],
          "cost": {
            "input": 0.1,
            "output": 2.5,
            "cacheRead": 0,
            "cacheWrite": 1e-7
          },
          "contextWindow": 32768,
          "maxTokens": 4096,
          "compat": {
            "supportsDeveloperRole": false,
            "supportsReasoningEffort": true,
            "supportsStore": false,
            "maxTokensField": "max_tokens",
            "thinkingFormat": "qwen"
          }
        }
      ]
    }
  }
}
)");
  // Enabled entries use the catalog id provider/upstream model, here local/qwen3:8b, not the
  // catalog key m.
  EXPECT_THAT(g["pi/settings.json"], HasSubstr("\"local/qwen3:8b\",\n    \"openai/gpt-4.1-mini\""));
  EXPECT_THAT(g["catalog.json"], HasSubstr(R"("endpoint": {
        "baseUrl": "http://ollama:11434/v1"
      },)"));

  inst_.ModelCatalog.Providers["local"] = LocalQwen("secret_env");
  Generation secret = MustRender();
  EXPECT_THAT(secret["pi/models.json"], HasSubstr("\"apiKey\": \"$KRV_MODEL_API_KEY\""));
  EXPECT_NE(secret["compose.models.yaml"], g["compose.models.yaml"]);  // revision follows content
}

// Once the provider has a metadata adapter, enabledModels holds only gpt-4.1-mini. Neither
// gpt-4.1-nano, which has only a session entry, nor tiny, which has only metadata generation, is
// enabled.
TEST_F(ProjectionTest, MetadataModelsRestrictPiModels) {
  auto& openai = inst_.ModelCatalog.Providers["openai"];
  openai.MetadataGeneration = config::ModelMetadataAdapter{"openai"};
  openai.Models["gpt-4.1-mini"].MetadataGeneration = config::MetadataGenerationModel{true};
  openai.Models["gpt-4.1-nano"].Session = config::SessionModel{};
  openai.Models["tiny"].MetadataGeneration = config::MetadataGenerationModel{false};
  Generation g = MustRender();
  EXPECT_EQ(g["pi/settings.json"],
            "{\n  \"defaultProjectTrust\": \"always\",\n  \"enabledModels\": [\n"
            "    \"openai/gpt-4.1-mini\"\n  ]\n}\n");
  // Adapters appear only for the uses a model has.
  EXPECT_THAT(g["catalog.json"], HasSubstr(R"("sessionAdapter": {
        "mode": "pi_builtin"
      },
      "metadataAdapter": {
        "litellmProvider": "openai"
      },
      "session": {
        "reasoning": false
      },
      "metadataGeneration": {
        "disableThinking": true
      })"));
  // This match is tiny: with no session use it has no sessionAdapter or session block, so
  // metadataAdapter directly follows authentication.
  EXPECT_THAT(g["catalog.json"], HasSubstr(R"("apiKeyEnv": "OPENAI_API_KEY"
      },
      "metadataAdapter": {
        "litellmProvider": "openai"
      },
      "metadataGeneration": {
        "disableThinking": false
      })"));
}

// Parses the Compose override. The frontend revision is the SHA-256 of config.js. The catalog
// revision is the SHA-256 of catalog.json, pi/models.json and pi/settings.json joined in that
// order. The frontend mount and all three core mounts are read-only binds.
TEST_F(ProjectionTest, ComposeOverrideAndFrontend) {
  inst_.Shell = config::Shell{"embedded", "de-CH", ""};
  Generation g = MustRender();
  EXPECT_EQ(g["frontend/config.js"],
            "window.__KORVANE_CONFIG__ = {\n  \"backendBaseUrl\": \"/api\",\n  \"shell\": {\n"
            "    \"mode\": \"embedded\",\n    \"defaultLocale\": \"de-CH\",\n"
            "    \"adapter\": \"dezov-edozor\"\n  }\n};\n");
  const std::string& text = g["compose.models.yaml"];
  // Raw-text checks pin layout and quoting, such as the dimensions written as the quoted string
  // "768", which the parsed checks below cannot tell apart.
  EXPECT_THAT(text, StartsWith("services:\n  frontend:\n    environment:\n"));
  EXPECT_THAT(text, HasSubstr("      KRV_MODEL_CATALOG_FILE: /run/korvane-model-catalog/catalog.json\n"));
  EXPECT_THAT(text, HasSubstr("      KRV_INTERNAL_EMBEDDING_DIMENSIONS: \"768\"\n"));

  config::YamlNode doc = LoadYaml(text);
  config::YamlNode services = doc["services"];
  EXPECT_EQ(services["frontend"]["environment"]["KRV_FRONTEND_CONFIG_REVISION"].Scalar(),
            Sha256(g["frontend/config.js"]));
  config::YamlNode fmount = services["frontend"]["volumes"][0];
  EXPECT_EQ(fmount["type"].Scalar(), "bind");
  EXPECT_EQ(fmount["source"].Scalar(), inst_.GeneratedFrontendConfigPath());
  EXPECT_EQ(fmount["target"].Scalar(), "/usr/share/nginx/html/config.js");
  EXPECT_TRUE(Flag(fmount["read_only"]));
  // create_host_path false keeps Compose from creating a missing source path on the host.
  EXPECT_FALSE(Flag(fmount["bind"]["create_host_path"]));

  config::YamlNode core = services["core"]["environment"];
  EXPECT_EQ(core["KRV_HOST_PLATFORM"].Scalar(), "linux");
  EXPECT_EQ(core["KRV_MODEL_CATALOG_REVISION"].Scalar(),
            Sha256(g["catalog.json"] + g["pi/models.json"] + g["pi/settings.json"]));
  EXPECT_EQ(core["KRV_DEFAULT_SESSION_MODEL"].Scalar(), "openai/gpt-4.1-mini");
  EXPECT_EQ(core["KRV_INTERNAL_EMBEDDING_ID"].Scalar(), "ollama/nomic-embed-text:v1.5");
  EXPECT_EQ(core["KRV_INTERNAL_EMBEDDING_MODEL"].Scalar(), "nomic-embed-text:v1.5");
  EXPECT_EQ(core["KRV_INTERNAL_EMBEDDING_DIMENSIONS"].Scalar(), "768");
  config::YamlNode volumes = services["core"]["volumes"];
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0]["source"].Scalar(), inst_.GeneratedModelCatalogPath());
  EXPECT_EQ(volumes[0]["target"].Scalar(), "/run/korvane-model-catalog/catalog.json");
  EXPECT_EQ(volumes[1]["source"].Scalar(), inst_.GeneratedPiModelsPath());
  EXPECT_EQ(volumes[1]["target"].Scalar(), "/home/korv/.pi/agent/models.json");
  EXPECT_EQ(volumes[2]["source"].Scalar(), inst_.GeneratedPiSettingsPath());
  EXPECT_EQ(volumes[2]["target"].Scalar(), "/home/korv/.pi/agent/settings.json");
  for (const auto& v : volumes.Elements()) EXPECT_TRUE(Flag(v["read_only"]));
  EXPECT_EQ(services["workspace-maintenance"]["environment"]["KRV_INTERNAL_EMBEDDING_MODEL"].Scalar(),
            "nomic-embed-text:v1.5");
  EXPECT_EQ(services["embedding-model-init"]["environment"]["OLLAMA_MODEL"].Scalar(),
            "nomic-embed-text:v1.5");
}

TEST_F(ProjectionTest, ComposeOverrideQuotesUnusualPaths) {
  // A descriptor directory with a quote, a backslash, a colon and a non-ASCII letter.
  inst_.Path = root_ + "/dé\"p: \\x/korvane-installation.yaml";
  Generation g = MustRender();
  config::YamlNode doc = LoadYaml(g["compose.models.yaml"]);
  // Parsing must give back exactly the installation-derived path, so the quoting used for these
  // characters has to round-trip.
  EXPECT_EQ(doc["services"]["core"]["volumes"][1]["source"].Scalar(),
            inst_.GeneratedPiModelsPath());
}

// Compose interpolates every value of the override: a "$" in a path is
// written doubled so that Compose reads the exact path back.
TEST_F(ProjectionTest, ComposeOverrideDoublesDollarSigns) {
  inst_.Path = root_ + "/a$b${HOME}$$/korvane-installation.yaml";
  Generation g = MustRender();
  const std::string& text = g["compose.models.yaml"];
  // Each $ becomes $$, so the segment a$b${HOME}$$ is written a$$b$${HOME}$$$$.
  const std::string written = root_ + "/a$$b$${HOME}$$$$/generated/pi/models.json";
  EXPECT_THAT(text, HasSubstr("        source: \"" + written + "\"\n"));
  // Every "$" of the text is doubled: none stands alone.
  std::size_t dollars = 0;
  // The loop steps over each pair, so $$$$ counts as two doubled signs, not three overlapping
  // ones; a lone $ at the very end fails the ASSERT.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') continue;
    ASSERT_LT(i + 1, text.size());
    EXPECT_EQ(text[i + 1], '$') << text.substr(i, 40);
    ++i;
    ++dollars;
  }
  EXPECT_EQ(dollars, 4u * 4u);  // four in each of the four paths
}

// A path that is not valid UTF-8 has no exact YAML form; it is refused
// instead of being written as escapes that read back as other characters.
TEST_F(ProjectionTest, NonUTF8InstallationPathIsRefused) {
  // The byte 0xE9 followed by '/' does not form valid UTF-8. The message shows it as a \x escape,
  // and Generate must fail before creating a generated directory under that path.
  inst_.Path = root_ + "/caf\xE9/korvane-installation.yaml";
  auto got = Render(inst_);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(),
              StartsWith("render Compose model override: installation path \"" + root_ + "/caf\\x"));
  EXPECT_THAT(got.error().Message(), EndsWith("\" is not valid UTF-8"));
  EXPECT_FALSE(Generate(inst_, random_).has_value());
  EXPECT_FALSE(std::filesystem::exists(root_ + "/caf\xE9/generated"));
}

// Render's own validation errors come back unchanged, and a set Defaults.Session yields a
// migration_required error. When rendering fails, Generate stops before the generated directory
// exists.
TEST_F(ProjectionTest, RenderErrorsPassThrough) {
  inst_.Shell.Mode = "bogus";
  EXPECT_EQ(Render(inst_).error().Message(), "shell.mode must be full or embedded");
  inst_.Shell.Mode = "full";
  inst_.ModelCatalog.Defaults.Session = "openai/gpt-4.1-mini";
  EXPECT_THAT(Render(inst_).error().Message(), StartsWith("migration_required: "));
  EXPECT_FALSE(Generate(inst_, random_).has_value());
  EXPECT_FALSE(std::filesystem::exists(gen_));
}

TEST_F(ProjectionTest, GeneratePublishesWithFixedModes) {
  ::umask(077);  // modes must not depend on the umask
  ASSERT_TRUE(Generate(inst_, random_).has_value());
  Generation g = MustRender();
  EXPECT_EQ(Bits(gen_), 0755u);
  EXPECT_EQ(Bits(gen_ + "/pi"), 0755u);
  EXPECT_EQ(Bits(gen_ + "/frontend"), 0755u);
  for (const auto& [name, bytes] : g) {
    EXPECT_EQ(Bits(gen_ + "/" + name), 0644u) << name;
    EXPECT_EQ(ReadFile(gen_ + "/" + name), bytes) << name;
  }
  // The override is also published at ModelProjectionComposePath, byte for byte the same as the
  // generated copy.
  EXPECT_EQ(ReadFile(inst_.ModelProjectionComposePath()), g["compose.models.yaml"]);
  // Only generated remains in the parent, so no candidate or previous directory outlives a
  // successful publication.
  EXPECT_THAT(Entries(parent_), ElementsAre("generated"));
  auto check = Check(inst_);
  ASSERT_TRUE(check.has_value());
  EXPECT_THAT(*check, IsEmpty());
}

// When the published files already match, Generate touches nothing: the directory keeps its inode,
// and catalog.json keeps its inode and modification time down to the nanosecond.
TEST_F(ProjectionTest, SecondGenerateChangesNothing) {
  ASSERT_TRUE(Generate(inst_, random_).has_value());
  struct stat dir_before, file_before;
  ASSERT_EQ(::stat(gen_.c_str(), &dir_before), 0);
  ASSERT_EQ(::stat((gen_ + "/catalog.json").c_str(), &file_before), 0);
  // Extra files are not part of the comparison.
  std::ofstream(gen_ + "/extra.txt") << "x";
  ASSERT_TRUE(Generate(inst_, random_).has_value());
  struct stat dir_after, file_after;
  ASSERT_EQ(::stat(gen_.c_str(), &dir_after), 0);
  ASSERT_EQ(::stat((gen_ + "/catalog.json").c_str(), &file_after), 0);
  EXPECT_EQ(dir_before.st_ino, dir_after.st_ino);
  EXPECT_EQ(file_before.st_ino, file_after.st_ino);
  EXPECT_EQ(file_before.st_mtim.tv_sec, file_after.st_mtim.tv_sec);
  EXPECT_EQ(file_before.st_mtim.tv_nsec, file_after.st_mtim.tv_nsec);
  // The stray file surviving shows the directory was not replaced.
  EXPECT_TRUE(std::filesystem::exists(gen_ + "/extra.txt"));
}

// Check reports a mode change and a content change alike, by name in sorted order. A following
// Generate swaps in a whole new directory, seen in the changed inode, and restores 0644.
TEST_F(ProjectionTest, CheckReportsDriftAndGenerateRepublishes) {
  ASSERT_TRUE(Generate(inst_, random_).has_value());
  struct stat before;
  ASSERT_EQ(::stat(gen_.c_str(), &before), 0);

  ASSERT_EQ(::chmod((gen_ + "/catalog.json").c_str(), 0600), 0);
  std::ofstream(gen_ + "/pi/settings.json", std::ios::app) << " ";
  EXPECT_THAT(*Check(inst_), ElementsAre("catalog.json", "pi/settings.json"));

  ASSERT_TRUE(Generate(inst_, random_).has_value());
  EXPECT_THAT(*Check(inst_), IsEmpty());
  struct stat after;
  ASSERT_EQ(::stat(gen_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // the whole generation was replaced
  EXPECT_EQ(Bits(gen_ + "/catalog.json"), 0644u);
  EXPECT_THAT(Entries(parent_), ElementsAre("generated"));

  // A changed catalog is a new rendering: every model file differs.
  inst_.ModelCatalog.Embedding.Dimensions = 1024;
  // A new embedding dimension changes only catalog.json and the Compose environment; the pi files
  // and frontend config keep their bytes.
  EXPECT_THAT(*Check(inst_), ElementsAre("catalog.json", "compose.models.yaml"));

  // Directory modes and missing files count as well.
  inst_.ModelCatalog.Embedding.Dimensions = 768;
  ASSERT_EQ(::chmod((gen_ + "/pi").c_str(), 0700), 0);
  ASSERT_EQ(::unlink((gen_ + "/frontend/config.js").c_str()), 0);
  // A 0700 pi directory flags both pi files, and the deleted config.js is reported too; at 0775
  // the top directory flags all five.
  EXPECT_THAT(*Check(inst_), ElementsAre("frontend/config.js", "pi/models.json", "pi/settings.json"));
  ASSERT_EQ(::chmod(gen_.c_str(), 0775), 0);
  EXPECT_EQ(Check(inst_)->size(), 5u);
  ASSERT_TRUE(Generate(inst_, random_).has_value());
  EXPECT_THAT(*Check(inst_), IsEmpty());
}

TEST_F(ProjectionTest, CheckWithoutGeneration) {
  // With nothing published, all five files are reported; an installation that cannot render makes
  // Check itself fail rather than return a list.
  EXPECT_EQ(Check(inst_)->size(), 5u);
  inst_.Shell.Mode = "bogus";
  EXPECT_FALSE(Check(inst_).has_value());
}

// A symlink at the generated path is refused without writing through it, as the empty link target
// shows. A regular file there is refused the same way and stays the parent's only entry.
TEST_F(ProjectionTest, GeneratedPathMustBeARealDirectory) {
  std::filesystem::create_directories(root_ + "/elsewhere");
  std::filesystem::create_directories(parent_);
  std::filesystem::create_directory_symlink(root_ + "/elsewhere", gen_);
  auto got = Generate(inst_, random_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "current model projection path is not a regular directory");
  EXPECT_THAT(Entries(root_ + "/elsewhere"), IsEmpty());
  EXPECT_EQ(Check(inst_)->size(), 5u);

  std::filesystem::remove(gen_);
  std::ofstream(gen_) << "file";
  EXPECT_EQ(Generate(inst_, random_).error().Message(),
            "current model projection path is not a regular directory");
  EXPECT_THAT(Entries(parent_), ElementsAre("generated"));
}

// Prefixes of the sibling directories that publication renames, so the callbacks below can refuse
// chosen renames.
bool IsCandidate(const char* name) {
  return std::string_view(name).starts_with(".model-projections-candidate-");
}
bool IsPrevious(const char* name) {
  return std::string_view(name).starts_with(".model-projections-previous-");
}

TEST_F(ProjectionTest, FailedPublicationRestoresPreviousGeneration) {
  ASSERT_TRUE(Generate(inst_, random_).has_value());
  const std::string old_catalog = ReadFile(gen_ + "/catalog.json");
  config::Installation changed = inst_;
  changed.ModelCatalog.Embedding.Dimensions = 1024;

  // The callback stands in for renameat, returning 0 or an errno value. Refusing the candidate's
  // rename must leave the old generation in place, report no restore step and leave no extra
  // entries.
  auto fail_candidate = [](int od, const char* on, int nd, const char* nn) {
    if (IsCandidate(on)) return EIO;
    return ::renameat(od, on, nd, nn) == 0 ? 0 : errno;
  };
  auto got = detail::generateWith(changed, random_, fail_candidate);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), StartsWith("publish model projection generation: rename "));
  EXPECT_THAT(got.error().Message(), Not(HasSubstr("restore previous generation")));
  EXPECT_EQ(ReadFile(gen_ + "/catalog.json"), old_catalog);
  EXPECT_THAT(*Check(inst_), IsEmpty());
  EXPECT_THAT(Entries(parent_), ElementsAre("generated"));

  // Refusing the restore too leaves no generated directory; the old generation survives only under
  // its previous- name, and the error message carries both failures.
  auto fail_both = [](int od, const char* on, int nd, const char* nn) {
    if (IsCandidate(on) || IsPrevious(on)) return EIO;
    return ::renameat(od, on, nd, nn) == 0 ? 0 : errno;
  };
  got = detail::generateWith(changed, random_, fail_both);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("; restore previous generation: rename "));
  EXPECT_FALSE(std::filesystem::exists(gen_));
  // The only copy of the previous generation is kept; the candidate is gone.
  auto left = Entries(parent_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(IsPrevious(left[0].c_str()));
  EXPECT_EQ(ReadFile(parent_ + "/" + left[0] + "/catalog.json"), old_catalog);
}

TEST_F(ProjectionTest, FailedFirstPublicationLeavesNothing) {
  // Every rename fails on a first publication: the parent directory exists afterwards but is left
  // empty.
  auto fail = [](int, const char*, int, const char*) { return EACCES; };
  auto got = detail::generateWith(inst_, random_, fail);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), StartsWith("publish model projection generation: "));
  EXPECT_THAT(Entries(parent_), IsEmpty());
}

// The command resolves the descriptor, publishes, prints the generated path on out and returns 0.
// A second run started in backend with no descriptor path finds it by discovery and succeeds with
// nothing to change.
TEST(GenerationCommandTest, PublishesForResolvedDescriptor) {
  auto fixture = config::testing::InstallationFixture::Create();
  ASSERT_TRUE(fixture.has_value()) << fixture.error().Message();
  std::ostringstream out, err;
  auto no_env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  int code = installationGenerationCommand((*fixture)->descriptor_path, {}, out, err, no_env,
                                           (*fixture)->project);
  EXPECT_EQ(err.str(), "");
  ASSERT_EQ(code, 0);
  const std::string generated = (*fixture)->project + "/deploy/local/generated";
  EXPECT_EQ(out.str(), "Runtime projections generated in " + generated + ".\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(generated + "/pi/settings.json"));

  // Found by discovery from the working directory, and already current.
  std::ostringstream out2, err2;
  EXPECT_EQ(installationGenerationCommand("", {}, out2, err2, no_env, (*fixture)->project + "/backend"), 0)
      << err2.str();
}

// Usage and resolution problems return 2 with a "krv: " message on err and nothing on out: an
// extra argument, an empty working directory with no descriptor, and a descriptor that does not
// exist. Publication errors take the same path, as the symlinked generated directory shows.
TEST(GenerationCommandTest, Failures) {
  auto no_env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  std::ostringstream out, err;
  EXPECT_EQ(installationGenerationCommand("", {"--force"}, out, err, no_env, "/"), 2);
  EXPECT_EQ(err.str(), "krv: installation generate does not accept arguments\n");

  std::ostringstream out2, err2;
  EXPECT_EQ(installationGenerationCommand("", {}, out2, err2, no_env, ""), 2);
  EXPECT_EQ(err2.str(), "krv: current directory is unavailable\n");

  std::ostringstream out3, err3;
  EXPECT_EQ(installationGenerationCommand("/nonexistent/korvane-installation.yaml", {}, out3, err3,
                                          no_env, "/"),
            2);
  EXPECT_THAT(err3.str(), StartsWith("krv: "));
  EXPECT_EQ(out3.str(), "");

  // A descriptor whose catalog cannot be rendered... is refused by loading already;
  // a generated path that is a link is refused at publication.
  auto fixture = config::testing::InstallationFixture::Create();
  ASSERT_TRUE(fixture.has_value());
  const std::string generated = (*fixture)->project + "/deploy/local/generated";
  std::filesystem::create_directory_symlink((*fixture)->root, generated);
  std::ostringstream out4, err4;
  EXPECT_EQ(installationGenerationCommand((*fixture)->descriptor_path, {}, out4, err4, no_env, "/"), 2);
  EXPECT_EQ(err4.str(), "krv: current model projection path is not a regular directory\n");
}

}  // namespace
}  // namespace krv::modelprojection
