#pragma once

// The issue report shared by the installation document commands: one finding
// per issue (document, field, stable code, correction), warnings, and the
// checks that only a sealed plan can make. Printed as text or as one compact
// JSON document.

#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/error.h"

namespace krv::documents {

struct Issue {
  std::string document;    // a file name such as "operator.env", or "CLI" / "preparation"
  std::string field;       // a key, or "$" for the whole document
  std::string code;        // stable machine-readable code
  std::string correction;  // advice for the operator; never holds a secret value
  // The correction is this program's own fixed text and is printed as written;
  // otherwise it came from outside (an error, a helper's report) and is redacted.
  bool fixed_correction = false;
  bool operator==(const Issue& other) const {
    return document == other.document && field == other.field && code == other.code &&
           correction == other.correction;
  }
};

struct Report {
  std::vector<Issue> issues;
  std::vector<std::string> warnings;
  std::vector<std::string> deferred_checks;

  // True exactly when there are no issues.
  bool ok() const { return issues.empty(); }
  // An issue whose correction is a fixed text of this program.
  void Add(std::string document, std::string field, std::string code, std::string correction);
  // An issue whose correction holds text from outside.
  void AddOutside(std::string document, std::string field, std::string code,
                  std::string correction);
  bool operator==(const Report&) const = default;
};

// The checks that only the sealed plan can make, in report order.
const std::vector<std::string>& DeferredChecks();

// A report with no issues and the deferred checks.
Report NewReport();

// The report as compact JSON, keys in order: schema_version (1), scope
// ("application-documents"), ok, issues, warnings, deferred_checks.
std::string EncodeReport(const Report& report);

// Decodes a report printed by EncodeReport (as read back by the plan). The
// document must be exactly one JSON object with schema_version 1, scope
// "application-documents", an ok that agrees with the issues, and no unknown
// members. Fails with "document report is invalid".
base::Result<Report> DecodeReport(std::string_view text);

// The workspace helper's answer to a bootstrap request: ok, issues,
// warnings and the secret file references (field, path) of the document.
struct HelperAnswer {
  bool ok = false;
  std::vector<Issue> issues;
  std::vector<std::string> warnings;
  std::vector<std::pair<std::string, std::string>> secret_files;
};

// Decodes the helper's JSON answer; other members are ignored. nullopt when
// a required member is missing or of the wrong type.
std::optional<HelperAnswer> DecodeHelperAnswer(std::string_view text);

// Whether a value is a placeholder: in upper case it contains CHANGE_ME,
// REPLACE_ME, YOUR_API_KEY or <PASSWORD>.
bool Placeholder(std::string_view value);

// Prints the report: JSON (one line) or the text form (a completion line when
// there are no issues, one "document [field] code: correction" line per issue,
// then each warning). Every text is passed through redaction with secrets.
void WriteReport(std::ostream& out, const Report& report, bool json,
                 const std::vector<std::string>& secrets = {});

// The issues as a JSON list of objects with document, field, code, correction.
nlohmann::ordered_json IssuesJSON(const std::vector<Issue>& issues);

// Decodes one issue object: the four keys as strings; exact refuses other members.
bool DecodeIssue(const nlohmann::json& value, Issue& out, bool exact);

// One "document [field] code: correction" line per issue, then one line per warning.
void WriteIssueLines(std::ostream& out, const Report& report);

using base::TrimSpace;

// 2 for a usage error, else 1 when there are issues, else 0.
int ExitCode(const Report& report, bool usage_error);

}  // namespace krv::documents
