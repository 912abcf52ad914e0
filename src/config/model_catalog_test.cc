/*
 * Unit tests for the model catalog. Most tests build a small valid catalog in code, change one
 * thing per case, and compare the first message Validate returns against a fixed string, with "ok"
 * standing for success. A fixture writes real secrets files into a fresh temporary directory, so
 * the secret_env rules and the reader's file checks run against actual modes, owners and symlinks.
 * Further tests pin down the line parser, the usable-value check, how NormalizeDefaults folds the
 * legacy defaults, the order and pointer sharing of RuntimeModels, and strict YAML decoding
 * together with its error texts.
 */
#include "config/model_catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/format.h"

namespace krv::config {
namespace {

using Env = std::map<std::string, std::string>;

// Builds a model with both runtime uses: a session block with contextWindow and maxTokens both
// set, which openai_compatible requires (zeroing maxTokens fails a case below), plus an empty
// metadataGeneration block. Label and upstreamModel stay empty.
CatalogModel SessionAndMetadataModel() {
  CatalogModel model;
  model.Session = SessionModel{};
  model.Session->ContextWindow = 32768;
  model.Session->MaxTokens = 4096;
  model.MetadataGeneration = MetadataGenerationModel{};
  return model;
}

// A valid catalog with one self-hosted provider that needs no secrets.
ModelCatalog BaseCatalog() {
  // The interaction default names the only model, which has both uses, so the interaction rule
  // holds. Mode none is accepted only because an explicit endpoint is set below, and both adapters
  // are present because the model has both uses.
  ModelCatalog catalog;
  catalog.Defaults.Interaction = "local/qwen";
  // The embedding needs the canonical prefix, a model part after the slash and positive
  // dimensions; three validation cases each break one of these.
  catalog.Embedding = {"ollama/nomic-embed-text", 768};
  ModelProvider local;
  // The endpoint cases below overwrite this baseUrl. The empty apiVersion passes validation.
  local.Endpoint = ModelEndpoint{"http://ollama:11434/v1", ""};
  local.Authentication = {"none", ""};
  local.Session = ModelSessionAdapter{"openai_compatible"};
  local.MetadataGeneration = ModelMetadataAdapter{"ollama"};
  // The map key is the model name, and the runtime ID joins provider and model with a slash,
  // giving "local/qwen" to match the interaction default.
  local.Models["qwen"] = SessionAndMetadataModel();
  catalog.Providers["local"] = local;
  return catalog;
}

// A secret_env provider without endpoint, session-only through pi_builtin.
ModelProvider OpenAIProvider() {
  // No endpoint is set. With pi_builtin that passes, but switching the adapter to
  // openai_compatible fails for lack of an endpoint. The apiKeyEnv must be one of
  // AllowedProviderAPIKeyEnvs.
  ModelProvider provider;
  provider.Authentication = {"secret_env", "OPENAI_API_KEY"};
  provider.Session = ModelSessionAdapter{"pi_builtin"};
  // operator[] default-constructs the model, so gpt ends up with only an empty session block, the
  // form pi_builtin demands.
  provider.Models["gpt"].Session = SessionModel{};
  return provider;
}

// Collapses a Status into one comparable string: "ok" on success, otherwise the error's message,
// so every expectation is a plain string equality.
std::string Message(const base::Status& status) { return status ? std::string("ok") : status.error().Message(); }

// Passes with an empty environment because no provider uses secret_env, so no secrets file is
// needed.
TEST(ModelCatalog, BaseCatalogIsValid) { EXPECT_EQ(Message(BaseCatalog().Validate({})), "ok"); }

// Table of single mutations. The expected text is always the first broken rule, so a mutation that
// breaks two rules pins which check Validate runs first. For example, clearing the providers also
// leaves the interaction default unresolvable, yet the empty-providers message is the one
// expected.
TEST(ModelCatalog, ValidationRules) {
  using Mutate = std::function<void(ModelCatalog&)>;
  struct Case {
    std::string name;
    Mutate mutate;
    std::string message;  // "ok" when the catalog stays valid
  };
  // These accessors use at(), so a case that renamed or erased "local" before calling them would
  // throw instead of failing an expectation.
  const auto local = [](ModelCatalog& c) -> ModelProvider& { return c.Providers.at("local"); };
  // Captures local by reference. Both lambdas outlive every use in the loop below.
  const auto qwen = [&](ModelCatalog& c) -> CatalogModel& { return local(c).Models.at("qwen"); };
  const std::vector<Case> cases = {
      {"interaction missing", [](ModelCatalog& c) { c.Defaults.Interaction.clear(); },
       "modelCatalog.defaults.interaction is required"},
      {"embedding not ollama", [](ModelCatalog& c) { c.Embedding.ID = "openai/text-embedding-3"; },
       "modelCatalog.embedding requires an ollama canonical id and positive dimensions"},
      {"embedding without model", [](ModelCatalog& c) { c.Embedding.ID = "ollama/"; },
       "modelCatalog.embedding requires an ollama canonical id and positive dimensions"},
      {"embedding zero dimensions", [](ModelCatalog& c) { c.Embedding.Dimensions = 0; },
       "modelCatalog.embedding requires an ollama canonical id and positive dimensions"},
      {"no providers", [](ModelCatalog& c) { c.Providers.clear(); }, "modelCatalog.providers must not be empty"},
      {"provider name", [](ModelCatalog& c) { c.Providers["Local"] = c.Providers.at("local"); c.Providers.erase("local"); },
       "modelCatalog provider \"Local\" is invalid"},
      {"provider without models", [&](ModelCatalog& c) { local(c).Models.clear(); },
       "modelCatalog provider \"local\" has no models"},
      {"model name", [&](ModelCatalog& c) { local(c).Models["Big"] = SessionAndMetadataModel(); },
       "modelCatalog model \"local\"/\"Big\" is invalid"},
      {"upstream name", [&](ModelCatalog& c) { qwen(c).UpstreamModel = "-qwen"; },
       "modelCatalog model \"local/qwen\" upstreamModel is invalid"},
      {"upstream with tag", [&](ModelCatalog& c) { qwen(c).UpstreamModel = "qwen3:8b"; }, "ok"},
      {"same upstream in one provider",
       [&](ModelCatalog& c) {
         // Two models of one provider with the same upstreamModel collide. The message names them
         // in key order, "other" before "qwen".
         qwen(c).UpstreamModel = "shared";
         local(c).Models["other"] = SessionAndMetadataModel();
         local(c).Models["other"].UpstreamModel = "shared";
       },
       "modelCatalog models \"local/other\" and \"local/qwen\" use the same upstreamModel"},
      {"upstream equal to another model's key",
       [&](ModelCatalog& c) {
         // Model a's upstreamModel is set to "b". Model b has none, so it resolves to its key "b",
         // and the two collide even though only one field was written.
         local(c).Models["a"] = SessionAndMetadataModel();
         local(c).Models["a"].UpstreamModel = "b";
         local(c).Models["b"] = SessionAndMetadataModel();
       },
       "modelCatalog models \"local/a\" and \"local/b\" use the same upstreamModel"},
      {"same upstream in two providers",
       [&](ModelCatalog& c) {
         // Copies the whole provider under a new name. Equal upstream names across providers are
         // allowed, and the extra ID "other/qwen" leaves the interaction default valid.
         ModelProvider other = local(c);
         c.Providers["other"] = other;
       },
       "ok"},
      {"no runtime use",
       [&](ModelCatalog& c) {
         // A model with neither a session nor a metadataGeneration block is refused, even though
         // its provider has both adapters.
         local(c).Models["idle"] = CatalogModel{};
       },
       "modelCatalog model \"local/idle\" has no runtime use"},
      {"label of 128 bytes", [&](ModelCatalog& c) { qwen(c).Label = std::string(128, 'L'); }, "ok"},
      {"label with inner blank and accent", [&](ModelCatalog& c) { qwen(c).Label = "Qwen 3 \xC3\xA9"; }, "ok"},
      {"label of 129 bytes", [&](ModelCatalog& c) { qwen(c).Label = std::string(129, 'L'); },
       "modelCatalog model \"local/qwen\" label is invalid"},
      {"label trailing blank", [&](ModelCatalog& c) { qwen(c).Label = "Qwen "; },
       "modelCatalog model \"local/qwen\" label is invalid"},
      {"label leading no-break space", [&](ModelCatalog& c) { qwen(c).Label = "\xC2\xA0Qwen"; },
       "modelCatalog model \"local/qwen\" label is invalid"},
      {"label with tab", [&](ModelCatalog& c) { qwen(c).Label = "Qwen\t3"; },
       "modelCatalog model \"local/qwen\" label is invalid"},
      {"label with C1 control", [&](ModelCatalog& c) { qwen(c).Label = "Qwen\xC2\x85" "3"; },
       "modelCatalog model \"local/qwen\" label is invalid"},
      {"label not UTF-8", [&](ModelCatalog& c) { qwen(c).Label = "Qwen\xFF"; },
       "modelCatalog model \"local/qwen\" label is invalid"},
      {"disableThinking without endpoint",
       [&](ModelCatalog& c) {
         // A provider without an endpoint whose only model sets disableThinking. It uses
         // secret_env with an empty environment, so the expected message also shows that this
         // model rule is reported before the missing KRV_SECRETS_FILE error.
         ModelProvider p;
         p.Authentication = {"secret_env", "OPENAI_API_KEY"};
         p.MetadataGeneration = ModelMetadataAdapter{"openai"};
         // DisableThinking is the only field of MetadataGenerationModel, so brace initialisation
         // with true sets it.
         p.Models["mini"].MetadataGeneration = MetadataGenerationModel{true};
         c.Providers["openai"] = p;
       },
       "modelCatalog model \"openai/mini\" disableThinking requires an explicit endpoint"},
      {"disableThinking with endpoint", [&](ModelCatalog& c) { qwen(c).MetadataGeneration->DisableThinking = true; },
       "ok"},
      {"endpoint with port but no host", [&](ModelCatalog& c) { local(c).Endpoint->BaseURL = "http://:11434/v1"; },
       "modelCatalog provider \"local\" endpoint.baseUrl is invalid"},
      {"endpoint with user", [&](ModelCatalog& c) { local(c).Endpoint->BaseURL = "http://u:p@ollama/v1"; },
       "modelCatalog provider \"local\" endpoint.baseUrl is invalid"},
      {"endpoint with query", [&](ModelCatalog& c) { local(c).Endpoint->BaseURL = "http://ollama/v1?key=1"; },
       "modelCatalog provider \"local\" endpoint.baseUrl is invalid"},
      {"endpoint with fragment", [&](ModelCatalog& c) { local(c).Endpoint->BaseURL = "http://ollama/v1#x"; },
       "modelCatalog provider \"local\" endpoint.baseUrl is invalid"},
      {"endpoint ftp", [&](ModelCatalog& c) { local(c).Endpoint->BaseURL = "ftp://ollama/v1"; },
       "modelCatalog provider \"local\" endpoint.baseUrl is invalid"},
      {"endpoint trailing blank", [&](ModelCatalog& c) { local(c).Endpoint->BaseURL = "http://ollama/v1 "; },
       "modelCatalog provider \"local\" endpoint.baseUrl is invalid"},
      {"endpoint empty", [&](ModelCatalog& c) { local(c).Endpoint->BaseURL = ""; },
       "modelCatalog provider \"local\" endpoint.baseUrl is invalid"},
      {"endpoint https with port", [&](ModelCatalog& c) { local(c).Endpoint->BaseURL = "HTTPS://ollama:443"; }, "ok"},
      {"api version", [&](ModelCatalog& c) { local(c).Endpoint->APIVersion = "2024/01"; },
       "modelCatalog provider \"local\" endpoint.apiVersion is invalid"},
      {"api version ok", [&](ModelCatalog& c) { local(c).Endpoint->APIVersion = "2024-10-21"; }, "ok"},
      {"none with apiKeyEnv", [&](ModelCatalog& c) { local(c).Authentication.APIKeyEnv = "OPENAI_API_KEY"; },
       "modelCatalog provider \"local\" authentication none requires an explicit endpoint"},
      {"none without endpoint",
       [&](ModelCatalog& c) {
         // Removing the endpoint alone would also break the openai_compatible rule. Switching to
         // pi_builtin and emptying qwen's session block leaves none-without-endpoint as the rule
         // that is reported.
         local(c).Endpoint.reset();
         local(c).Session->Mode = "pi_builtin";
         qwen(c).Session = SessionModel{};
       },
       "modelCatalog provider \"local\" authentication none requires an explicit endpoint"},
      {"secret_env with secrets-file-only key", [&](ModelCatalog& c) { local(c).Authentication = {"secret_env", "KRV_DWH_API_KEY"}; },
       "modelCatalog provider \"local\" authentication.apiKeyEnv is invalid"},
      {"secret_env without key", [&](ModelCatalog& c) { local(c).Authentication = {"secret_env", ""}; },
       "modelCatalog provider \"local\" authentication.apiKeyEnv is invalid"},
      {"pi_auth with metadata models",
       [&](ModelCatalog& c) {
         // The local model keeps its metadata use while the metadata adapter is removed and its
         // session block stays filled. The pi_auth message is expected, so that check is reported
         // before the adapter and empty-block rules.
         local(c).Authentication = {"pi_auth", ""};
         local(c).Session->Mode = "pi_builtin";
         local(c).MetadataGeneration.reset();
       },
       "modelCatalog provider \"local\" pi_auth is valid only for session-only pi_builtin providers"},
      {"pi_auth with openai_compatible",
       [&](ModelCatalog& c) {
         // A session-only provider with the openai_compatible adapter. The pi_auth message wins
         // over the missing-endpoint error that openai_compatible would otherwise raise.
         ModelProvider p = OpenAIProvider();
         p.Authentication = {"pi_auth", ""};
         p.Session->Mode = "openai_compatible";
         c.Providers["openai"] = p;
       },
       "modelCatalog provider \"openai\" pi_auth is valid only for session-only pi_builtin providers"},
      {"pi_auth session-only pi_builtin",
       [&](ModelCatalog& c) {
         // The accepted pi_auth shape is session-only models, the pi_builtin adapter, empty
         // session blocks and no endpoint. It passes with an empty environment.
         ModelProvider p = OpenAIProvider();
         p.Authentication = {"pi_auth", ""};
         c.Providers["openai"] = p;
       },
       "ok"},
      {"unknown mode", [&](ModelCatalog& c) { local(c).Authentication.Mode = "oauth"; },
       "modelCatalog provider \"local\" authentication.mode is invalid"},
      {"session models without adapter", [&](ModelCatalog& c) { local(c).Session.reset(); },
       "modelCatalog provider \"local\" requires a supported session adapter"},
      {"unsupported adapter", [&](ModelCatalog& c) { local(c).Session->Mode = "anthropic"; },
       "modelCatalog provider \"local\" requires a supported session adapter"},
      {"openai_compatible without endpoint",
       [&](ModelCatalog& c) {
         // Keeps secret_env with an empty environment, so the expected message shows the endpoint
         // rule is checked before any secrets-file requirement.
         ModelProvider p = OpenAIProvider();
         p.Session->Mode = "openai_compatible";
         c.Providers["openai"] = p;
       },
       "modelCatalog provider \"openai\" openai_compatible requires an explicit endpoint"},
      {"pi_builtin with a filled session block",
       [&](ModelCatalog& c) {
         // Setting one field, reasoning, is enough for the block to count as filled. This message
         // quotes provider and model separately, unlike the label and upstreamModel messages,
         // which quote "provider/model".
         ModelProvider p = OpenAIProvider();
         p.Authentication = {"pi_auth", ""};
         p.Models["gpt"].Session->Reasoning = true;
         c.Providers["openai"] = p;
       },
       "modelCatalog model \"openai\"/\"gpt\" must use an empty session block for pi_builtin"},
      {"openai_compatible without maxTokens", [&](ModelCatalog& c) { qwen(c).Session->MaxTokens = 0; },
       "modelCatalog model \"local\"/\"qwen\" requires contextWindow and maxTokens"},
      {"thinking format unknown",
       [&](ModelCatalog& c) {
         // An unlisted thinkingFormat is refused even with reasoning turned on.
         qwen(c).Session->Reasoning = true;
         qwen(c).Session->Compatibility = ModelCompatibility{};
         qwen(c).Session->Compatibility->ThinkingFormat = "deepseek";
       },
       "modelCatalog model \"local\"/\"qwen\" compatibility.thinkingFormat is invalid"},
      {"thinking format without reasoning",
       [&](ModelCatalog& c) {
         // A listed format without reasoning: true is still refused, so the format check depends
         // on the reasoning flag.
         qwen(c).Session->Compatibility = ModelCompatibility{};
         qwen(c).Session->Compatibility->ThinkingFormat = "qwen";
       },
       "modelCatalog model \"local\"/\"qwen\" compatibility.thinkingFormat requires reasoning: true"},
      {"thinking format with reasoning",
       [&](ModelCatalog& c) {
         qwen(c).Session->Reasoning = true;
         qwen(c).Session->Compatibility = ModelCompatibility{};
         qwen(c).Session->Compatibility->ThinkingFormat = "qwen-chat-template";
       },
       "ok"},
      {"session adapter without session models",
       [&](ModelCatalog& c) {
         // operator[] first adds a metadata-only model "meta" to local. The copy then drops qwen,
         // leaving provider "meta" with only that model but still carrying the session adapter.
         // Local keeps both models.
         local(c).Models["meta"].MetadataGeneration = MetadataGenerationModel{};
         ModelProvider p = local(c);
         p.Models.erase("qwen");
         c.Providers["meta"] = p;
       },
       "modelCatalog provider \"meta\" has a session adapter but no session models"},
      {"metadata models without adapter", [&](ModelCatalog& c) { local(c).MetadataGeneration.reset(); },
       "modelCatalog provider \"local\" requires metadataGeneration.litellmProvider"},
      {"metadata adapter without provider", [&](ModelCatalog& c) { local(c).MetadataGeneration->LiteLLMProvider = ""; },
       "modelCatalog provider \"local\" requires metadataGeneration.litellmProvider"},
      {"metadata adapter without metadata models",
       [&](ModelCatalog& c) {
         // Every model of this provider is session-only, but it declares a metadata adapter.
         // pi_auth is used so that no secrets rule can be reported first.
         ModelProvider p = OpenAIProvider();
         p.Authentication = {"pi_auth", ""};
         p.MetadataGeneration = ModelMetadataAdapter{"openai"};
         c.Providers["openai"] = p;
       },
       "modelCatalog provider \"openai\" has a metadata adapter but no metadata models"},
      {"interaction unknown", [](ModelCatalog& c) { c.Defaults.Interaction = "local/other"; },
       "modelCatalog.defaults.interaction \"local/other\" must support Core and every configured Admin LLM use"},
      {"interaction metadata-only",
       [&](ModelCatalog& c) {
         // Removing both qwen's session block and the now-unused session adapter leaves a valid
         // metadata-only model. It still fails as the interaction default because it cannot serve
         // sessions.
         qwen(c).Session.reset();
         local(c).Session.reset();
       },
       "modelCatalog.defaults.interaction \"local/qwen\" must support Core and every configured Admin LLM use"},
      {"interaction without metadata while others have it",
       [&](ModelCatalog& c) {
         // gpt is valid and session-only, but local/qwen still offers metadata use. The default
         // must cover every use that some model in the catalog offers, so gpt is refused.
         ModelProvider p = OpenAIProvider();
         p.Authentication = {"pi_auth", ""};
         c.Providers["openai"] = p;
         c.Defaults.Interaction = "openai/gpt";
       },
       "modelCatalog.defaults.interaction \"openai/gpt\" must support Core and every configured Admin LLM use"},
      {"session-only catalog",
       [&](ModelCatalog& c) {
         // Once no model has metadata use, a session-only interaction default is enough.
         qwen(c).MetadataGeneration.reset();
         local(c).MetadataGeneration.reset();
       },
       "ok"},
  };
  // Each case starts from a fresh BaseCatalog, so no mutation leaks into the next case. The case
  // name is streamed so a failure shows which one broke.
  for (const Case& c : cases) {
    ModelCatalog catalog = BaseCatalog();
    c.mutate(catalog);
    EXPECT_EQ(Message(catalog.Validate({})), c.message) << c.name;
  }
}

// Runs exactly at the catalog-wide cap of kMaxCatalogModels and one model past it.
TEST(ModelCatalog, AtMost64Models) {
  for (int count : {64, 65}) {
    // The limit is over the whole catalog: half the models sit in a second provider.
    ModelCatalog catalog = BaseCatalog();
    // The copy keeps local's endpoint, authentication and adapters, but its models are cleared so
    // only the loop's models land in it.
    ModelProvider second = catalog.Providers.at("local");
    second.Models.clear();
    // Starting at 1 counts the base qwen model. For count 64, m1 to m63 plus qwen makes 64: local
    // holds qwen and the 32 odd names (33 models), second holds the 31 even names. For 65 the loop
    // adds m64 to second, making 65.
    for (int i = 1; i < count; ++i) {
      ModelProvider& provider = i % 2 ? catalog.Providers.at("local") : second;
      provider.Models["m" + std::to_string(i)] = SessionAndMetadataModel();
    }
    // Each added model has an empty upstreamModel, which resolves to its distinct key, so no
    // collision rule fires and only the total decides the result.
    catalog.Providers["second"] = second;
    EXPECT_EQ(Message(catalog.Validate({})), count == 64 ? "ok" : "modelCatalog must contain at most 64 models")
        << count;
  }
}

// Fixture that gives each test a private temporary directory with a secrets-file path inside it.
// TearDown removes the whole directory.
class SecretsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X characters in place, so the array must be writable and the
    // directory name is read back from it.
    char pattern[] = "/tmp/krv-catalog-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/secrets.env";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Removes any old file so that O_EXCL can succeed, creates the file with 0600, then applies the
  // requested mode with fchmod. The umask cannot narrow that mode, so the 0644 case really gets
  // 0644.
  void Write(std::string_view content, mode_t mode = 0600) {
    std::filesystem::remove(path_);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
  }

  // Adds a secret_env provider with a session model, gpt, and a metadata model, mini. local/qwen
  // has both uses, so it stays a valid interaction default.
  static ModelCatalog WithOpenAI() {
    ModelCatalog catalog = BaseCatalog();
    ModelProvider p = OpenAIProvider();
    p.Models["mini"].MetadataGeneration = MetadataGenerationModel{};
    p.MetadataGeneration = ModelMetadataAdapter{"openai"};
    catalog.Providers["openai"] = p;
    ModelProvider second = p;
    catalog.Providers["openai2"] = second;  // same variable named twice: checked once
    return catalog;
  }

  std::string dir_;
  std::string path_;
};

// Walks the secret_env path in order: KRV_SECRETS_FILE absent, then empty (treated like absent),
// then pointing at a missing file, then a series of written contents.
TEST_F(SecretsFile, SecretEnvProvidersNeedUsableSecrets) {
  ModelCatalog catalog = WithOpenAI();
  EXPECT_EQ(Message(catalog.Validate({})), "modelCatalog secret_env providers require KRV_SECRETS_FILE");
  EXPECT_EQ(Message(catalog.Validate({{"KRV_SECRETS_FILE", ""}})),
            "modelCatalog secret_env providers require KRV_SECRETS_FILE");
  const Env env = {{"KRV_SECRETS_FILE", path_}};
  // No file has been written yet, so the reader fails and Validate reports its own combined
  // message instead of the reader's text.
  EXPECT_EQ(Message(catalog.Validate(env)), "modelCatalog secrets in KRV_SECRETS_FILE are unavailable or invalid");

  struct Case {
    std::string content;
    mode_t mode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"OPENAI_API_KEY=sk-123\n", 0600, "ok"},
      {"# comment\r\n\r\n  \nOPENAI_API_KEY=sk-123\r\nKRV_CA=x\n", 0600, "ok"},
      {"OPENAI_API_KEY=sk-123\n", 0644, "modelCatalog secrets in KRV_SECRETS_FILE are unavailable or invalid"},
      {"OPENAI_API_KEY=\n", 0600, "modelCatalog secret \"OPENAI_API_KEY\" is missing or unusable"},
      {"OPENAI_API_KEY=sk 123\n", 0600, "modelCatalog secret \"OPENAI_API_KEY\" is missing or unusable"},
      {"OPENAI_API_KEY= sk\n", 0600, "modelCatalog secret \"OPENAI_API_KEY\" is missing or unusable"},
      {"ANTHROPIC_API_KEY=sk\n", 0600, "modelCatalog secret \"OPENAI_API_KEY\" is missing or unusable"},
      {"OPENAI_API_KEY=a\nOPENAI_API_KEY=b\n", 0600,
       "modelCatalog secrets in KRV_SECRETS_FILE are unavailable or invalid"},
      {"UNKNOWN_KEY=a\nOPENAI_API_KEY=b\n", 0600,
       "modelCatalog secrets in KRV_SECRETS_FILE are unavailable or invalid"},
  };
  // Each case rewrites the file from scratch. Comments, blank lines and CRLF endings are accepted.
  // A 0644 mode, a duplicate key or an unlisted key fails the whole file. A missing key, or a
  // value that is empty or contains a blank, gives the per-secret message naming the variable.
  for (const Case& c : cases) {
    Write(c.content, c.mode);
    EXPECT_EQ(Message(catalog.Validate(env)), c.message) << c.content;
  }

  // Nothing is read when no provider uses secret_env.
  EXPECT_EQ(Message(BaseCatalog().Validate(env)), "ok");
}

// Calls the reader directly. Every expected error text is a fixed string, so the stored value
// cannot appear in it.
TEST_F(SecretsFile, ReaderErrorsAndSecretsNeverInMessages) {
  // KRV_CA is an admitted secrets-file key, so this one line maps to a single entry.
  Write("KRV_CA=topsecret\n");
  auto ok = detail::readMetadataGenerationSecrets(path_);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok, (Env{{"KRV_CA", "topsecret"}}));

  std::filesystem::remove(path_);
  auto missing = detail::readMetadataGenerationSecrets(path_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "metadataGeneration secrets in KRV_SECRETS_FILE are unavailable");

  // 65537 bytes is one past the 65536-byte limit. The content is only comment characters, so the
  // size alone causes the failure.
  Write(std::string(65537, '#'));
  auto big = detail::readMetadataGenerationSecrets(path_);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "metadataGeneration secrets in KRV_SECRETS_FILE are unavailable");

  Write("KRV_CA=x\n");
  // Changing the owner to another user needs privilege, so the assertion makes the test fail
  // rather than skip when run unprivileged. A file owned by someone else is refused as
  // unavailable.
  ASSERT_EQ(::chown(path_.c_str(), 12345, 12345), 0);
  auto foreign = detail::readMetadataGenerationSecrets(path_);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Message(), "metadataGeneration secrets in KRV_SECRETS_FILE are unavailable");

  std::filesystem::remove(path_);
  // The path becomes a symlink to a system file. The reader refuses it, and the test does not pin
  // which message it returns.
  ASSERT_EQ(::symlink("/etc/hostname", path_.c_str()), 0);
  EXPECT_FALSE(detail::readMetadataGenerationSecrets(path_).has_value());
}

// Parser cases on content already in memory, so none of the file checks apply.
TEST(ModelCatalogSecrets, ParseLines) {
  const std::string invalid = "metadataGeneration secrets in KRV_SECRETS_FILE are invalid";
  const std::string duplicate = "metadataGeneration secrets in KRV_SECRETS_FILE contain duplicate keys";
  struct Case {
    std::string content;
    std::string error;  // empty when parsed
    Env want;
  };
  const std::vector<Case> cases = {
      {"", "", {}},
      {"\n\n# x\n   # indented comment\n", "", {}},
      {"KRV_CA=a=b\r\n", "", {{"KRV_CA", "a=b"}}},
      {"KRV_CA= spaced \r\r\n", "", {{"KRV_CA", " spaced \r"}}},  // only one carriage return is dropped
      {"KRV_CA=\n", "", {{"KRV_CA", ""}}},
      {"KRV_CA=x", "", {{"KRV_CA", "x"}}},
      {"KRV_CA\n", invalid, {}},
      {" KRV_CA=x\n", invalid, {}},
      {"export KRV_CA=x\n", invalid, {}},
      {"krv_ca=x\n", invalid, {}},
      {"KRV_OTHER=x\n", invalid, {}},
      {"KRV_CA=x\nKRV_CA=y\n", duplicate, {}},
      {"KRV_CA=x\nKRV_CA=y\nbad\n", duplicate, {}},
  };
  // Each case either parses to exactly the wanted map or fails with the given message. Only the
  // first '=' splits key from value, only one trailing carriage return is dropped, and a last line
  // without a newline still counts. Keys must start the line, match case and be admitted. A
  // duplicate is reported before a later malformed line.
  for (const Case& c : cases) {
    auto parsed = detail::parseMetadataGenerationSecrets(c.content);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.content;
      EXPECT_EQ(*parsed, c.want) << c.content;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.content;
      EXPECT_EQ(parsed.error().Message(), c.error) << c.content;
    }
  }
  // Pins the sizes of both allow-lists, so any change to either list shows up here.
  EXPECT_EQ(AllowedSecretsFileKeys().size(), 21u);
  EXPECT_EQ(AllowedProviderAPIKeyEnvs().size(), 9u);
}

// 16384 bytes is the largest usable length and 16385 fails. Multi-byte text without blanks passes.
// NUL, DEL, and multi-byte blank or control characters anywhere in the value fail.
TEST(ModelCatalogSecrets, UsableValue) {
  struct Case {
    std::string value;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"sk-abc123", true},
      {std::string(16384, 'a'), true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"", false},
      {std::string(16385, 'a'), false},
      {" sk", false},
      {"sk ", false},
      {"s k", false},
      {"s\tk", false},
      {std::string("s\0k", 3), false},
      {"s\x7Fk", false},
      {"s\xC2\x85k", false},   // U+0085
      {"s\xC2\xA0k", false},   // no-break space
      {"s\xE3\x80\x80k", false},  // ideographic space
      {"s\xC2\x9Fk", false},   // C1 control
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::usableMetadataGenerationSecret(c.value), c.usable) << base::Quote(c.value);
  }
}

// Interaction alone is kept. Session alone, or session equal to metadataGeneration, moves into
// interaction. metadataGeneration alone is dropped, leaving interaction empty. Interaction
// combined with any legacy value fails, and so do differing legacy values.
TEST(ModelCatalog, NormalizeDefaults) {
  struct Case {
    ModelCatalogDefaults in;
    std::string error;
    std::string interaction;
  };
  const std::string both = "migration_required: use only modelCatalog.defaults.interaction, not legacy defaults";
  const std::string differ =
      "migration_required: session and metadataGeneration defaults differ; explicitly choose "
      "modelCatalog.defaults.interaction and remove both legacy defaults";
  const std::vector<Case> cases = {
      {{"a/b", "", ""}, "", "a/b"},
      {{"", "a/b", "a/b"}, "", "a/b"},
      {{"", "a/b", ""}, "", "a/b"},
      {{"", "", "a/b"}, "", ""},
      {{"", "", ""}, "", ""},
      {{"a/b", "a/b", ""}, both, ""},
      {{"a/b", "", "a/b"}, both, ""},
      {{"", "a/b", "a/c"}, differ, ""},
  };
  // On error only the message is checked. On success the whole-struct comparison also proves that
  // both legacy fields end empty.
  for (const Case& c : cases) {
    ModelCatalog catalog;
    catalog.Defaults = c.in;
    auto status = catalog.NormalizeDefaults();
    if (!c.error.empty()) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(catalog.Defaults, (ModelCatalogDefaults{c.interaction, "", ""}));
  }
}

// The list is sorted by the ID string, not by provider and then model. '.' is 0x2E and '/' is
// 0x2F, so "a.b/x" comes first although the provider map orders "a" before "a.b".
TEST(ModelCatalog, RuntimeModelsAreSortedAndShareTheCatalogParts) {
  ModelCatalog catalog = BaseCatalog();
  // "a.b/x" sorts before "a/x" in byte order although provider "a" < "a.b".
  ModelProvider a = catalog.Providers.at("local");
  // Provider a keeps local's endpoint and adapters but gets one model with an explicit label and
  // upstreamModel.
  a.Models.clear();
  a.Models["x"] = SessionAndMetadataModel();
  a.Models["x"].Label = "Model X";
  a.Models["x"].UpstreamModel = "X:1";
  catalog.Providers["a"] = a;
  // Provider a.b has no endpoint and no metadata adapter, and its model sets no label or
  // upstreamModel. It exercises the null pointers and both fallbacks.
  ModelProvider ab = OpenAIProvider();
  ab.Models.clear();
  ab.Models["x"].Session = SessionModel{};
  catalog.Providers["a.b"] = ab;

  // catalog is an lvalue, so the const& overload applies. The pointers stay valid because catalog
  // is not modified after this call.
  const std::vector<RuntimeModel> models = catalog.RuntimeModels();
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].ID, "a.b/x");
  EXPECT_EQ(models[1].ID, "a/x");
  EXPECT_EQ(models[2].ID, "local/qwen");

  EXPECT_EQ(models[0].Provider, "a.b");
  EXPECT_EQ(models[0].Model, "x");
  // The empty label falls back to the full ID, and the empty upstreamModel falls back to the model
  // key.
  EXPECT_EQ(models[0].Label, "a.b/x");
  EXPECT_EQ(models[0].UpstreamModel, "x");
  EXPECT_EQ(models[0].Endpoint, nullptr);
  EXPECT_EQ(models[0].MetadataAdapter, nullptr);
  EXPECT_EQ(models[0].MetadataGeneration, nullptr);
  // Compared by value because the runtime model holds its own copy of the authentication, unlike
  // the pointer fields.
  EXPECT_EQ(models[0].Authentication, (ModelAuthentication{"secret_env", "OPENAI_API_KEY"}));

  EXPECT_EQ(models[1].Label, "Model X");
  EXPECT_EQ(models[1].UpstreamModel, "X:1");
  const ModelProvider& pa = catalog.Providers.at("a");
  // Pointer equality proves the runtime model refers to the contents of the catalog's own
  // optionals rather than copies.
  EXPECT_EQ(models[1].Endpoint, &*pa.Endpoint);
  EXPECT_EQ(models[1].SessionAdapter, &*pa.Session);
  EXPECT_EQ(models[1].MetadataAdapter, &*pa.MetadataGeneration);
  EXPECT_EQ(models[1].Session, &*pa.Models.at("x").Session);
  EXPECT_EQ(models[1].MetadataGeneration, &*pa.Models.at("x").MetadataGeneration);
}

// Decodes one fully specified provider and one session-only pi_auth provider, validates the
// result, then spot-checks nested fields.
TEST(ModelCatalog, DecodeFromYaml) {
  auto docs = LoadDocuments(R"(defaults:
  interaction: local/qwen
embedding:
  id: ollama/nomic-embed-text
  dimensions: 768
providers:
  local:
    endpoint:
      baseUrl: http://ollama:11434/v1
    authentication:
      mode: none
    session:
      mode: openai_compatible
    metadataGeneration:
      litellmProvider: ollama
    models:
      qwen:
        label: Qwen 3
        upstreamModel: qwen3:8b
        session:
          reasoning: true
          input: [text, image]
          cost: {input: 0.5, output: 1, cacheRead: 0, cacheWrite: 0}
          contextWindow: 32768
          maxTokens: 4096
          compatibility:
            supportsDeveloperRole: false
            supportsReasoningEffort: true
            supportsStore: false
            maxTokensField: max_tokens
            thinkingFormat: qwen
        metadataGeneration:
          disableThinking: true
  openai:
    authentication: {mode: pi_auth}
    session: {mode: pi_builtin}
    models:
      gpt:
        session: {}
)");
  // LoadDocuments parses the whole text. Only the first document is decoded.
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  auto catalog = DecodeModelCatalog(docs->front());
  ASSERT_TRUE(catalog.has_value()) << catalog.error().Message();
  EXPECT_EQ(Message(catalog->Validate({})), "ok");
  const CatalogModel& qwen = catalog->Providers.at("local").Models.at("qwen");
  EXPECT_EQ(qwen.Label, "Qwen 3");
  ASSERT_TRUE(qwen.Session.has_value());
  EXPECT_EQ(qwen.Session->Input, (std::vector<std::string>{"text", "image"}));
  ASSERT_TRUE(qwen.Session->Cost.has_value());
  EXPECT_EQ(qwen.Session->Cost->Output, 1.0);
  EXPECT_EQ(qwen.Session->Compatibility->MaxTokensField, "max_tokens");
  EXPECT_TRUE(qwen.MetadataGeneration->DisableThinking);
  const ModelProvider& openai = catalog->Providers.at("openai");
  // Keys absent from the YAML leave the optionals disengaged, while "session: {}" yields an
  // engaged block with default values.
  EXPECT_FALSE(openai.Endpoint.has_value());
  ASSERT_TRUE(openai.Models.at("gpt").Session.has_value());
  EXPECT_FALSE(openai.Models.at("gpt").MetadataGeneration.has_value());

  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> bad = {
      {"providers:\n  p:\n    models:\n      m:\n        session:\n          temperature: 1\n",
       "yaml: line 6: field temperature not found in type config.SessionModel"},
      {"defaults:\n  interaction: a/b\n  default: a/b\n",
       "yaml: line 3: field default not found in type config.ModelCatalogDefaults"},
      {"embedding:\n  dimensions: many\n", "yaml: line 2: cannot unmarshal !!str `many` into int"},
      {"providers:\n  p:\n    models: {}\n  p: {}\n", "yaml: line 4: mapping key \"p\" already defined at line 2"},
      {"providers: [p]\n", "yaml: line 1: cannot unmarshal !!seq into map[string]config.ModelProvider"},
  };
  // Each bad text is still valid YAML, so loading succeeds and only strict decoding fails. The
  // messages carry the YAML line and name either the unknown field with its record's type name,
  // the type mismatch, or the repeated key with both lines.
  for (const Case& c : bad) {
    auto loaded = LoadDocuments(c.text);
    ASSERT_TRUE(loaded.has_value()) << c.text;
    auto decoded = DecodeModelCatalog(loaded->front());
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace krv::config
