/*
 * Implements the installation document commands and the bridge to the separate workspace documents
 * helper program. InstallationDocumentsCommand parses arguments with ParseOptions, then takes one
 * of two paths. It either validates the installation offline and, only if that report is clean,
 * runs CheckWorkspaceBoundary, or it prepares or writes credentials into a directory; both paths
 * end in WriteReport and ExitCode. The workspace commands and the bootstrap check launch the
 * helper through RunWorkspaceDocuments, which turns the runner outcome into a HelperRun; a run
 * counts as usable only if it started and was not signaled. Relative paths resolve against
 * Environment::cwd, which the route handlers take from the host's getcwd.
 */
#include "documents/command.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>

#include <nlohmann/json.hpp>

#include "compose/exec_runner.h"
#include "config/pathutil.h"
#include "documents/prepare.h"
#include "documents/report.h"
#include "documents/validate.h"
#include "output/sanitize.h"

namespace krv::documents {
namespace {

const char kUsageCorrection[] =
    "Use installation prepare|credentials --directory PATH [--json], or krv --installation "
    "ABSOLUTE_PATH installation validate --workspaces PATH [--bootstrap PATH] [--json].";
const char kHelperUnavailable[] =
    "Install krv and krv-workspace-documents from the same platform bundle in the same "
    "directory, then retry.";
const char kInWorkspace[] =
    "Keep installation documents and credential files outside the shared workspace repository.";
const char kValidatorUnavailable[] = "Reinstall the matching krv and workspace helper pair.";
// The bootstrap check through the helper gets 60 seconds; the workspace commands run the helper
// with no time bound.
const std::chrono::milliseconds kBootstrapTimeout{60000};
// The same byte bound applies to stdout and stderr; a child that exceeds it is treated as
// signaled.
constexpr std::int64_t kHelperCapture = compose::kDefaultCaptureBytes;

struct Options {
  std::string subcommand;
  // Each flag maps to the word after it; ParseOptions rejects a flag given twice.
  std::map<std::string, std::string> values;  // --directory, --workspaces, --bootstrap
  bool json = false;
};

// Scans the raw args, so --json is found even when parsing fails and a usage error can still be
// written as JSON.
bool HasJson(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--json") != args.end();
}

// Parses the arguments after the subcommand and checks the form the
// subcommand needs; nullopt for a usage error.
std::optional<Options> ParseOptions(const std::string& installation_flag,
                                    const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  Options options;
  // args[0] is the subcommand. For example, {"validate","--workspaces","w","--json"} yields values
  // {--workspaces: w} and json true.
  options.subcommand = args[0];
  bool json_seen = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      // A repeated --json is a usage error, like a repeated value flag.
      if (json_seen) return std::nullopt;
      json_seen = options.json = true;
      continue;
    }
    if (arg != "--directory" && arg != "--workspaces" && arg != "--bootstrap") return std::nullopt;
    // A value flag at the end with nothing after it is a usage error. Otherwise the next word is
    // consumed as its value even if it starts with --.
    if (i + 1 >= args.size() || options.values.contains(arg)) return std::nullopt;
    options.values[arg] = args[++i];
  }
  const auto has = [&options](const char* key) { return options.values.contains(key); };
  if (options.subcommand == "prepare" || options.subcommand == "credentials") {
    // prepare and credentials need --directory and reject the flags that belong to validate.
    if (!has("--directory") || has("--workspaces") || has("--bootstrap")) return std::nullopt;
    return options;
  }
  if (options.subcommand == "validate") {
    // validate needs the global installation flag and --workspaces. --bootstrap is optional and
    // --directory is rejected.
    if (installation_flag.empty() || !has("--workspaces") || has("--directory")) {
      return std::nullopt;
    }
    return options;
  }
  // Any other subcommand is a usage error.
  return std::nullopt;
}

std::string MakeAbsolute(const std::string& path, const std::string& cwd) {
  // Absolute paths are only cleaned; relative ones are joined onto the working directory.
  if (config::IsAbsolutePath(path)) return config::CleanPath(path);
  return config::JoinPath({cwd, path});
}

std::string ResolveLinks(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  // When realpath fails, the path is returned unchanged, so the boundary check still runs on the
  // unresolved path. realpath with a null buffer allocates the result, hence the free.
  if (resolved == nullptr) return path;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The checks after a clean offline validation: local files outside the
// workspaces tree, then the bootstrap document through the helper.
void CheckWorkspaceBoundary(const base::Context& ctx, const config::Installation& installation,
                            const Options& options, const Environment& env, Report& report) {
  const std::string bootstrap =
      options.values.contains("--bootstrap")
          ? MakeAbsolute(options.values.at("--bootstrap"), env.cwd)
          : config::JoinPath({config::DirName(installation.Path), "database-bootstrap.yaml"});
  const std::string root = ResolveLinks(MakeAbsolute(options.values.at("--workspaces"), env.cwd));
  // Each local file inside the workspaces tree adds its own issue, so several may be reported.
  for (const std::string& path : {installation.Path, installation.EnvFile,
                                  installation.AuthenticationDirectory(), bootstrap}) {
    if (InsideRoot(path, root)) {
      report.Add("korvane-installation.yaml", "local-files", "installation_file_in_workspace",
                 kInWorkspace);
    }
  }
  // When the secret file list cannot be obtained, this check is skipped without adding an issue.
  if (base::Result<std::vector<std::string>> secrets = installation.SecretFiles()) {
    for (const std::string& path : *secrets) {
      if (InsideRoot(path, root)) {
        report.Add("operator.env", "protected-file-reference", "installation_file_in_workspace",
                   kInWorkspace);
      }
    }
  }
  // The helper is not run when CheckYAML rejects the bootstrap file.
  if (!CheckYAML(bootstrap, "database-bootstrap.yaml", report)) return;
  const HelperRun run =
      RunWorkspaceDocuments(ctx, env.helper_path,
                            {"bootstrap", "--directory", root, "--bootstrap", bootstrap, "--json"},
                            kBootstrapTimeout);
  std::optional<HelperAnswer> answer;
  // An answer is decoded only from a run that started and was not signaled. A missing, signaled or
  // timed-out helper, or an undecodable answer, all end as validator_unavailable.
  if (run.started && !run.signaled) answer = DecodeHelperAnswer(run.out);
  if (!answer) {
    report.Add("CLI", "$", "validator_unavailable", kValidatorUnavailable);
    return;
  }
  // Acceptance needs both a zero exit and ok in the answer. Its warnings are then copied, and each
  // secret file it names is either flagged as inside the workspaces tree or passed to CheckSecret.
  if (run.exit_code == 0 && answer->ok) {
    report.warnings.insert(report.warnings.end(), answer->warnings.begin(),
                           answer->warnings.end());
    for (const auto& [field, path] : answer->secret_files) {
      if (InsideRoot(path, root)) {
        report.Add("database-bootstrap.yaml", field, "installation_file_in_workspace",
                   kInWorkspace);
      } else {
        CheckSecret(path, "database-bootstrap.yaml", field, false, report);
      }
    }
    return;
  }
  // On rejection the helper's issues are copied. If it gave none, a generic bootstrap_invalid
  // issue still records the failure.
  report.issues.insert(report.issues.end(), answer->issues.begin(), answer->issues.end());
  if (answer->issues.empty()) {
    report.Add("database-bootstrap.yaml", "$", "bootstrap_invalid",
               "Correct workspace and binding documents, then validate again.");
  }
}

Environment EnvironmentOf(const command::BootstrapInvocation& bi) {
  Environment env;
  // A missing or failing getcwd leaves cwd empty.
  if (bi.host.getcwd) {
    if (base::Result<std::string> cwd = bi.host.getcwd()) env.cwd = *cwd;
  }
  env.helper_path = WorkspaceDocumentsPath();
  env.random = bi.host.random;
  return env;
}

std::vector<std::string> WithSubcommand(const char* subcommand,
                                        const std::vector<std::string>& args) {
  // Prepends the subcommand so the parsers see the same argument shape for every route.
  std::vector<std::string> all{subcommand};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace

std::string WorkspaceDocumentsPath() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink does not terminate the buffer, and a result filling all 4096 bytes may be truncated.
  // Such a result is treated like an error and yields an empty path.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return "";
  buffer.resize(static_cast<std::size_t>(n));
  return config::JoinPath({config::DirName(buffer), kHelperName});
}

HelperRun RunWorkspaceDocuments(const base::Context& ctx, const std::string& helper_path,
                                const std::vector<std::string>& args,
                                std::optional<std::chrono::milliseconds> timeout) {
  HelperRun run;
  // An empty or relative helper path returns a run with started false, which callers treat as
  // helper unavailable.
  if (helper_path.empty() || !config::IsAbsolutePath(helper_path)) return run;
  // bounded.Done() is checked below to tell an expired or cancelled context apart from an ordinary
  // exit.
  const base::Context bounded = timeout ? ctx.WithTimeout(*timeout) : ctx.WithCancel();
  compose::ExecRunner runner(helper_path);
  compose::Outcome outcome = runner.RunBounded(bounded, args, std::nullopt,
                                               compose::CaptureLimits{kHelperCapture, kHelperCapture});
  // Output is kept whatever the outcome, so partial output still reaches the caller.
  run.out = std::move(outcome.result.Stdout);
  run.err = std::move(outcome.result.Stderr);
  if (outcome.ok()) {
    run.started = true;
    run.exit_code = 0;
    return run;
  }
  // A non-zero exit counts as started with its code. A signal, or an expired context, also marks
  // it signaled.
  if (const auto* status = outcome.error->As<compose::ExitStatusPayload>()) {
    run.started = true;
    run.signaled = status->signal != 0 || bounded.Done();
    run.exit_code = status->code;
    return run;
  }
  // An exceeded capture limit or an expired context counts as signaled. Any other error leaves
  // started false and exit_code at -1.
  if (outcome.error->Is(compose::ErrOutputLimitExceeded()) || bounded.Done()) {
    run.started = true;
    run.signaled = true;
  }
  return run;
}

int WorkspaceDocumentsCommand(const base::Context& ctx, const std::string& helper_path,
                              const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err) {
  const HelperRun run = RunWorkspaceDocuments(ctx, helper_path, args, std::nullopt);
  // The helper reads no secret file; what it prints still passes the
  // credential-pattern redaction like every child's output.
  const std::vector<std::string> no_secrets;
  out << output::Sanitize(run.out, no_secrets);
  out.flush();
  err << output::Sanitize(run.err, no_secrets);
  err.flush();
  // A helper that ran to an exit passes its own code through, non-zero included. Only unstarted or
  // signaled runs get the unavailable result.
  if (run.started && !run.signaled) return run.exit_code;
  // With --json the unavailable result is a JSON document on out; otherwise the correction text
  // goes to err.
  if (HasJson(args)) {
    nlohmann::ordered_json doc{
        {"schema_version", 1},
        {"scope", "local-documents"},
        {"ok", false},
        {"workspaces", nlohmann::ordered_json::array()},
        {"issues",
         {{{"document", "CLI"},
           {"field", "$"},
           {"code", "workspace_helper_unavailable"},
           {"correction", kHelperUnavailable}}}},
        {"warnings", nlohmann::ordered_json::array()},
        {"deferred_checks", nlohmann::ordered_json::array()}};
    out << doc.dump() << "\n";
    out.flush();
  } else {
    err << kHelperUnavailable << "\n";
    err.flush();
  }
  return 1;
}

int InstallationDocumentsCommand(const base::Context& ctx, const std::string& installation_flag,
                                 const std::vector<std::string>& args, std::ostream& out,
                                 const Environment& env) {
  // json comes from the raw args so that a usage error is still written in the requested form.
  const bool json = HasJson(args);
  std::optional<Options> options = ParseOptions(installation_flag, args);
  if (!options) {
    Report report = NewReport();
    report.Add("CLI", "$", "usage", kUsageCorrection);
    WriteReport(out, report, json);
    // The true argument marks this as a usage failure for ExitCode, which the header documents as
    // exit 2.
    return ExitCode(report, true);
  }
  Report report = NewReport();
  if (options->subcommand == "validate") {
    Validation validation = Validate(installation_flag);
    report = std::move(validation.report);
    // The boundary and bootstrap checks run only when offline validation is clean and produced an
    // installation.
    if (report.ok() && validation.installation) {
      CheckWorkspaceBoundary(ctx, *validation.installation, *options, env, report);
    }
  } else {
    const std::string directory = MakeAbsolute(options->values.at("--directory"), env.cwd);
    base::Status done = options->subcommand == "prepare"
                            ? Prepare(directory)
                            : Credentials(ctx, directory, CredentialsOptions{env.random, nullptr});
    // A refused prepare or credentials step becomes a single preparation_refused issue carrying
    // the error message.
    if (!done) report.AddOutside("preparation", "$", "preparation_refused", done.error().Message());
  }
  WriteReport(out, report, json);
  return ExitCode(report, false);
}

int PrepareCommand(const command::BootstrapInvocation& bi, const std::vector<std::string>& args) {
  // The installation route handlers differ only in the subcommand they prepend, and all take cwd
  // and the helper path from EnvironmentOf.
  return InstallationDocumentsCommand(bi.ctx, bi.installation_flag, WithSubcommand("prepare", args),
                                      bi.streams.out, EnvironmentOf(bi));
}

int CredentialsCommand(const command::BootstrapInvocation& bi,
                       const std::vector<std::string>& args) {
  return InstallationDocumentsCommand(bi.ctx, bi.installation_flag,
                                      WithSubcommand("credentials", args), bi.streams.out,
                                      EnvironmentOf(bi));
}

int ValidateCommand(const command::BootstrapInvocation& bi, const std::vector<std::string>& args) {
  return InstallationDocumentsCommand(bi.ctx, bi.installation_flag,
                                      WithSubcommand("validate", args), bi.streams.out,
                                      EnvironmentOf(bi));
}

int WorkspacePrepareCommand(const command::BootstrapInvocation& bi,
                            const std::vector<std::string>& args) {
  // The workspace route handlers pass WorkspaceDocumentsPath directly rather than an Environment,
  // and forward both out and err.
  return WorkspaceDocumentsCommand(bi.ctx, WorkspaceDocumentsPath(), WithSubcommand("prepare", args),
                                   bi.streams.out, bi.streams.err);
}

int WorkspaceValidateCommand(const command::BootstrapInvocation& bi,
                             const std::vector<std::string>& args) {
  return WorkspaceDocumentsCommand(bi.ctx, WorkspaceDocumentsPath(),
                                   WithSubcommand("validate", args), bi.streams.out,
                                   bi.streams.err);
}

}  // namespace krv::documents
