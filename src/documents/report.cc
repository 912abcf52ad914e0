/*
 * Builds the issue report of the document commands and handles its two JSON forms. Checks append
 * issues through Add or AddOutside, and AddOutside marks text from outside for redaction.
 * WriteReport redacts a copy and prints it either as text or through EncodeReport. DecodeReport
 * reads that JSON back strictly, while DecodeHelperAnswer reads the workspace helper's answer
 * leniently; both use DecodeIssue. Placeholder is the shared test for values that were never
 * replaced.
 */
#include "documents/report.h"

#include <algorithm>
#include <array>
#include <utility>
#include <cctype>
#include <ostream>

#include <nlohmann/json.hpp>

#include "jsonutil/json.h"
#include "output/sanitize.h"

namespace krv::documents {
namespace {

using ordered = nlohmann::ordered_json;

// One static error is reused by every DecodeReport failure, so no failure says which member was
// wrong.
const base::Error& ErrReportInvalid() {
  static const base::Error error("document report is invalid");
  return error;
}

// Appends to out rather than replacing it. On a non-string element it returns false, and out keeps
// the items already pushed.
bool StringList(const nlohmann::json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

}  // namespace

void Report::Add(std::string document, std::string field, std::string code,
                 std::string correction) {
  issues.push_back(
      Issue{std::move(document), std::move(field), std::move(code), std::move(correction), true});
}

void Report::AddOutside(std::string document, std::string field, std::string code,
                        std::string correction) {
  issues.push_back(
      Issue{std::move(document), std::move(field), std::move(code), std::move(correction), false});
}

// Reads the four keys into out in a fixed order. exact also requires exactly four members.
// fixed_correction is never encoded, and callers pass a fresh Issue, so every decoded issue counts
// as outside text. On failure out may be partly filled.
bool DecodeIssue(const nlohmann::json& value, Issue& out, bool exact) {
  if (!value.is_object() || (exact && value.size() != 4)) return false;
  const std::array<std::pair<const char*, std::string*>, 4> fields{{
      {"document", &out.document},
      {"field", &out.field},
      {"code", &out.code},
      {"correction", &out.correction},
  }};
  for (const auto& [key, target] : fields) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return false;
    *target = it->get<std::string>();
  }
  return true;
}

const std::vector<std::string>& DeferredChecks() {
  static const std::vector<std::string> checks{"release-assets", "external-connectivity",
                                               "catalog-import", "runtime-readiness"};
  return checks;
}

Report NewReport() {
  Report report;
  report.deferred_checks = DeferredChecks();
  return report;
}

// fixed_correction is omitted. A report still round-trips equal, because Issue equality ignores
// that flag.
nlohmann::ordered_json IssuesJSON(const std::vector<Issue>& issues) {
  ordered list = ordered::array();
  for (const Issue& issue : issues) {
    list.push_back(ordered{{"document", issue.document},
                           {"field", issue.field},
                           {"code", issue.code},
                           {"correction", issue.correction}});
  }
  return list;
}

void WriteIssueLines(std::ostream& out, const Report& report) {
  for (const Issue& issue : report.issues) {
    out << issue.document << " [" << issue.field << "] " << issue.code << ": "
        << issue.correction << "\n";
  }
  for (const std::string& warning : report.warnings) out << warning << "\n";
}

// ok is computed from the issues, so an encoded report always passes the agreement check in
// DecodeReport.
std::string EncodeReport(const Report& report) {
  ordered issues = IssuesJSON(report.issues);
  ordered doc{{"schema_version", 1},
              {"scope", "application-documents"},
              {"ok", report.ok()},
              {"issues", std::move(issues)},
              {"warnings", report.warnings},
              {"deferred_checks", report.deferred_checks}};
  // Texts that are not valid UTF-8 (paths in error messages) are replaced, not fatal.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Accepts only an object with exactly six members that include all six keys, which leaves no room
// for an unknown member. For example, "ok":true with a non-empty issues list fails the final
// agreement check. deferred_checks is taken from the document, not from DeferredChecks.
base::Result<Report> DecodeReport(std::string_view text) {
  base::Result<nlohmann::json> parsed = jsonutil::Parse(text);
  if (!parsed) return base::Fail(ErrReportInvalid());
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object() || doc.size() != 6) return base::Fail(ErrReportInvalid());
  for (const char* key : {"schema_version", "scope", "ok", "issues", "warnings",
                          "deferred_checks"}) {
    if (!doc.contains(key)) return base::Fail(ErrReportInvalid());
  }
  const nlohmann::json& version = doc["schema_version"];
  if (!version.is_number_integer() || version.get<std::int64_t>() != 1 ||
      doc["scope"] != "application-documents" || !doc["ok"].is_boolean() ||
      !doc["issues"].is_array()) {
    return base::Fail(ErrReportInvalid());
  }
  Report report;
  for (const auto& item : doc["issues"]) {
    Issue issue;
    if (!DecodeIssue(item, issue, true)) return base::Fail(ErrReportInvalid());
    report.issues.push_back(std::move(issue));
  }
  if (!StringList(doc["warnings"], report.warnings) ||
      !StringList(doc["deferred_checks"], report.deferred_checks)) {
    return base::Fail(ErrReportInvalid());
  }
  if (doc["ok"].get<bool>() != report.ok()) return base::Fail(ErrReportInvalid());
  return report;
}

// Unlike DecodeReport, this does not compare ok with the issues and allows extra members at every
// level. warnings must be present and must then be a list of strings.
std::optional<HelperAnswer> DecodeHelperAnswer(std::string_view text) {
  base::Result<nlohmann::json> parsed = jsonutil::Parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  const auto ok = doc.find("ok");
  const auto issues = doc.find("issues");
  const auto warnings = doc.find("warnings");
  const auto secret_files = doc.find("secret_files");
  if (ok == doc.end() || !ok->is_boolean() || issues == doc.end() || !issues->is_array() ||
      warnings == doc.end() || secret_files == doc.end() || !secret_files->is_array()) {
    return std::nullopt;
  }
  HelperAnswer answer;
  answer.ok = ok->get<bool>();
  for (const auto& item : *issues) {
    Issue issue;
    if (!DecodeIssue(item, issue, false)) return std::nullopt;
    answer.issues.push_back(std::move(issue));
  }
  if (!StringList(*warnings, answer.warnings)) return std::nullopt;
  for (const auto& item : *secret_files) {
    if (!item.is_object()) return std::nullopt;
    auto field = item.find("field");
    auto path = item.find("path");
    if (field == item.end() || !field->is_string() || path == item.end() || !path->is_string()) {
      return std::nullopt;
    }
    answer.secret_files.emplace_back(field->get<std::string>(), path->get<std::string>());
  }
  return answer;
}

// Matches on an ASCII upper-cased copy, anywhere in the value. For example, my-change_me-key and
// <password> are both placeholders.
bool Placeholder(std::string_view value) {
  std::string upper(value);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (std::string_view marker : {"CHANGE_ME", "REPLACE_ME", "YOUR_API_KEY", "<PASSWORD>"}) {
    if (upper.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Redacts a copy, so the caller's report is unchanged. Document, field, code and every warning
// always pass through the sanitizer. A correction does so only when it came from outside, since
// fixed corrections are the program's own texts.
void WriteReport(std::ostream& out, const Report& report, bool json,
                 const std::vector<std::string>& secrets) {
  // Every text is redacted on its own, so the JSON structure stays intact.
  const output::Sanitizer sanitizer(secrets);
  Report shown = report;
  for (Issue& issue : shown.issues) {
    for (std::string* text : {&issue.document, &issue.field, &issue.code}) {
      *text = sanitizer.Sanitize(*text);
    }
    if (!issue.fixed_correction) issue.correction = sanitizer.Sanitize(issue.correction);
  }
  for (std::string& warning : shown.warnings) warning = sanitizer.Sanitize(warning);
  if (json) {
    out << EncodeReport(shown) << "\n";
    out.flush();
    return;
  }
  // The completion line appears only when there are no issues; warnings still follow it.
  if (shown.ok()) {
    out << "Document operation completed. Local validation does not establish runtime "
           "readiness.\n";
  }
  WriteIssueLines(out, shown);
  out.flush();
}

// A usage error takes precedence over issues: the result is 2 even when the report has issues.
int ExitCode(const Report& report, bool usage_error) {
  if (usage_error) return 2;
  return report.ok() ? 0 : 1;
}

}  // namespace krv::documents
