#pragma once

// The sealed installation plan: the snapshot of every input file, the
// HMAC-SHA256 seal over the plan and those inputs, and the private plan and
// key files.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/random.h"
#include "config/installation.h"
#include "preflight/report.h"

namespace krv::plan {

// "plan inputs changed or protected plan files are unavailable; repeat
// validation and produce a new plan": every failure of this module, except a
// release manifest that keeps its own message.
const base::Error& ErrPlanInputs();

inline constexpr std::size_t kMaxTreeEntries = 10000;
inline constexpr std::size_t kKeyBytes = 32;

// The regular files of the tree at directory, depth first in lexical order,
// with full paths. With skip_git a directory named ".git" is not entered (and
// a non-directory of that name is ignored). Links and other irregular
// entries, or more than kMaxTreeEntries entries, fail the walk.
base::Result<std::vector<std::string>> treeFiles(const std::string& directory, bool skip_git);

struct Inputs {
  std::vector<std::string> files;  // absolute, sorted in byte order, distinct
  std::string revision;            // the workspace commit, or "content-snapshot"
};

base::Result<Inputs> CollectInputs(const std::string& workspaces, const std::string& bootstrap,
                                   const std::string& manifest_path,
                                   const config::Installation& installation);

// The installation's overrides that do not exist.
std::vector<std::string> AbsentOverrides(const config::Installation& installation);

struct Plan {
  int schema_version = 1;
  int validator_protocol = 1;
  nlohmann::ordered_json validator = nlohmann::ordered_json::object();
  nlohmann::ordered_json installation = nlohmann::ordered_json::object();
  nlohmann::ordered_json release = nlohmann::ordered_json::object();
  std::string platform;
  std::string workspace_directory;
  std::string workspace_revision;
  std::vector<std::string> inputs;
  std::vector<std::string> absent_inputs;
  std::string input_seal;
  preflight::Report report;
};

nlohmann::ordered_json ToJSON(const Plan& plan);
// The plan file's bytes: JSON indented by two spaces and a line feed.
std::string EncodePlan(const Plan& plan);

// The installation record as the plan stores it.
nlohmann::ordered_json InstallationJSON(const config::Installation& installation);

// HMAC-SHA256 with key over the compact plan (its seal empty), then for each
// input the compact JSON array [path, length] and the file's bytes. An absent
// input that now exists fails.
base::Result<std::string> seal(std::string_view key, const Plan& plan);

// Answers whether the inputs are still exactly as captured.
class Snapshot {
 public:
  bool Unchanged() const;

 private:
  friend base::Result<Snapshot> CaptureInputs(const std::vector<std::string>&, const std::string&,
                                              const std::vector<std::string>&,
                                              base::RandomSource&);
  std::string key_;
  Plan plan_;
  std::string workspaces_;
  std::string seal_;
  std::vector<std::string> listing_;
};

base::Result<Snapshot> CaptureInputs(const std::vector<std::string>& inputs,
                                     const std::string& workspaces,
                                     const std::vector<std::string>& absent,
                                     base::RandomSource& random);

// Writes output + ".key" (a fresh key) and then the plan sealed with it, both
// new private files; the plan's report must be ok and every snapshot unchanged.
base::Status WritePlan(const std::string& output, Plan plan,
                       const std::vector<const Snapshot*>& snapshots, base::RandomSource& random);

// Checks a written plan against its key: the bytes are exactly the plan's own
// encoding and the seal matches the plan and the current input files.
base::Status VerifyPlan(std::string_view plan_bytes, std::string_view key_bytes);

// The six checks only the running installation can settle.
void AddRuntimeObligations(preflight::Report& report);

// Test seam: called after each durable file of WritePlan (1: key, 2: plan).
namespace detail {
using WriteHook = std::function<base::Status(int step)>;
base::Status WritePlanWithHook(const std::string& output, Plan plan,
                               const std::vector<const Snapshot*>& snapshots,
                               base::RandomSource& random, const WriteHook& hook);
}  // namespace detail

}  // namespace krv::plan
