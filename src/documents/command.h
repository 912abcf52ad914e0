#pragma once

// The installation document commands (installation prepare, credentials and
// validate) and the bridge to the workspace documents helper
// (krv-workspace-documents, installed beside krv), which serves
// workspace prepare and validate and checks the database bootstrap document.

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "command/command.h"

namespace krv::documents {

// The helper's file name.
inline constexpr const char* kHelperName = "krv-workspace-documents";

// Where the helper lives: beside the running executable, its path with links
// resolved. Empty when the running executable cannot be found.
std::string WorkspaceDocumentsPath();

// What one helper run printed and how it ended.
struct HelperRun {
  bool started = false;  // false: it could not be started (missing, not executable)
  bool signaled = false;  // a signal (or the time bound) ended it
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the helper at helper_path with args, bounded by timeout (none when
// nullopt) and by 4 MiB of capture per stream.
HelperRun RunWorkspaceDocuments(const base::Context& ctx, const std::string& helper_path,
                                const std::vector<std::string>& args,
                                std::optional<std::chrono::milliseconds> timeout);

// "krv workspace prepare|validate ...": runs the helper with args (starting
// with the subcommand), copies its output to out and err, and returns its exit
// code; when it cannot run, reports workspace_helper_unavailable (JSON when
// --json is among args) and returns 1.
int WorkspaceDocumentsCommand(const base::Context& ctx, const std::string& helper_path,
                              const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err);

// What the document commands take from the host; replaceable in tests.
struct Environment {
  // The working directory, for relative --directory, --workspaces, --bootstrap.
  std::string cwd;
  // The helper program; WorkspaceDocumentsPath() in production.
  std::string helper_path;
  base::RandomSource* random = nullptr;  // system source when null
};

// "krv [--installation PATH] installation prepare|credentials|validate ...":
// args start with the subcommand. Prints the report on out and returns
// the exit code (0 clean, 1 issues, 2 usage).
int InstallationDocumentsCommand(const base::Context& ctx, const std::string& installation_flag,
                                 const std::vector<std::string>& args, std::ostream& out,
                                 const Environment& env);

// Route handlers; args are the words after the subcommand. ValidateCommand is
// also what the plan re-runs in-process ("validate ... --json"), capturing
// bi.streams.out and decoding it with DecodeReport.
int PrepareCommand(const command::BootstrapInvocation& bi, const std::vector<std::string>& args);
int CredentialsCommand(const command::BootstrapInvocation& bi,
                       const std::vector<std::string>& args);
int ValidateCommand(const command::BootstrapInvocation& bi, const std::vector<std::string>& args);
int WorkspacePrepareCommand(const command::BootstrapInvocation& bi,
                            const std::vector<std::string>& args);
int WorkspaceValidateCommand(const command::BootstrapInvocation& bi,
                             const std::vector<std::string>& args);

}  // namespace krv::documents
