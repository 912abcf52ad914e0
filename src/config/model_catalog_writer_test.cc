/*
 * Round-trip test for WriteModelCatalog: a catalog is written under a modelCatalog key, reparsed
 * with LoadDocuments and decoded with DecodeModelCatalog, and the result must equal the input. It
 * runs once with a catalog that fills every written field and toggles each optional part, and once
 * with a default-constructed catalog.
 */
#include "config/model_catalog_writer.h"

#include <gtest/gtest.h>

#include "config/yaml_strict.h"

namespace krv::config {
namespace {

// Every field set to a value that is written, and every optional part both
// present and absent somewhere.
ModelCatalog RichCatalog() {
  ModelCatalog catalog;
  catalog.Defaults.Interaction = "vllm/qwen3-8b";
  catalog.Embedding = {"ollama/nomic-embed-text", 768};
  ModelProvider& vllm = catalog.Providers["vllm"];
  vllm.Endpoint = ModelEndpoint{"http://vllm:8000/v1", "2024-10-21"};
  vllm.Authentication = {"secret_env", "OPENAI_API_KEY"};
  vllm.Session = ModelSessionAdapter{"openai_compatible"};
  vllm.MetadataGeneration = ModelMetadataAdapter{"openai"};
  CatalogModel& qwen = vllm.Models["qwen3-8b"];
  qwen.Label = "yes";  // a word that must stay a string
  qwen.UpstreamModel = "qwen3:8b";
  // The cost mixes integers and a tiny fraction, and maxTokensField is empty, which is still
  // written and must come back empty.
  qwen.Session = SessionModel{true, {"text", "image"}, ModelCost{0.5, 2, 1e-7, 3}, 32768, 4096,
                              ModelCompatibility{true, false, true, "", "qwen-chat-template"}};
  qwen.MetadataGeneration = MetadataGenerationModel{true};
  CatalogModel& plain = vllm.Models["plain"];
  // A default session with both limits set to 1 exercises the non-zero integer branches while
  // leaving every other session key out.
  plain.Session = SessionModel{};
  plain.Session->ContextWindow = 1;
  plain.Session->MaxTokens = 1;
  plain.MetadataGeneration = MetadataGenerationModel{false};
  ModelProvider& builtin = catalog.Providers["anthropic"];
  builtin.Authentication = {"pi_auth", ""};
  builtin.Session = ModelSessionAdapter{"pi_builtin"};
  // A provider with no endpoint or metadata adapter, and a model holding only an empty session
  // mapping.
  builtin.Models["claude-sonnet-4-5"].Session = SessionModel{};
  return catalog;
}

TEST(WriteModelCatalog, ReadsBackAsTheSameCatalog) {
  for (const ModelCatalog& catalog : {RichCatalog(), ModelCatalog{}}) {
    YamlWriter writer(4);
    // The writer expects its caller to emit the key, so the test opens the outer mapping around
    // it.
    writer.BeginMapping().Key("modelCatalog");
    WriteModelCatalog(writer, catalog);
    writer.EndMapping();
    auto text = writer.Finish();
    ASSERT_TRUE(text) << text.error().Message();
    auto documents = LoadDocuments(*text);
    ASSERT_TRUE(documents) << documents.error().Message() << "\n" << *text;
    ASSERT_EQ(documents->size(), 1u);
    auto decoded = DecodeModelCatalog(documents->front()["modelCatalog"]);
    ASSERT_TRUE(decoded) << decoded.error().Message() << "\n" << *text;
    EXPECT_EQ(*decoded, catalog) << *text;
  }
}

}  // namespace
}  // namespace krv::config
