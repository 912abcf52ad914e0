/*
 * Reads and strictly decodes the three migration sources. The descriptor's YAML records are
 * decoded by DecodeNode overloads built on MappingReader, which config::DecodeStrict reaches by
 * argument-dependent lookup. The JSON catalog and settings first go through ParseOne, then through
 * JsonObject chains whose Field calls pass each member to a per-type decoder function. An unknown
 * member, a wrong type or an out-of-range integer fails the whole parse with a fixed message that
 * never quotes the input. ReadBounded is a separate step that supplies the text: it validates a
 * canonical path and reads at most kMaxSourceBytes.
 */
#include "migrate/legacy.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "jsonutil/json.h"
#include "jsonutil/leading.h"
#include "safeio/files.h"

namespace krv::migrate {

using config::DecodeErrors;
using config::MappingReader;
using config::YamlNode;

// Strict YAML decoders of the legacy descriptor's records; found by
// argument-dependent lookup from the config templates.
bool DecodeNode(const YamlNode& node, LegacyEndpoint& out, DecodeErrors& errors) {
  MappingReader reader(node, "migrate.legacyEndpoint", errors);
  reader.Field("baseUrl", out.BaseURL).Field("apiVersion", out.APIVersion);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, LegacyLiteLLM& out, DecodeErrors& errors) {
  MappingReader reader(node, "migrate.legacyLiteLLM", errors);
  reader.Field("provider", out.Provider)
      .Field("model", out.Model)
      .Field("disableThinking", out.DisableThinking)
      .OptionalField("endpoint", out.Endpoint);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, LegacyMetadataModel& out, DecodeErrors& errors) {
  MappingReader reader(node, "migrate.legacyMetadataModel", errors);
  reader.Field("id", out.ID)
      .Field("label", out.Label)
      .Field("litellm", out.LiteLLM)
      .Field("apiKeyEnv", out.APIKeyEnv);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, std::vector<LegacyMetadataModel>& out, DecodeErrors& errors) {
  // A null node decodes as an empty list. Any other non-sequence records a type error.
  if (!errors.Visit()) return false;
  if (config::yamldetail::IsNull(node)) return true;
  if (!node.IsSequence()) {
    config::yamldetail::TypeError(node, "[]migrate.legacyMetadataModel", errors);
    return false;
  }
  bool good = true;
  // Decoding continues past a bad element so that every element's errors reach errors. Failed
  // elements are still appended, and the failure is reported through good.
  for (std::size_t i = 0; i < node.size(); ++i) {
    LegacyMetadataModel model;
    if (!DecodeNode(node[i], model, errors)) good = false;
    out.push_back(std::move(model));
  }
  return good;
}

bool DecodeNode(const YamlNode& node, LegacyMetadataCatalog& out, DecodeErrors& errors) {
  MappingReader reader(node, "migrate.legacyMetadataCatalog", errors);
  reader.Field("default", out.Default).Field("models", out.Models);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, LegacyDescriptor& out, DecodeErrors& errors) {
  MappingReader reader(node, "migrate.legacyDescriptor", errors);
  reader.Field("schemaVersion", out.SchemaVersion)
      .Field("profile", out.Profile)
      .Field("projectDirectory", out.ProjectDirectory)
      .Field("envFile", out.EnvFile)
      .Field("workspaceRepository", out.WorkspaceRepository)
      .Field("authentication", out.Authentication)
      .Field("metadataGeneration", out.MetadataGeneration)
      .Field("overrides", out.Overrides);
  return reader.Finish();
}

namespace {

using Json = nlohmann::json;

// Strict JSON decoding: an object's members must all be known, every value
// must have the expected type, and null leaves the zero value (as absent).
class JsonObject {
 public:
  // With a null value, object_ stays null and ok_ stays true, so every later Field is a no-op and
  // the outputs keep their defaults. A non-object fails immediately. Every key is checked against
  // known, and a single unknown key fails the whole object.
  JsonObject(const Json& value, std::initializer_list<std::string_view> known) {
    if (value.is_null()) return;
    if (!value.is_object()) {
      ok_ = false;
      return;
    }
    object_ = &value;
    for (const auto& [key, member] : value.items()) {
      bool found = false;
      for (std::string_view name : known) found = found || key == name;
      if (!found) ok_ = false;
    }
  }

  bool ok() const { return ok_; }

  template <class T, class Decode>
  JsonObject& Field(std::string_view key, T& out, Decode decode) {
    if (!ok_ || object_ == nullptr) return *this;
    auto found = object_->find(key);
    if (found == object_->end() || found->is_null()) return *this;
    if (!decode(*found, out)) ok_ = false;
    return *this;
  }

 private:
  const Json* object_ = nullptr;
  bool ok_ = true;
};

bool String(const Json& j, std::string& out) {
  if (!j.is_string()) return false;
  out = j.get_ref<const std::string&>();
  return true;
}

bool Bool(const Json& j, bool& out) {
  if (!j.is_boolean()) return false;
  out = j.get<bool>();
  return true;
}

// The parser stores non-negative integers as unsigned, so those are range-checked before
// conversion. Example: 9223372036854775808 is INT64_MAX + 1 and is refused. A float such as 1.5 is
// neither kind of integer and is refused.
bool Int(const Json& j, std::int64_t& out) {
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<std::int64_t>();
    return true;
  }
  if (j.is_number_unsigned()) {
    const auto value = j.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(value);
    return true;
  }
  return false;
}

// Any JSON number is accepted, so an integer such as "output": 1 decodes as 1.0.
bool Float(const Json& j, double& out) {
  if (!j.is_number()) return false;
  out = j.get<double>();
  return true;
}

// A null item becomes an empty string, and any other non-string fails the list. Items are
// appended, and out is not cleared first.
bool Strings(const Json& j, std::vector<std::string>& out) {
  if (!j.is_array()) return false;
  for (const Json& item : j) {
    std::string text;
    if (!item.is_null() && !String(item, text)) return false;
    out.push_back(std::move(text));
  }
  return true;
}

// A null cost never reaches this decoder because Field skips nulls, so the optional stays empty.
// Any object, even {}, sets out to a cost whose absent members keep ModelCost's defaults.
bool Cost(const Json& j, std::optional<config::ModelCost>& out) {
  config::ModelCost cost;
  JsonObject object(j, {"input", "output", "cacheRead", "cacheWrite"});
  object.Field("input", cost.Input, Float)
      .Field("output", cost.Output, Float)
      .Field("cacheRead", cost.CacheRead, Float)
      .Field("cacheWrite", cost.CacheWrite, Float);
  if (!object.ok()) return false;
  out = cost;
  return true;
}

bool Compat(const Json& j, std::optional<config::ModelCompatibility>& out) {
  config::ModelCompatibility compat;
  JsonObject object(j, {"supportsDeveloperRole", "supportsReasoningEffort", "supportsStore",
                        "maxTokensField", "thinkingFormat"});
  object.Field("supportsDeveloperRole", compat.SupportsDeveloperRole, Bool)
      .Field("supportsReasoningEffort", compat.SupportsReasoningEffort, Bool)
      .Field("supportsStore", compat.SupportsStore, Bool)
      .Field("maxTokensField", compat.MaxTokensField, String)
      .Field("thinkingFormat", compat.ThinkingFormat, String);
  if (!object.ok()) return false;
  out = std::move(compat);
  return true;
}

bool Model(const Json& j, PiModel& out) {
  JsonObject object(j, {"id", "name", "reasoning", "input", "cost", "contextWindow", "maxTokens",
                        "compat"});
  object.Field("id", out.ID, String)
      .Field("name", out.Name, String)
      .Field("reasoning", out.Reasoning, Bool)
      .Field("input", out.Input, Strings)
      .Field("cost", out.Cost, Cost)
      .Field("contextWindow", out.ContextWindow, Int)
      .Field("maxTokens", out.MaxTokens, Int)
      .Field("compat", out.Compat, Compat);
  return object.ok();
}

bool Models(const Json& j, std::vector<PiModel>& out) {
  if (!j.is_array()) return false;
  for (const Json& item : j) {
    PiModel model;
    if (!Model(item, model)) return false;
    out.push_back(std::move(model));
  }
  return true;
}

bool Provider(const Json& j, PiProvider& out) {
  JsonObject object(j, {"baseUrl", "api", "apiKey", "models"});
  object.Field("baseUrl", out.BaseURL, String)
      .Field("api", out.API, String)
      .Field("apiKey", out.APIKey, String)
      .Field("models", out.Models, Models);
  return object.ok();
}

// A null provider value is stored as a default PiProvider under its name.
bool Providers(const Json& j, std::map<std::string, PiProvider>& out) {
  if (!j.is_object()) return false;
  for (const auto& [name, value] : j.items()) {
    PiProvider provider;
    if (!value.is_null() && !Provider(value, provider)) return false;
    out.insert_or_assign(name, std::move(provider));
  }
  return true;
}

// Exactly one JSON value: a valid object followed by anything but white
// space is reported as trailing input.
base::Result<Json> ParseOne(std::string_view text) {
  // If the whole text fails to parse, the end of a leading object is located. When non-whitespace
  // follows it and that prefix alone parses, the failure is reported as trailing input. Example:
  // `{"providers": {}}x` parses up to the closing brace, leaving "x", so it is trailing.
  // `{"providers": {})` has no parsable prefix and gets the generic message.
  auto parsed = jsonutil::Parse(text);
  if (parsed) return std::move(*parsed);
  if (auto end = jsonutil::LeadingObjectEnd(text);
      end && !jsonutil::OnlyWhiteSpace(text.substr(*end)) && jsonutil::Parse(text.substr(0, *end))) {
    return base::Fail("trailing JSON is not supported");
  }
  return base::Fail("invalid or unsupported JSON");
}

}  // namespace

const base::Error& ErrSourceUnavailable() {
  static const base::Error e("source is unavailable or unsafe");
  return e;
}

base::Result<std::string> ReadBounded(const std::string& path) {
  // A rejected path, a failed read and an empty file all return the same error, so callers cannot
  // tell them apart.
  if (!safeio::ValidateCanonicalPath(path)) return base::Fail(ErrSourceUnavailable());
  auto bytes = safeio::ReadCanonicalRegular(path, kMaxSourceBytes);
  if (!bytes || bytes->empty()) return base::Fail(ErrSourceUnavailable());
  return std::move(*bytes);
}

base::Result<LegacyDescriptor> ParseLegacyDescriptor(std::string_view text) {
  const base::Error invalid("invalid or unsupported YAML");
  auto documents = config::LoadDocuments(text);
  // A text with no documents, such as one holding only a comment, counts as invalid.
  if (!documents || documents->empty()) return base::Fail(invalid);
  if (documents->size() > 1) return base::Fail("multiple YAML documents are not supported");
  LegacyDescriptor descriptor;
  if (!config::DecodeStrict(documents->front(), descriptor)) return base::Fail(invalid);
  return descriptor;
}

base::Result<PiCatalog> ParsePiCatalog(std::string_view text) {
  auto json = ParseOne(text);
  // ParseOne's message is passed on unchanged, which keeps the difference between trailing and
  // invalid input.
  if (!json) return std::unexpected(json.error());
  PiCatalog catalog;
  // A top-level null passes JsonObject, so it decodes as an empty catalog.
  JsonObject object(*json, {"providers"});
  object.Field("providers", catalog.Providers, Providers);
  if (!object.ok()) return base::Fail("invalid or unsupported JSON");
  return catalog;
}

base::Result<PiSettings> ParsePiSettings(std::string_view text) {
  auto json = ParseOne(text);
  if (!json) return std::unexpected(json.error());
  PiSettings settings;
  JsonObject object(*json, {"defaultProjectTrust", "enabledModels"});
  // defaultProjectTrust is known but not migrated: any value is accepted.
  object.Field("enabledModels", settings.EnabledModels, Strings);
  if (!object.ok()) return base::Fail("invalid or unsupported JSON");
  return settings;
}

}  // namespace krv::migrate
