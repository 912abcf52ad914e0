#pragma once

// The check report shared by host preflight, the installation plan and the
// workspace documents helper's database probes.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace krv::preflight {

inline constexpr std::string_view kPassed = "passed";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kWarning = "warning";
inline constexpr std::string_view kDeferred = "deferred-to-runtime";

// One finding: what it is about (field) and what the operator must do (action).
struct Check {
  std::string id;
  std::string outcome;
  std::string field;
  std::string action;
  bool operator==(const Check&) const = default;
};

struct Report {
  int schema_version = 1;
  bool ok = true;
  std::vector<Check> checks;

  // Appends a check; an error clears ok.
  void Add(std::string id, std::string_view outcome, std::string field, std::string action);
  // Appends every check of other; ok stays only when both are ok.
  void Merge(const Report& other);

  // True when some check has this id.
  bool Has(std::string_view id) const;
};

nlohmann::ordered_json ToJSON(const Report& report);

// Decodes a report written by another program: one JSON object with
// schema_version 1, ok and checks (each with id, outcome, field and action,
// the outcome one of the four known). Unknown members are refused. A check
// with outcome error makes the decoded report not ok, whatever ok said.
base::Result<Report> DecodeReport(std::string_view text);

// Prints the report: one compact JSON object and a line feed, or one line
// "<outcome> [<id>] <field>: <action>" per check.
void WritePreflight(std::ostream& out, const Report& report, bool json);

}  // namespace krv::preflight
