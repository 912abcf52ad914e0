/*
 * Runs the "installation preflight" and "installation plan" commands, both of which build one
 * Report and print it with WritePreflight. Stages run in a fixed order and most are skipped once
 * report.ok is false. In plan mode, validation, loading and snapshotting of documents come first,
 * then the directory, manifest and host checks, and then Docker host and image checks. In plan
 * mode, Compose, external and database checks follow, and the plan is written last. PlanState
 * carries paths, the loaded installation, the input snapshot and secret values between the plan
 * stages. Every process, network and host access goes through Deps, which DefaultDeps fills for
 * real use.
 */
#include "preflight/command.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>

#include "compose/exec_runner.h"
#include "config/installation.h"
#include "config/pathutil.h"
#include "documents/command.h"
#include "jsonutil/json.h"
#include "netcheck/netcheck.h"
#include "output/sanitize.h"
#include "plan/plan.h"
#include "safeio/files.h"
#include "version/info.h"

namespace krv::preflight {
namespace {

constexpr const char* kUsageAction =
    "Use installation preflight --directory PATH [--release MANIFEST] [--json], or "
    "--installation ABS_PATH installation plan --workspaces PATH --release MANIFEST --output "
    "NEW_PLAN [--bootstrap PATH] [--json].";
constexpr std::int64_t kHelperOutputLimit = 1 << 20;

// values is keyed by the full flag including its dashes, for example "--release".
struct Options {
  bool plan = false;
  bool json = false;
  std::map<std::string, std::string> values;  // option name -> value

  bool Has(const std::string& name) const { return values.contains(name); }
  std::string Get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

// Parses the words after the subcommand; nullopt for a usage error.
std::optional<Options> ParseOptions(bool plan, const std::vector<std::string>& args,
                                    const std::string& installation_flag) {
  Options options;
  options.plan = plan;
  bool json_seen = false;
  // Every word must be --json or one of the five value flags followed by its value. The value is
  // taken as it stands, so "--output --json" sets output to "--json". A repeated flag, a second
  // --json or an unknown word makes the whole line a usage error.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--json") {
      if (json_seen) return std::nullopt;
      json_seen = true;
      continue;
    }
    if (word != "--directory" && word != "--workspaces" && word != "--bootstrap" &&
        word != "--release" && word != "--output") {
      return std::nullopt;
    }
    if (i + 1 >= args.size() || options.Has(word)) return std::nullopt;
    options.values[word] = args[++i];
  }
  options.json = json_seen;
  // Plan mode needs the installation flag plus --workspaces, --release and --output, and rejects
  // --directory. Preflight needs --directory, rejects the plan-only flags, and accepts --release
  // as optional.
  if (plan) {
    if (installation_flag.empty() || !options.Has("--workspaces") || !options.Has("--release") ||
        !options.Has("--output") || options.Has("--directory")) {
      return std::nullopt;
    }
  } else if (!options.Has("--directory") || options.Has("--workspaces") ||
             options.Has("--bootstrap") || options.Has("--output")) {
    return std::nullopt;
  }
  return options;
}

// Absolute paths are cleaned. A relative path is joined to the working directory only when getcwd
// exists and returns an absolute path, so "rel/x" under "/home/u" becomes "/home/u/rel/x". An
// empty path gives nullopt.
std::optional<std::string> MakeAbsolute(const std::string& path, const Deps& deps) {
  if (path.empty()) return std::nullopt;
  if (config::IsAbsolutePath(path)) return config::CleanPath(path);
  if (!deps.getcwd) return std::nullopt;
  base::Result<std::string> cwd = deps.getcwd();
  if (!cwd || !config::IsAbsolutePath(*cwd)) return std::nullopt;
  return config::JoinPath({*cwd, path});
}

// The path with every link resolved, or nullopt.
std::optional<std::string> Resolved(const std::string& path) {
  // realpath writes into a caller buffer of PATH_MAX and fails for paths that do not exist, so
  // callers skip the check in that case.
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

// Matching on root plus "/" keeps "/a/bc" from counting as inside "/a/b"; the root "/" contains
// every path.
bool Inside(const std::string& root, const std::string& path) {
  if (root == "/") return true;
  return path == root || path.starts_with(root + "/");
}

// The in-process document validation passed: exit 0 and a JSON report with ok true.
bool DocumentsValid(const HelperRun& run) {
  // A zero exit alone is not enough: the output must parse as a JSON object whose "ok" member is
  // the boolean true.
  if (run.exit_code != 0) return false;
  base::Result<nlohmann::json> parsed = jsonutil::Parse(run.out);
  if (!parsed || !parsed->is_object()) return false;
  auto ok = parsed->find("ok");
  return ok != parsed->end() && ok->is_boolean() && ok->get<bool>();
}

HelperRun ValidateDocuments(const base::Context& ctx, const Deps& deps,
                            const std::string& descriptor, const std::string& workspaces,
                            const std::string& bootstrap) {
  // Without a validator a default HelperRun is returned, which the callers treat as a failed
  // validation.
  if (!deps.validate_documents) return {};
  return deps.validate_documents(
      ctx, descriptor,
      {"validate", "--workspaces", workspaces, "--bootstrap", bootstrap, "--json"});
}

// Every text field of every check is filtered through the secret values, since helper reports may
// echo credentials.
void Sanitize(Report& report, const std::vector<std::string>& secrets) {
  for (Check& c : report.checks) {
    for (std::string* text : {&c.id, &c.outcome, &c.field, &c.action}) {
      *text = output::Sanitize(*text, secrets);
    }
  }
}

// Filled in stages: the command sets the paths, PlanDocuments sets installation and secrets, and
// PlanSnapshot sets inputs, absent and snapshot. WriteSealedPlan reads all of them.
struct PlanState {
  std::string descriptor;
  std::string workspaces;
  std::string bootstrap;
  std::string output;
  std::optional<config::Installation> installation;
  plan::Inputs inputs;
  std::vector<std::string> absent;
  std::optional<plan::Snapshot> snapshot;
  std::vector<std::string> secrets;
};

// Checks the output location and the documents, and loads the prepared descriptor.
void PlanDocuments(const base::Context& ctx, const Deps& deps, PlanState& state, Report& report) {
  // The output is compared with both the resolved and the given workspace path, so a workspace
  // reached through a link is still caught. When the workspace path cannot be resolved, this check
  // is skipped.
  if (std::optional<std::string> root = Resolved(state.workspaces)) {
    if (Inside(*root, state.output) || Inside(state.workspaces, state.output)) {
      report.Add("plan-in-workspace", kError, "output",
                 "Keep the private plan and its key outside the shared workspace repository.");
    }
  }
  // An omitted --bootstrap defaults to the descriptor's directory, so a descriptor "/x/d.json"
  // gives "/x/database-bootstrap.yaml".
  if (state.bootstrap.empty()) {
    state.bootstrap =
        config::JoinPath({config::DirName(state.descriptor), "database-bootstrap.yaml"});
  }
  if (!DocumentsValid(
          ValidateDocuments(ctx, deps, state.descriptor, state.workspaces, state.bootstrap))) {
    report.Add("application-documents", kError, "documents",
               "Run installation validate and correct every reported issue before planning.");
    return;
  }
  // Loaded only after validation passed; a load failure here means the files changed between the
  // two reads.
  base::Result<config::Installation> loaded = config::LoadPrepared(state.descriptor);
  if (!loaded) {
    report.Add("application-documents", kError, "documents",
               "Prepared inputs changed; repeat validation.");
    return;
  }
  state.installation = std::move(*loaded);
  // Secret values are gathered when possible; any failure leaves the list empty and the later
  // sanitizing does nothing.
  if (base::Result<std::vector<std::string>> files = state.installation->SecretFiles()) {
    if (auto values = output::SecretValuesFromFiles(*files)) state.secrets = std::move(*values);
  }
}

void PlanSnapshot(const base::Context& ctx, const Deps& deps, const std::string& manifest_path,
                  PlanState& state, Report& report) {
  // A snapshot needs both collected inputs and a random source; without either, an input-snapshot
  // error is reported and nothing is captured.
  base::Result<plan::Inputs> inputs =
      plan::CollectInputs(state.workspaces, state.bootstrap, manifest_path, *state.installation);
  std::optional<plan::Snapshot> snapshot;
  if (inputs && deps.random != nullptr) {
    state.inputs = std::move(*inputs);
    state.absent = plan::AbsentOverrides(*state.installation);
    if (auto captured =
            plan::CaptureInputs(state.inputs.files, state.workspaces, state.absent, *deps.random)) {
      snapshot = std::move(*captured);
    }
  }
  if (!snapshot) {
    report.Add(
        "input-snapshot", kError, "documents",
        "Keep input trees bounded, readable and free from links; repeat document validation.");
    return;
  }
  state.snapshot = std::move(snapshot);
  // Validation runs again after the capture so the snapshot reflects documents that validated;
  // this time only the exit code is consulted.
  if (ValidateDocuments(ctx, deps, state.descriptor, state.workspaces, state.bootstrap).exit_code !=
      0) {
    report.Add("changed-documents", kError, "documents",
               "Documents changed during validation; correct and repeat.");
  }
}

// Runs the workspace helper's probe. An absent helper, or output that does not decode to a report
// with at least one check, becomes a single database-probes error.
void DatabaseProbes(const base::Context& ctx, const Deps& deps, const PlanState& state,
                    Report& report) {
  HelperRun run;
  if (deps.workspace_documents) {
    run = deps.workspace_documents(
        ctx, {"probe", "--directory", state.workspaces, "--bootstrap", state.bootstrap, "--json"});
  }
  base::Result<Report> probes = DecodeReport(run.out);
  if (!probes || probes->checks.empty()) {
    report.Add(
        "database-probes", kError, "database-bootstrap",
        "Restore the matching validation helper and rerun bounded external dependency checks.");
    return;
  }
  Sanitize(*probes, state.secrets);
  report.Merge(*probes);
  // A nonzero exit whose merged report still reads ok adds an error so the helper's failure is not
  // lost.
  if (run.exit_code != 0 && report.ok) {
    report.Add("database-probes", kError, "database-bootstrap",
               "A required external dependency is unavailable; correct it before planning.");
  }
}

void WriteSealedPlan(const Deps& deps, const PlanState& state, const Manifest& manifest,
                     const std::string& platform, Report& report) {
  // Dereferences the snapshot that PlanSnapshot stored; the caller reaches this only while
  // report.ok holds, which PlanSnapshot leaves true only after storing one.
  if (!state.snapshot->Unchanged()) {
    report.Add("changed-inputs", kError, "documents",
               "An input or credential changed during checks; repeat planning with stable prepared "
               "files.");
    return;
  }
  // Runtime obligations are added before the report is copied into the plan, so the sealed plan
  // carries them.
  plan::AddRuntimeObligations(report);
  plan::Plan sealed;
  base::Result<nlohmann::ordered_json> validator =
      jsonutil::ParseOrdered(version::ToJSON(version::Current()));
  if (validator) sealed.validator = std::move(*validator);
  sealed.installation = plan::InstallationJSON(*state.installation);
  sealed.release = ToJSON(manifest);
  sealed.platform = platform;
  sealed.workspace_directory = state.workspaces;
  sealed.workspace_revision = state.inputs.revision;
  sealed.inputs = state.inputs.files;
  sealed.absent_inputs = state.absent;
  // The plan holds the report as it stands here; a later plan-output error is added only to the
  // printed report.
  sealed.report = report;
  // A version JSON that fails to parse, a missing random source or a failed write each give the
  // plan-output error.
  if (!validator || deps.random == nullptr ||
      !plan::WritePlan(state.output, std::move(sealed), {&*state.snapshot}, *deps.random)) {
    report.Add("plan-output", kError, "output",
               "Choose a new filename in a private canonical directory; existing plans and key "
               "files are never overwritten.");
  }
}

}  // namespace

// Passes only allowlisted variables to Docker, as "NAME=value", in the list's order. Unset
// variables are left out, and without getenv the environment is empty. Windows and proxy names
// appear in both spellings because lookups may be case-sensitive.
std::vector<std::string> DockerEnvironment(
    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  static const char* const kPassedVariables[] = {"PATH",
                                                 "HOME",
                                                 "USERPROFILE",
                                                 "SystemRoot",
                                                 "SYSTEMROOT",
                                                 "TEMP",
                                                 "TMP",
                                                 "TMPDIR",
                                                 "DOCKER_HOST",
                                                 "DOCKER_CONTEXT",
                                                 "DOCKER_CONFIG",
                                                 "DOCKER_TLS_VERIFY",
                                                 "DOCKER_CERT_PATH",
                                                 "HTTP_PROXY",
                                                 "HTTPS_PROXY",
                                                 "NO_PROXY",
                                                 "http_proxy",
                                                 "https_proxy",
                                                 "no_proxy"};
  std::vector<std::string> environment;
  if (!getenv) return environment;
  for (const char* name : kPassedVariables) {
    if (std::optional<std::string> value = getenv(name)) {
      environment.push_back(std::string(name) + "=" + *value);
    }
  }
  return environment;
}

int installationPreflightCommand(const base::Context& ctx, const std::string& installation_flag,
                                 const std::vector<std::string>& args, std::ostream& out,
                                 const Deps& deps) {
  // The first word picks the mode and the remaining words are the options; an empty argument list
  // leaves options unset and yields a usage error.
  const bool plan_mode = !args.empty() && args[0] == "plan";
  const std::vector<std::string> rest =
      args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end());
  std::optional<Options> options;
  if (!args.empty() && (args[0] == "plan" || args[0] == "preflight")) {
    options = ParseOptions(plan_mode, rest, installation_flag);
  }
  if (!options) {
    // --json is looked for among the raw words so that a usage error is still printed as JSON when
    // asked; usage errors exit with 2.
    bool json = false;
    for (const std::string& word : args) json = json || word == "--json";
    Report usage;
    usage.Add("usage", kError, "CLI", kUsageAction);
    WritePreflight(out, usage, json);
    return 2;
  }

  Report report;
  bool paths_ok = true;
  // An option that was not given becomes an empty string without error; one that was given but
  // cannot be made absolute clears paths_ok.
  const auto absolute = [&](const std::string& name) {
    if (!options->Has(name)) return std::string();
    std::optional<std::string> path = MakeAbsolute(options->Get(name), deps);
    if (!path) paths_ok = false;
    return path.value_or(std::string());
  };
  PlanState state;
  const std::string directory_option = absolute("--directory");
  const std::string release = absolute("--release");
  state.workspaces = absolute("--workspaces");
  state.bootstrap = absolute("--bootstrap");
  state.output = absolute("--output");
  if (plan_mode) {
    // The installation flag is read only in plan mode, where it names the descriptor.
    std::optional<std::string> descriptor = MakeAbsolute(installation_flag, deps);
    if (!descriptor) paths_ok = false;
    state.descriptor = descriptor.value_or(std::string());
  }
  if (!paths_ok) report.Add("path", kError, "CLI", "Supply canonical absolute paths.");

  if (plan_mode && paths_ok) PlanDocuments(ctx, deps, state, report);
  // In plan mode the directory comes from the loaded descriptor; when loading failed it is empty,
  // but report.ok is already false, so the directory check is skipped.
  const std::string directory =
      plan_mode ? (state.installation ? state.installation->ProjectDirectory : std::string())
                : directory_option;

  if (report.ok && !safeio::ValidatePrivateDirectory(directory)) {
    report.Add("installation-directory", kError, "projectDirectory",
               "Use an existing private canonical installation directory.");
  }

  Requirements requirements;
  std::optional<Manifest> manifest;
  // Without --release the requirements keep their defaults and no image checks run.
  if (!release.empty()) {
    if (base::Result<Manifest> loaded = LoadManifest(release)) {
      manifest = std::move(*loaded);
      requirements = manifest->requirements;
    } else {
      report.Add("release-manifest", kError, "release",
                 "Use a complete supported manifest with all packaged file digests verified; "
                 "publication must precede planning.");
    }
  }

  if (plan_mode && report.ok) PlanSnapshot(ctx, deps, release, state, report);

  std::optional<HostFacts> facts;
  // Host facts are read even after earlier errors; inspect_host replaces InspectHost when set.
  if (!directory.empty()) {
    facts = deps.inspect_host ? deps.inspect_host(directory) : InspectHost(directory);
    if (facts->free_bytes_error) {
      report.Add("host-filesystem", kError, "projectDirectory",
                 "Allow filesystem capacity inspection at the canonical installation path.");
    }
  }

  std::unique_ptr<compose::Runner> runner;
  if (deps.new_runner) runner = deps.new_runner(DockerEnvironment(deps.getenv));
  // The Docker platform follows the inspected host architecture, falling back to this build's, so
  // arm64 gives "linux/arm64".
  const std::string platform = "linux/" + (facts ? facts->arch : version::Current().Arch);

  // A missing runner or missing host facts is reported as one docker-daemon error instead of
  // running CheckHost.
  if (report.ok) {
    if (runner && facts) {
      report.Merge(CheckHost(ctx, *runner, requirements.cpus, requirements.memory_bytes,
                             requirements.disk_bytes, *facts));
    } else {
      report.Add("docker-daemon", kError, "host",
                 "Start a reachable Linux Docker daemon for this user.");
    }
  }
  if (report.ok && manifest && runner) report.Merge(CheckImages(ctx, *runner, platform, *manifest));

  // Compose and external checks are both merged once this block is entered; database probes and
  // plan writing each run only while the report is still ok.
  if (plan_mode && report.ok && manifest && runner && state.installation) {
    report.Merge(CheckCompose(ctx, *runner, release, platform, *state.installation, *manifest));
    report.Merge(CheckExternal(ctx, *state.installation, deps.external));
    if (report.ok) DatabaseProbes(ctx, deps, state, report);
    if (report.ok) WriteSealedPlan(deps, state, *manifest, platform, report);
  }

  // Preflight always adds this warning; warnings do not clear report.ok, so it leaves the exit
  // code unchanged.
  if (!plan_mode) {
    report.Add("prepared-inputs", kWarning, "documents",
               "Host preflight alone is not an executable plan; complete application validation "
               "and release selection at step 5.");
  }
  WritePreflight(out, report, options->json);
  // Exit 0 when no error was recorded, 1 otherwise; usage errors returned 2 earlier.
  return report.ok ? 0 : 1;
}

// Runs the workspace documents helper with its timeout in milliseconds. A helper that never
// started or was killed by a signal reports exit -1, so it can never pass as 0.
HelperRun RunWorkspaceDocuments(const base::Context& ctx, const std::vector<std::string>& args) {
  documents::HelperRun ran = documents::RunWorkspaceDocuments(
      ctx, documents::WorkspaceDocumentsPath(), args,
      std::chrono::duration_cast<std::chrono::milliseconds>(kWorkspaceDocumentsTimeout));
  HelperRun run;
  run.out = std::move(ran.out);
  run.exit_code = ran.started && !ran.signaled ? ran.exit_code : -1;
  return run;
}

// inspect_host is left unset here, so the command falls back to InspectHost on the real file
// system.
Deps DefaultDeps(const command::BootstrapInvocation& invocation) {
  Deps deps;
  deps.getenv = invocation.host.getenv;
  deps.getcwd = invocation.host.getcwd;
  deps.new_runner = [](std::vector<std::string> environment) -> std::unique_ptr<compose::Runner> {
    return compose::NewRunnerWithEnvironment(std::move(environment));
  };
  deps.workspace_documents = RunWorkspaceDocuments;
  deps.random = invocation.host.random;
  deps.external.check_git = [](const base::Context& ctx,
                               const config::Installation& installation) -> base::Status {
    // The installation's environment values are read on each git check, and a failure to read them
    // becomes the check's status.
    base::Result<config::EnvironmentValues> values = installation.environmentValues();
    if (!values) return base::Fail(values.error());
    const config::WorkspaceRepository& repository = installation.WorkspaceRepository;
    return netcheck::CheckGit(ctx, repository.Remote, repository.Branch, repository.Access,
                              *values);
  };
  deps.external.probe_origin = [](const base::Context& ctx, const std::string& url) {
    return netcheck::ProbeOrigin(ctx, url);
  };
  // getcwd and random are copied into the closure; the documents command runs in this process with
  // its output captured into the HelperRun.
  deps.validate_documents = [getcwd = invocation.host.getcwd, random = invocation.host.random](
                                const base::Context& ctx, const std::string& descriptor,
                                const std::vector<std::string>& args) {
    documents::Environment env;
    if (getcwd) {
      if (base::Result<std::string> cwd = getcwd()) env.cwd = *cwd;
    }
    env.helper_path = documents::WorkspaceDocumentsPath();
    env.random = random;
    std::ostringstream out;
    HelperRun run;
    run.exit_code = documents::InstallationDocumentsCommand(ctx, descriptor, args, out, env);
    run.out = out.str();
    return run;
  };
  return deps;
}

// Prepends the subcommand word so installationPreflightCommand selects preflight mode from
// args[0].
int PreflightCommand(const command::BootstrapInvocation& invocation,
                     const std::vector<std::string>& args) {
  std::vector<std::string> words = {"preflight"};
  words.insert(words.end(), args.begin(), args.end());
  return installationPreflightCommand(invocation.ctx, invocation.installation_flag, words,
                                      invocation.streams.out, DefaultDeps(invocation));
}

// Same as PreflightCommand with "plan" as the first word, which selects plan mode.
int PlanCommand(const command::BootstrapInvocation& invocation,
                const std::vector<std::string>& args) {
  std::vector<std::string> words = {"plan"};
  words.insert(words.end(), args.begin(), args.end());
  return installationPreflightCommand(invocation.ctx, invocation.installation_flag, words,
                                      invocation.streams.out, DefaultDeps(invocation));
}

}  // namespace krv::preflight
