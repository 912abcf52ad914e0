/*
 * Checks prepared installation documents offline and records each problem in a Report. Each text
 * check (YAML walk, environment file, secret file, Pi credentials) adds at most one issue and
 * returns false exactly when it adds one. The path variants first read the file as a private
 * regular document within a size limit. Validate chains them: descriptor YAML, its envFile, the
 * environment file, then the typed descriptor load, stopping at the first of these that fails.
 * Once the descriptor loads, it runs every remaining check and lets their issues accumulate.
 */
#include "documents/validate.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "authconfig/store.h"
#include "config/pathutil.h"
#include "config/yaml_strict.h"
#include "jsonutil/json.h"
#include "safeio/files.h"

namespace krv::documents {
namespace {

const char kDescriptorDocument[] = "korvane-installation.yaml";
const char kEnvironmentDocument[] = "operator.env";

// Fixed corrections, always added through Report::Add, so WriteReport prints them without
// redaction.
const char kFileUnavailable[] =
    "Use a readable, private regular document at a canonical absolute path (no links).";
const char kYamlInvalid[] = "Keep one well-formed YAML document.";
const char kAmbiguous[] =
    "Replace CHANGE_ME/REPLACE_ME placeholders, remove duplicate keys, aliases and YAML merge "
    "keys.";
const char kEnvironmentUnavailable[] = "Provide a private readable environment file.";
const char kEnvironmentInvalid[] =
    "Use one literal KEY=value per line, unique uppercase keys, and replace placeholders; shell "
    "interpolation is not accepted.";
const char kInlineSecret[] =
    "Move credential values to protected files and keep only file references in operator.env.";
const char kSecretUnavailable[] =
    "Supply a non-placeholder private readable regular secret file (owner-only permissions, no "
    "links); do not put its contents in YAML or logs.";
const char kProviderAuthInvalid[] =
    "Provide a JSON object with literal api_key/type+key or oauth/type+access+refresh+expires "
    "records for selected Pi providers; use catalog secret_env for environment-based keys. "
    "Commands and unresolved references are not accepted.";

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A key is a merge key when it is explicitly tagged as one, or when it is an untagged plain scalar
// <<. A quoted "<<" is an ordinary key.
bool IsMergeKey(const config::YamlNode& key) {
  if (key.Tag() == "tag:yaml.org,2002:merge") return true;
  return key.IsScalar() && key.Tag().empty() && key.style() == config::YamlNode::Style::kPlain &&
         key.Scalar() == "<<";
}

// Walks the tree; false at the first alias, merge key, placeholder scalar, or
// mapping with a non-scalar or repeated key. An alias stops the walk before it
// is followed, so shared nodes are never visited twice.
bool Unambiguous(const config::YamlNode& node) {
  if (node.IsAlias()) return false;
  switch (node.kind()) {
    case config::YamlNode::Kind::kNull:
      return true;
    case config::YamlNode::Kind::kScalar:
      return !Placeholder(node.Scalar());
    case config::YamlNode::Kind::kSequence:
      for (const config::YamlNode& element : node.Elements()) {
        if (!Unambiguous(element)) return false;
      }
      return true;
    // Keys must be scalars that are not aliases, merge keys or placeholders, and must be unique by
    // text. For example, a: 1 followed by a: 2 fails at the second entry.
    case config::YamlNode::Kind::kMapping: {
      std::set<std::string> keys;
      for (const config::YamlEntry& entry : node.Entries()) {
        if (entry.key.IsAlias() || !entry.key.IsScalar() || IsMergeKey(entry.key)) return false;
        if (Placeholder(entry.key.Scalar())) return false;
        if (!keys.insert(entry.key.Scalar()).second) return false;
        if (!Unambiguous(entry.value)) return false;
      }
      return true;
    }
  }
  // Reached only for a kind not handled above, which counts as ambiguous.
  return false;
}

// The first character must be an uppercase ASCII letter, and the rest uppercase letters, digits or
// underscores. KRV_X1 passes; _X, 9A and Path fail.
bool ValidEnvironmentKey(std::string_view key) {
  if (key.empty() || key[0] < 'A' || key[0] > 'Z') return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool Blank(std::string_view text) { return TrimSpace(text).empty(); }

// A literal credential value: non-blank, no command ("!"), no reference ("$"),
// no placeholder.
bool UsableLiteral(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // Blank is tested first, so front() is never called on an empty string.
  if (Blank(text) || text.front() == '!') return false;
  return text.find('$') == std::string::npos && !Placeholder(text);
}

// True when no string value at any depth begins with "!" (keys are not examined).
bool NoCommands(const nlohmann::json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    return text.empty() || text.front() != '!';
  }
  if (value.is_object() || value.is_array()) {
    for (const auto& item : value) {
      if (!NoCommands(item)) return false;
    }
  }
  return true;
}

// The name must be non-blank, have no leading or trailing whitespace, and contain no uppercase
// letter.
bool ValidProviderName(const std::string& name) {
  if (Blank(name) || TrimSpace(name) != name) return false;
  return std::none_of(name.begin(), name.end(), [](unsigned char c) { return std::isupper(c); });
}

// NoCommands runs over the whole entry first, so a string starting with '!' anywhere (type, env
// values, unknown members) refuses it. An api_key entry needs a usable key and, if present, an env
// object of strings. An oauth entry needs usable access and refresh values and a numeric expires
// above zero. Any other type fails.
bool ValidPiEntry(const nlohmann::json& entry) {
  if (!entry.is_object() || !NoCommands(entry)) return false;
  auto type = entry.find("type");
  if (type == entry.end() || !type->is_string()) return false;
  if (*type == "api_key") {
    auto key = entry.find("key");
    if (key == entry.end() || !UsableLiteral(*key)) return false;
    auto env = entry.find("env");
    if (env != entry.end()) {
      if (!env->is_object()) return false;
      for (const auto& value : *env) {
        if (!value.is_string()) return false;
      }
    }
    return true;
  }
  if (*type == "oauth") {
    auto access = entry.find("access");
    auto refresh = entry.find("refresh");
    auto expires = entry.find("expires");
    if (access == entry.end() || !UsableLiteral(*access)) return false;
    if (refresh == entry.end() || !UsableLiteral(*refresh)) return false;
    if (expires == entry.end() || !expires->is_number()) return false;
    return expires->get<double>() > 0;
  }
  return false;
}

// Parses the Pi credentials document, refusing repeated provider names.
bool ParsePiDocument(std::string_view text, nlohmann::json& out) {
  // Nesting depth is limited before parsing, and a NUL byte anywhere refuses the text.
  if (!jsonutil::WithinDepth(text)) return false;
  bool duplicate = false;
  std::set<std::string> names;
  // nlohmann keeps only the last of repeated object keys, so the callback records each top-level
  // key (depth 1) to notice repeats. Returning true keeps every value.
  const nlohmann::json::parser_callback_t callback =
      [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1) {
          if (!names.insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return true;
      };
  if (text.find('\0') != std::string_view::npos) return false;
  // Without exceptions, a syntax error yields a discarded value instead of throwing.
  out = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  return !out.is_discarded() && !duplicate;
}

}  // namespace

// Both paths are cleaned first. A match needs a '/' right after the root, so with root /srv/a the
// path /srv/a/b is inside but /srv/ab is not. A root of / contains every path.
bool InsideRoot(const std::string& path, const std::string& root) {
  const std::string p = config::CleanPath(path);
  const std::string r = config::CleanPath(root);
  if (p == r || r == "/") return true;
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// Exactly one YAML document is accepted. Zero or several documents, or a parse error, give
// yaml_invalid before the ambiguity walk runs.
bool CheckYAMLText(std::string_view text, const std::string& document, Report& report) {
  base::Result<std::vector<config::YamlNode>> documents = config::LoadDocuments(text);
  if (!documents || documents->size() != 1) {
    report.Add(document, "$", "yaml_invalid", kYamlInvalid);
    return false;
  }
  if (!Unambiguous(documents->front())) {
    report.Add(document, "$", "incomplete_or_ambiguous", kAmbiguous);
    return false;
  }
  return true;
}

bool CheckYAML(const std::string& path, const std::string& document, Report& report) {
  base::Result<std::string> text = safeio::ReadCanonicalPrivateRegular(path, kDocumentLimit);
  if (!text) {
    report.Add(document, "$", "file_unavailable", kFileUnavailable);
    return false;
  }
  return CheckYAMLText(*text, document, report);
}

// Lines are split on '\n' and trimmed. The loop runs while start <= size, so a last line without a
// newline is still read, and a trailing newline gives one final empty line that is skipped. Blank
// lines and lines starting with '#' are ignored.
bool CheckEnvironmentText(std::string_view text, Report& report) {
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // The key ends at the first '=', so the value may contain further '=' signs. A line A =1 keeps
    // the space in its key and fails ValidEnvironmentKey.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      report.Add(kEnvironmentDocument, "$", "environment_invalid", kEnvironmentInvalid);
      return false;
    }
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (!ValidEnvironmentKey(key)) {
      report.Add(kEnvironmentDocument, "$", "environment_invalid", kEnvironmentInvalid);
      return false;
    }
    // Repeated keys are reported on the key itself. The first problem found ends the check, so at
    // most one issue is added.
    if (!seen.insert(key).second) {
      report.Add(kEnvironmentDocument, key, "environment_invalid", kEnvironmentInvalid);
      return false;
    }
    // A credential key is refused whatever its value, placeholders included.
    if (EndsWith(key, "_PASSWORD") || EndsWith(key, "_API_KEY")) {
      report.Add(kEnvironmentDocument, key, "inline_secret", kInlineSecret);
      return false;
    }
    // Any '$' in the value is refused, as is a placeholder anywhere in it.
    if (Placeholder(value) || value.find('$') != std::string::npos) {
      report.Add(kEnvironmentDocument, key, "environment_invalid", kEnvironmentInvalid);
      return false;
    }
  }
  return true;
}

bool CheckEnvironment(const std::string& path, Report& report) {
  base::Result<std::string> text =
      safeio::ReadCanonicalPrivateRegular(path, config::kEnvironmentFileLimit);
  if (!text) {
    report.Add(kEnvironmentDocument, "$", "environment_unavailable", kEnvironmentUnavailable);
    return false;
  }
  return CheckEnvironmentText(*text, report);
}

// allow_empty permits a blank file. A placeholder anywhere in the text is refused in every case.
bool CheckSecret(const std::string& path, const std::string& document, const std::string& field,
                 bool allow_empty, Report& report) {
  base::Result<std::string> text = safeio::ReadCanonicalPrivateRegular(path, kSecretLimit);
  if (!text || (!allow_empty && Blank(*text)) || Placeholder(*text)) {
    report.Add(document, field, "secret_unavailable", kSecretUnavailable);
    return false;
  }
  return true;
}

// Three conditions apply in order. The text parses as an object with no repeated top-level names;
// every entry has a valid provider name and a valid entry; every catalog provider in pi_auth mode
// has an entry. For example, {} passes only when no provider uses pi_auth. Any failure adds the
// same single issue.
bool CheckPiCredentialsText(std::string_view text, Report& report,
                            const config::ModelCatalog& catalog) {
  nlohmann::json doc;
  bool good = ParsePiDocument(text, doc) && doc.is_object();
  if (good) {
    for (const auto& [name, entry] : doc.items()) {
      if (!ValidProviderName(name) || !ValidPiEntry(entry)) {
        good = false;
        break;
      }
    }
  }
  if (good) {
    for (const auto& [name, provider] : catalog.Providers) {
      if (provider.Authentication.Mode == "pi_auth" && !doc.contains(name)) {
        good = false;
        break;
      }
    }
  }
  if (!good) report.Add("pi-auth.json", "providers", "provider_auth_invalid", kProviderAuthInvalid);
  return good;
}

bool CheckPiCredentials(const std::string& path, Report& report,
                        const config::ModelCatalog& catalog) {
  // An unreadable file gets the same issue as bad content.
  base::Result<std::string> text = safeio::ReadCanonicalPrivateRegular(path, kSecretLimit);
  if (!text) {
    report.Add("pi-auth.json", "providers", "provider_auth_invalid", kProviderAuthInvalid);
    return false;
  }
  return CheckPiCredentialsText(*text, report, catalog);
}

namespace {

// The envFile key of the descriptor alone, so that the environment file can
// be checked before the whole descriptor is.
std::optional<std::string> DescriptorEnvFile(const std::string& path) {
  base::Result<std::string> text = safeio::ReadCanonicalPrivateRegular(path, kDocumentLimit);
  if (!text) return std::nullopt;
  base::Result<std::vector<config::YamlNode>> docs = config::LoadDocuments(*text);
  if (!docs || docs->size() != 1 || !docs->front().IsMap()) return std::nullopt;
  const config::YamlNode value = docs->front()["envFile"];
  if (!value.IsDefined() || !value.IsScalar()) return std::nullopt;
  // A value whose resolved tag is not !!str is refused, as is a path that is not absolute.
  const std::string tag = config::ResolvedTag(value);
  if (tag != "!!str") return std::nullopt;
  if (!config::IsAbsolutePath(value.Scalar())) return std::nullopt;
  return value.Scalar();
}

// Maps the loader's error message to a field by substring. A message mentioning authentication
// wins over one mentioning modelCatalog; any other message is reported on the whole descriptor.
void AddConfigurationIssue(const std::string& message, Report& report) {
  if (message.find("authentication") != std::string::npos) {
    report.Add(kDescriptorDocument, "authentication", "configuration_invalid",
               "Match the authentication directory to operator.env and prepare its protected "
               "files.");
  } else if (message.find("modelCatalog") != std::string::npos) {
    report.Add(kDescriptorDocument, "modelCatalog", "configuration_invalid",
               "Check interaction default eligibility, provider endpoints/authentication, "
               "embedding id/dimensions, and the private provider key bundle.");
  } else {
    report.Add(kDescriptorDocument, "$", "configuration_invalid",
               "Check installation schema v2, absolute paths, workspace remote/branch and "
               "matching environment values. Custom overrides and Git credential/CA files must "
               "exist.");
  }
}

// A limit of five digits keeps std::stol within range, and the value must then be within 1..65535.
// So 0 and 70000 fail, and 08080 passes as 8080. MAX_PI_PROCESSES is checked with the same rule.
bool ValidPortNumber(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const long value = std::stol(text);
  return value >= 1 && value <= 65535;
}

// Three outcomes, each adding at most one issue: the auth documents fail to load, the mode is not
// local, or no enabled user holds the admin role, which includes the case where no users document
// was loaded.
void CheckAuthentication(const config::Installation& installation, Report& report) {
  base::Result<authconfig::Loaded> loaded =
      authconfig::Load(installation.AuthenticationDirectory());
  if (!loaded) {
    report.Add("auth/auth.yaml", "$", "authentication_invalid",
               "Prepare and validate local authentication documents before setup, including the "
               "initial administrator.");
    return;
  }
  if (loaded->Configuration.Mode != authconfig::kModeLocal) {
    report.Add("auth/auth.yaml", "mode", "unsupported_bootstrap",
               "This preparation increment supports local administrative authentication; use the "
               "documented existing OIDC preparation path until its offline bootstrap validation "
               "is available.");
    return;
  }
  const bool has_admin =
      loaded->Users && std::any_of(loaded->Users->Users.begin(), loaded->Users->Users.end(),
                                   [](const authconfig::User& user) {
                                     return user.Enabled && user.HasRole(authconfig::kRoleAdmin);
                                   });
  if (!has_admin) {
    report.Add("auth/users.yaml", "users", "administrator_missing",
               "Enable at least one administrator before setup.");
  }
}

}  // namespace

// The first four steps stop at their first failure and return before result.installation is set.
// After the typed load, every remaining check runs and its issues accumulate.
Validation Validate(const std::string& descriptor_path) {
  Validation result;
  Report& report = result.report;
  report = NewReport();
  if (!CheckYAML(descriptor_path, kDescriptorDocument, report)) return result;
  std::optional<std::string> env_file = DescriptorEnvFile(descriptor_path);
  if (!env_file) {
    report.Add(kDescriptorDocument, "envFile", "schema_invalid",
               "Set envFile to one absolute path string, then correct the remaining descriptor "
               "fields.");
    return result;
  }
  if (!CheckEnvironment(*env_file, report)) return result;
  base::Result<config::Installation> installation = config::LoadPrepared(descriptor_path);
  if (!installation) {
    AddConfigurationIssue(installation.error().Message(), report);
    return result;
  }
  result.installation = *installation;
  // When environment values cannot be obtained, an empty map is used. Every required key below
  // then reports required, and each number reports invalid_number.
  base::Result<config::EnvironmentValues> values = installation->environmentValues();
  const config::EnvironmentValues empty;
  const config::EnvironmentValues& env = values ? *values : empty;
  const auto value_of = [&env](const std::string& key) {
    auto it = env.find(key);
    return it == env.end() ? std::string() : it->second;
  };
  for (const char* key : {"COMPOSE_PROJECT_NAME", "KRV_WORKSPACE_INSTALLATION_ID",
                          "KRV_INSTALLATION_CONFIG_SOURCE", "KRV_SECRETS_FILE", "PI_AUTH_FILE",
                          "KRV_CATALOG_RUNTIME_PASSWORD_SOURCE",
                          "KRV_CATALOG_MIGRATOR_PASSWORD_SOURCE"}) {
    if (value_of(key).empty()) {
      report.Add(kEnvironmentDocument, key, "required",
                 "Supply this installation parameter or protected file reference before setup.");
    }
  }
  // A plain string comparison with no path cleaning: the value must match descriptor_path exactly.
  if (value_of("KRV_INSTALLATION_CONFIG_SOURCE") != descriptor_path) {
    report.Add(kEnvironmentDocument, "KRV_INSTALLATION_CONFIG_SOURCE", "path_mismatch",
               "Point to the exact installation descriptor being validated.");
  }
  for (const char* key : {"KORV_HTTP_PORT", "KORV_CORE_HTTP_PORT", "MAX_PI_PROCESSES"}) {
    if (!ValidPortNumber(value_of(key))) {
      report.Add(kEnvironmentDocument, key, "invalid_number",
                 "Supply a positive integer; HTTP ports must be within 1..65535.");
    }
  }
  // Compared as text, and only when the HTTP port is set.
  if (!value_of("KORV_HTTP_PORT").empty() &&
      value_of("KORV_HTTP_PORT") == value_of("KORV_CORE_HTTP_PORT")) {
    report.Add(kEnvironmentDocument, "KORV_CORE_HTTP_PORT", "port_collision",
               "Choose different frontend and core host ports.");
  }
  base::Result<std::vector<std::string>> secret_files = installation->SecretFiles();
  if (!secret_files) {
    report.Add(kEnvironmentDocument, "$", "secret_references_invalid",
               "Use canonical absolute paths for all _FILE and _SOURCE references.");
  } else {
    const std::string credentials = value_of("KRV_WORKSPACE_GIT_CREDENTIALS_FILE");
    for (const std::string& path : *secret_files) {
      // The descriptor's own path is skipped because it was already checked as YAML. The Git
      // credentials file, matched after cleaning, may be empty.
      if (path == descriptor_path) continue;
      const bool allow_empty = !credentials.empty() && path == config::CleanPath(credentials);
      CheckSecret(path, kEnvironmentDocument, "protected-file-reference", allow_empty, report);
    }
  }
  CheckAuthentication(*installation, report);
  // An empty PI_AUTH_FILE makes the read fail, which adds provider_auth_invalid next to the
  // required issue.
  CheckPiCredentials(value_of("PI_AUTH_FILE"), report, installation->ModelCatalog);
  return result;
}

}  // namespace krv::documents
