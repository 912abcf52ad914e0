#pragma once

// The offline checks of prepared installation documents: the descriptor, the
// environment file, protected secret files, local authentication and the Pi
// credentials. Each check adds issues to a report and never writes anything;
// no issue ever holds a secret value.

#include <optional>
#include <string>
#include <string_view>

#include "config/installation.h"
#include "config/model_catalog.h"
#include "documents/report.h"

namespace krv::documents {

inline constexpr std::int64_t kDocumentLimit = 1048576;
inline constexpr std::int64_t kSecretLimit = 65536;

// One well-formed, private YAML document without placeholders, duplicate or
// non-scalar keys, aliases or merge keys.
bool CheckYAML(const std::string& path, const std::string& document, Report& report);

// The checks of YAML text after it was read (the tree walk of CheckYAML).
bool CheckYAMLText(std::string_view text, const std::string& document, Report& report);

// The installation's environment file: literal KEY=value lines only.
bool CheckEnvironment(const std::string& path, Report& report);
bool CheckEnvironmentText(std::string_view text, Report& report);

// A private, non-placeholder secret file; blank only when allow_empty.
bool CheckSecret(const std::string& path, const std::string& document, const std::string& field,
                 bool allow_empty, Report& report);

// The Pi credentials file (pi-auth.json) against the catalog's pi_auth providers.
bool CheckPiCredentials(const std::string& path, Report& report,
                        const config::ModelCatalog& catalog);
bool CheckPiCredentialsText(std::string_view text, Report& report,
                            const config::ModelCatalog& catalog);

struct Validation {
  std::optional<config::Installation> installation;  // when the descriptor loaded
  Report report;
};

// Every offline check of the descriptor at path and the documents it names.
Validation Validate(const std::string& descriptor_path);

// Whether path lies inside root (equal to it or below it), compared lexically.
bool InsideRoot(const std::string& path, const std::string& root);

}  // namespace krv::documents
