/*
 * Builds, merges, encodes, decodes and prints check reports. Add and Merge keep ok false once any
 * error outcome has been recorded. ToJSON writes a fixed key order, which WritePreflight prints
 * compactly. DecodeReport reverses ToJSON strictly: it refuses anything outside the schema and
 * works out ok again from the checks.
 */
#include "preflight/report.h"

#include <algorithm>
#include <ostream>

#include "jsonutil/json.h"

namespace krv::preflight {

void Report::Add(std::string id, std::string_view outcome, std::string field, std::string action) {
  // Only the error outcome clears ok; warning, passed and deferred outcomes leave it as it was,
  // and nothing sets it back to true.
  if (outcome == kError) ok = false;
  checks.push_back(Check{std::move(id), std::string(outcome), std::move(field), std::move(action)});
}

void Report::Merge(const Report& other) {
  // other's checks are copied after this report's own, keeping both orders, and duplicate ids are
  // kept.
  checks.insert(checks.end(), other.checks.begin(), other.checks.end());
  ok = ok && other.ok;
}

bool Report::Has(std::string_view id) const {
  // A linear scan that stops at the first check with a matching id.
  return std::any_of(checks.begin(), checks.end(), [&](const Check& c) { return c.id == id; });
}

// ordered_json keeps insertion order, so the output always reads schema_version, ok, checks, and
// each check reads id, outcome, field, action.
nlohmann::ordered_json ToJSON(const Report& report) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const Check& c : report.checks) {
    nlohmann::ordered_json j;
    j["id"] = c.id;
    j["outcome"] = c.outcome;
    j["field"] = c.field;
    j["action"] = c.action;
    checks.push_back(std::move(j));
  }
  nlohmann::ordered_json j;
  j["schema_version"] = report.schema_version;
  j["ok"] = report.ok;
  j["checks"] = std::move(checks);
  return j;
}

namespace {

bool KnownOutcome(const std::string& outcome) {
  return outcome == kPassed || outcome == kError || outcome == kWarning || outcome == kDeferred;
}

// Only refuses keys outside the list; a missing listed key passes here and is caught by the
// lookups that follow.
bool OnlyKeys(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
  }
  return true;
}

}  // namespace

base::Result<Report> DecodeReport(std::string_view text) {
  const base::Error invalid("check report is invalid");
  base::Result<nlohmann::json> parsed = jsonutil::Parse(text);
  // Empty text, malformed JSON, trailing content and any non-object top level all end here.
  if (!parsed || !parsed->is_object()) return base::Fail(invalid);
  const nlohmann::json& j = *parsed;
  if (!OnlyKeys(j, {"schema_version", "ok", "checks"})) return base::Fail(invalid);
  auto version = j.find("schema_version");
  auto ok = j.find("ok");
  auto checks = j.find("checks");
  // schema_version must be the integer 1, so a string "1" or a version 2 is refused. The decoded
  // report keeps its default schema_version of 1.
  if (version == j.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1 ||
      ok == j.end() || !ok->is_boolean() || checks == j.end() || !checks->is_array()) {
    return base::Fail(invalid);
  }
  Report report;
  report.ok = ok->get<bool>();
  for (const nlohmann::json& c : *checks) {
    if (!c.is_object() || !OnlyKeys(c, {"id", "outcome", "field", "action"})) {
      return base::Fail(invalid);
    }
    Check check;
    // Each listed member must be present and a string. The pointers write straight into the check
    // being built, and the first failure refuses the whole report.
    for (auto [key, out] : {std::pair<const char*, std::string*>{"id", &check.id},
                            {"outcome", &check.outcome},
                            {"field", &check.field},
                            {"action", &check.action}}) {
      auto it = c.find(key);
      if (it == c.end() || !it->is_string()) return base::Fail(invalid);
      *out = it->get<std::string>();
    }
    // An empty id or an outcome other than the four known constants is refused.
    if (check.id.empty() || !KnownOutcome(check.outcome)) return base::Fail(invalid);
    // Can only lower ok: a claimed true with an error check becomes false, while a claimed false
    // stays false even with no errors.
    if (check.outcome == kError) report.ok = false;
    report.checks.push_back(std::move(check));
  }
  return report;
}

void WritePreflight(std::ostream& out, const Report& report, bool json) {
  if (json) {
    // Indent -1 gives one compact line. The replace handler substitutes invalid UTF-8 in a string
    // instead of throwing from dump.
    out << ToJSON(report).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
        << '\n';
  } else {
    for (const Check& c : report.checks) {
      out << c.outcome << " [" << c.id << "] " << c.field << ": " << c.action << '\n';
    }
  }
  // Flushes so that the report reaches the stream even if the process exits right after.
  out.flush();
}

}  // namespace krv::preflight
