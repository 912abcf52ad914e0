#pragma once

// installation preflight and installation plan: the command line, the check
// sequence and the report.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "command/command.h"
#include "compose/runner.h"
#include "preflight/checks.h"

namespace krv::preflight {

// What a helper program (or the in-process document validation) printed on
// standard output and how it ended; exit_code is negative when it could not
// run to a normal end.
struct HelperRun {
  int exit_code = -1;
  std::string out;
};

// Everything the commands take from outside, replaceable in tests.
struct Deps {
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::function<base::Result<std::string>()> getcwd;
  // The docker runner whose children get exactly this environment.
  std::function<std::unique_ptr<compose::Runner>(std::vector<std::string> environment)> new_runner;
  std::function<HostFacts(const std::string& installation_directory)> inspect_host;
  // The installation document validation, run in-process against the
  // descriptor with "validate --workspaces W --bootstrap B --json".
  std::function<HelperRun(const base::Context&, const std::string& descriptor,
                          const std::vector<std::string>& args)>
      validate_documents;
  // The workspace documents executable with the given arguments, bounded by
  // kWorkspaceDocumentsTimeout.
  std::function<HelperRun(const base::Context&, const std::vector<std::string>& args)>
      workspace_documents;
  ExternalDeps external;
  base::RandomSource* random = nullptr;
};

inline constexpr std::chrono::seconds kWorkspaceDocumentsTimeout{60};

// The variables of the process environment the docker child may see.
std::vector<std::string> DockerEnvironment(
    const std::function<std::optional<std::string>(const std::string&)>& getenv);

// Runs "preflight ..." or "plan ..." (args start with the subcommand) and
// returns the exit code: 0 ok, 1 not ok, 2 usage.
int installationPreflightCommand(const base::Context& ctx, const std::string& installation_flag,
                                 const std::vector<std::string>& args, std::ostream& out,
                                 const Deps& deps);

// The production collaborators of one invocation.
Deps DefaultDeps(const command::BootstrapInvocation& invocation);

// Runs the workspace documents executable installed beside this krv.
HelperRun RunWorkspaceDocuments(const base::Context& ctx, const std::vector<std::string>& args);

// Routed handlers: the words after "installation preflight" / "installation plan".
int PreflightCommand(const command::BootstrapInvocation& invocation,
                     const std::vector<std::string>& args);
int PlanCommand(const command::BootstrapInvocation& invocation, const std::vector<std::string>& args);

}  // namespace krv::preflight
