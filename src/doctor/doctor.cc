/*
 * Runs an installation's diagnostic checks in a fixed order and renders the resulting report.
 * RunWithProbe reads the declared secrets first and builds one Sanitizer, which Builder applies to
 * every check detail. Host-side checks come next, then five Docker reads run side by side and are
 * judged in order, then container-local checks run side by side only when core and the required
 * services are healthy. Each outcome decides whether later checks run, fail or are recorded as
 * skipped with a reason. DecodeRendered, Covers and ValidateRendered judge the rendered Compose
 * JSON, and EncodeJSON and Human turn the finished Report into output.
 */
#include "doctor/doctor.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "compose/installation_runner.h"
#include "jsonutil/json.h"
#include "operatorcmd/operatorcmd.h"
#include "output/sanitize.h"
#include "service/service.h"

namespace krv::doctor {

const char* const kWorkspaceRegistryScript =
    "const fs=require(\"fs\");const hex=/^[0-9a-f]{40}$/;"
    "const root=\"/data/workspace-registry\";"
    "const s=JSON.parse(fs.readFileSync(root+\"/state/active.json\",\"utf8\"));"
    "if(!s||typeof s!==\"object\"||Array.isArray(s)||typeof s.head!==\"string\"||!hex.test(s.head)"
    "||!Array.isArray(s.revisions))process.exit(1);"
    "for(const r of s.revisions){if(!r||typeof r!==\"object\"||Array.isArray(r)"
    "||typeof r.id!==\"string\"||r.id===\"\"||typeof r.commit!==\"string\"||!hex.test(r.commit)"
    "||typeof r.blob!==\"string\"||!hex.test(r.blob))process.exit(1);}"
    "for(const r of s.revisions){fs.accessSync(root+\"/snapshots/\"+r.commit+\"/\"+r.id+\".yaml\","
    "fs.constants.R_OK);}";

namespace {

using nlohmann::json;

// Top-level volume names; when every one is declared, the mount coverage below is not checked at
// all.
constexpr std::array<std::string_view, 8> kRequiredVolumes = {
    "settings",   "pi-state",      "workspace-registry", "workspace-secrets",
    "sessions",   "qdrant-data",   "embedding-models",   "auth-state"};

struct PersistentMount {
  std::string_view Service;
  std::string_view Target;
  std::string_view Name;
};

// Targets each service must cover with a writable bind or volume mount; the order fixes which gap
// is reported first, settings before pi-state.
constexpr std::array<PersistentMount, 8> kPersistentMounts = {{
    {"core", "/data/settings", "settings"},
    {"core", "/home/korv/.pi", "pi-state"},
    {"core", "/data/workspace-registry", "workspace-registry"},
    {"core", "/data/workspace-secrets", "workspace-secrets"},
    {"core", "/data/sessions", "sessions"},
    {"qdrant", "/qdrant/storage", "qdrant-data"},
    {"embedding", "/root/.ollama", "embedding-models"},
    {"core", "/data/auth", "auth-state"},
}};

// Probe dispatches on Name, and the probe results are matched back to this array by index.
const HTTPProbeTarget kHTTPTargets[] = {
    {"core", "core", "http://127.0.0.1:8787/health"},
    {"frontend", "frontend", "http://127.0.0.1:8080/"},
};

std::string_view Trim(std::string_view s) {
  // The cast keeps isspace away from negative char values, which it does not accept.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The rendered persistence view of "config --format json".
struct Mount {
  std::string Type;
  std::string Target;
  bool ReadOnly = false;
};

struct Rendered {
  // Only the keys matter; every stored value is true.
  std::map<std::string, bool> Volumes;  // names
  std::map<std::string, std::vector<Mount>> Services;
};

// An absent or null key succeeds and leaves out unchanged; only a present non-string value fails.
bool DecodeString(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Null "volumes" or "services" sections count as absent. Any other shape error, such as a mount
// given in the short string syntax "./data:/data", fails the whole decode with kInvalid.
base::Result<Rendered> DecodeRendered(std::string_view text) {
  const char* const kInvalid = "Compose returned invalid rendered configuration";
  auto doc = jsonutil::Parse(text);
  if (!doc || !doc->is_object()) return base::Fail(kInvalid);
  Rendered rendered;
  if (auto volumes = doc->find("volumes"); volumes != doc->end() && !volumes->is_null()) {
    if (!volumes->is_object()) return base::Fail(kInvalid);
    for (const auto& [name, value] : volumes->items()) rendered.Volumes[name] = true;
  }
  if (auto services = doc->find("services"); services != doc->end() && !services->is_null()) {
    if (!services->is_object()) return base::Fail(kInvalid);
    for (const auto& [name, service] : services->items()) {
      // The entry is created before the null check, so a null service or one without volumes still
      // appears, with no mounts.
      std::vector<Mount>& mounts = rendered.Services[name];
      if (service.is_null()) continue;
      if (!service.is_object()) return base::Fail(kInvalid);
      auto volumes = service.find("volumes");
      if (volumes == service.end() || volumes->is_null()) continue;
      if (!volumes->is_array()) return base::Fail(kInvalid);
      for (const json& item : *volumes) {
        Mount mount;
        // A null item becomes a Mount with an empty Type, which Covers then ignores.
        if (item.is_null()) {
          mounts.push_back(mount);
          continue;
        }
        if (!item.is_object() || !DecodeString(item, "type", mount.Type) ||
            !DecodeString(item, "target", mount.Target)) {
          return base::Fail(kInvalid);
        }
        if (auto ro = item.find("read_only"); ro != item.end() && !ro->is_null()) {
          if (!ro->is_boolean()) return base::Fail(kInvalid);
          mount.ReadOnly = ro->get<bool>();
        }
        mounts.push_back(mount);
      }
    }
  }
  return rendered;
}

// Whether the service has a writable bind or volume mount at target or above it.
bool Covers(const Rendered& rendered, std::string_view service, std::string_view target) {
  // A service that is not in the rendered output covers nothing.
  auto found = rendered.Services.find(std::string(service));
  if (found == rendered.Services.end()) return false;
  for (const Mount& mount : found->second) {
    // Read-only mounts and any type other than bind or volume, such as tmpfs, never cover a
    // target.
    if (mount.ReadOnly || (mount.Type != "bind" && mount.Type != "volume")) continue;
    // Example: "/data/" normalizes and loses its trailing slash to become "/data", which covers
    // "/data/settings"; "/dat" and "/data/settingsx" do not, because the match must be exact or
    // end at a '/'. A relative target is skipped.
    const std::string cleaned = std::filesystem::path(mount.Target).lexically_normal().string();
    std::string_view path = cleaned;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path[0] != '/') continue;
    if (path == "/" || path == target ||
        (target.size() > path.size() && target.substr(0, path.size()) == path &&
         target[path.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// Passes as soon as every required top-level volume is declared. Otherwise, with no services, the
// first missing volume is named; with services, every persistent mount must be covered and the
// first uncovered one in table order is named.
base::Status ValidateRendered(const Rendered& rendered) {
  const auto missing = std::find_if(kRequiredVolumes.begin(), kRequiredVolumes.end(),
                                    [&](std::string_view name) {
                                      return rendered.Volumes.count(std::string(name)) == 0;
                                    });
  if (missing == kRequiredVolumes.end()) return {};
  if (rendered.Services.empty()) {
    return base::Fail(
        base::Sprintf("rendered Compose configuration is missing required volume %s", *missing));
  }
  for (const PersistentMount& mount : kPersistentMounts) {
    if (!Covers(rendered, mount.Service, mount.Target)) {
      return base::Fail(
          base::Sprintf("rendered Compose configuration is missing persistent mount %s", mount.Name));
    }
  }
  return {};
}

// The detail of a failed command: its exit code and standard error.
std::string CommandDetail(std::string_view name, const compose::Outcome& outcome,
                          const output::Sanitizer& sanitizer) {
  std::string text;
  // A nonzero exit code takes precedence; an error with exit 0 omits the code; neither is the case
  // where callers got empty output, giving for example "Docker Compose returned no output".
  if (outcome.result.ExitCode != 0) {
    text = base::Sprintf("%s failed (exit %d): %s", name, outcome.result.ExitCode,
                         outcome.result.Stderr);
  } else if (outcome.error) {
    text = base::Sprintf("%s failed: %s", name, outcome.result.Stderr);
  } else {
    text = std::string(name) + " returned no output";
  }
  return sanitizer.Sanitize(text);
}

// The report under construction; every detail is redacted as it is added.
class Builder {
 public:
  explicit Builder(const output::Sanitizer& sanitizer) : sanitizer_(sanitizer) {}
  // Detail goes through SanitizeDetail here, so a stored detail is redacted whichever caller
  // produced it.
  void Add(std::string name, const char* status, std::string_view detail) {
    checks_.push_back({std::move(name), status, sanitizer_.SanitizeDetail(detail)});
  }
  // The checks after "compose" when Compose cannot run (reason names why).
  void SkipWithoutCompose(const char* reason) {
    // Checks that wait on core or frontend give that as their reason; the rest repeat the caller's
    // reason.
    Add("configuration", kSkipped, reason);
    Add("authentication", kSkipped, "core is unavailable");
    Add("services", kSkipped, reason);
    Add("core-http", kSkipped, "core is unavailable");
    Add("frontend-http", kSkipped, "frontend is unavailable");
    for (const char* name : {"workspace-registry", "workflow", "pi"}) {
      Add(name, kSkipped, "core is unavailable");
    }
  }
  Report Finish() {
    Report report;
    // OK needs at least one check and every check passed, so a single skipped check makes it
    // false. Checks are moved out, so Finish is meant to be called once.
    report.OK = !checks_.empty() && std::all_of(checks_.begin(), checks_.end(), [](const Check& c) {
      return c.Status == std::string_view(kPassed);
    });
    report.Checks = std::move(checks_);
    return report;
  }

 private:
  const output::Sanitizer& sanitizer_;
  std::vector<Check> checks_;
};

// The files check: the environment file and every declared secret file exist,
// are regular files (links followed) and carry no group or other permission.
std::pair<bool, std::string> CheckFiles(const config::Installation& installation,
                                        const std::vector<std::string>& secret_files) {
  // The environment file is checked first, so its failure is reported before any secret file's.
  std::vector<std::string> files = {installation.EnvFile};
  files.insert(files.end(), secret_files.begin(), secret_files.end());
  for (const std::string& file : files) {
    // Details name only the file's base name, never its directory.
    const std::string base = std::filesystem::path(file).filename().string();
    struct stat st {};
    // stat follows links; a missing file, a directory or any other non-regular file fails the
    // check.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return {false, "required host file is unavailable: " + base};
    }
    // Example: mode 0640 & 0077 = 0040, which is unsafe; 0600 gives 0 and passes.
    if ((st.st_mode & 0077) != 0) return {false, "required host file has unsafe permissions: " + base};
  }
  return {true, "declared host files have safe permissions"};
}

std::future<compose::Outcome> Launch(const base::Context& ctx, compose::Runner& runner,
                                     std::vector<std::string> args) {
  // The task runs on its own thread and holds ctx and runner by reference, so the caller must get
  // the future before either goes away; args is moved into the task.
  return std::async(std::launch::async, [&ctx, &runner, args = std::move(args)] {
    return runner.Run(ctx, args, std::nullopt);
  });
}

}  // namespace

base::Status ComposeHTTPProbe::Probe(const base::Context& ctx, const HTTPProbeTarget& target) {
  std::vector<std::string> words;
  // An unknown target name fails without calling the runner.
  if (target.Name == "core") {
    words = {"exec", "-T", target.Service, "curl", "-fsS", "--max-time", "5", target.URL};
  } else if (target.Name == "frontend") {
    words = {"exec", "-T", target.Service, "wget", "-q", "-T", "5", "-O", "/dev/null", target.URL};
  } else {
    return base::Fail("unknown HTTP probe target");
  }
  // The derived deadline bounds the docker exec itself, in addition to the tool's own 5-second
  // limit.
  const base::Context bounded = ctx.WithTimeout(std::chrono::seconds(5));
  compose::Outcome outcome = runner_.Run(bounded, installation_.ComposeArgs(words), std::nullopt);
  bounded.Cancel();
  // Only the error matters; the probe's output is discarded.
  if (!outcome.error) return {};
  // Redaction happens where the detail is added to the report.
  const output::Sanitizer none({});
  return base::Fail(CommandDetail(target.Name + " HTTP probe", outcome, none));
}

base::Status ValidateVolumes(std::string_view rendered) {
  // A decode failure is returned with its own message rather than as a missing-volume error.
  auto decoded = DecodeRendered(rendered);
  if (!decoded) return base::Fail(decoded.error());
  return ValidateRendered(*decoded);
}

base::Result<Report> RunWithProbe(const base::Context& ctx, compose::Runner* runner,
                                  HTTPProbe* probe, const config::Installation& installation,
                                  const Deps& deps) {
  // The runner is checked before the probe, so with both missing only the runner error is
  // returned.
  if (runner == nullptr) return base::Fail("doctor requires a Docker command runner");
  if (probe == nullptr) return base::Fail("doctor requires an HTTP probe");

  std::optional<std::vector<std::string>> secrets;
  std::vector<std::string> secret_files;
  // secrets stays empty unless the descriptor's secret files are known, SecretValues is set and it
  // succeeds; in every other case the files check fails and every Docker check is skipped.
  if (auto files = installation.SecretFiles(); files && deps.SecretValues) {
    secret_files = *files;
    if (auto values = deps.SecretValues(installation)) secrets = *values;
  }
  // Without secrets the sanitizer holds no values, but the report is cut short below before any
  // Docker output reaches it.
  const output::Sanitizer sanitizer(secrets ? *secrets : std::vector<std::string>{});
  Builder report(sanitizer);

  // 1-2: the descriptor and the generated projections.
  if (!installation.Path.empty() && !installation.ProjectDirectory.empty() &&
      !installation.EnvFile.empty()) {
    report.Add("descriptor", kPassed, "installation descriptor is loaded");
  } else {
    report.Add("descriptor", kFailed, "installation descriptor is incomplete");
  }
  // An unset dependency counts as an error and so fails this check rather than passing it.
  auto differences = deps.ModelProjectionDifferences
                         ? deps.ModelProjectionDifferences(installation)
                         : base::Result<std::vector<std::string>>(
                               std::unexpected(base::Error("model projection check unavailable")));
  if (!differences) {
    report.Add("model-projection", kFailed, "model runtime projections could not be recomputed");
  } else if (!differences->empty()) {
    std::string joined;
    // Example: differences {"a", "b"} give "a, b".
    for (const std::string& file : *differences) joined += (joined.empty() ? "" : ", ") + file;
    report.Add("model-projection", kFailed, "generated model runtime projections differ: " + joined);
  } else {
    report.Add("model-projection", kPassed, "generated model runtime projections match modelCatalog");
  }

  // 3-5: host files, the runtime projection, and the secret corpus itself.
  if (!secrets) {
    report.Add("files", kFailed, "declared secret files could not be read");
  } else {
    auto [ok, detail] = CheckFiles(installation, secret_files);
    report.Add("files", ok ? kPassed : kFailed, detail);
  }
  // The check appears only when the descriptor declares a runtime projection; its failure ends the
  // report at once, so no Docker check appears.
  if (installation.HasRuntimeAuthProjection()) {
    if (!deps.RuntimeAuthProjectionReady || !deps.RuntimeAuthProjectionReady(installation)) {
      report.Add("auth-projection", kFailed, "runtime authentication projection is unavailable");
      return report.Finish();
    }
    report.Add("auth-projection", kPassed,
               "runtime authentication projection is ready and equal to canonical authentication");
  }
  if (!secrets) {
    for (const char* name : {"docker", "compose", "configuration", "authentication", "services",
                             "core-http", "frontend-http", "workspace-registry", "workflow", "pi"}) {
      report.Add(name, kSkipped, "declared secret files are unavailable");
    }
    return report.Finish();
  }

  // 6-9 are independent reads: run them side by side, judge them in order.
  auto docker_version = Launch(ctx, *runner, {"version", "--format", "{{.Client.Version}}"});
  auto compose_version = Launch(ctx, *runner, {"compose", "version", "--short"});
  auto config_quiet = Launch(ctx, *runner, installation.ComposeArgs({"config", "--quiet"}));
  auto config_json = Launch(ctx, *runner, installation.ComposeArgs({"config", "--format", "json"}));
  auto ps = Launch(ctx, *runner, installation.ComposeArgs({"ps", "--all", "--format", "json"}));
  const compose::Outcome docker = docker_version.get();
  const compose::Outcome compose_v = compose_version.get();
  const compose::Outcome quiet = config_quiet.get();
  const compose::Outcome rendered_json = config_json.get();
  const compose::Outcome listed = ps.get();

  // Empty or whitespace-only output also fails, which CommandDetail reports as "returned no
  // output".
  if (docker.error || Trim(docker.result.Stdout).empty()) {
    report.Add("docker", kFailed, CommandDetail("Docker Engine", docker, sanitizer));
    report.Add("compose", kSkipped, "Docker Engine is unavailable");
    report.SkipWithoutCompose("Docker Engine is unavailable");
    return report.Finish();
  }
  // The passing detail is the trimmed version string, such as "27.0.1".
  report.Add("docker", kPassed, Trim(docker.result.Stdout));
  if (compose_v.error || Trim(compose_v.result.Stdout).empty()) {
    report.Add("compose", kFailed, CommandDetail("Docker Compose", compose_v, sanitizer));
    report.SkipWithoutCompose("Docker Compose is unavailable");
    return report.Finish();
  }
  report.Add("compose", kPassed, Trim(compose_v.result.Stdout));

  bool configuration_ok = false;
  std::optional<Rendered> rendered;
  // The plain config check is judged before the rendered JSON; rendered is kept only when decoding
  // and validation both succeed.
  if (quiet.error) {
    report.Add("configuration", kFailed, CommandDetail("Compose configuration", quiet, sanitizer));
  } else if (rendered_json.error) {
    report.Add("configuration", kFailed, CommandDetail("Compose rendering", rendered_json, sanitizer));
  } else if (auto decoded = DecodeRendered(rendered_json.result.Stdout); !decoded) {
    report.Add("configuration", kFailed, decoded.error().Message());
  } else if (auto valid = ValidateRendered(*decoded); !valid) {
    report.Add("configuration", kFailed, valid.error().Message());
  } else {
    configuration_ok = true;
    rendered = std::move(*decoded);
    report.Add("configuration", kPassed, "Compose configuration and required volumes are valid");
  }

  // The check starts as failed and passes only when service::Healthy accepts the listing.
  Check services{"services", kFailed, ""};
  bool core_running = false;
  bool core_healthy = false;
  if (listed.error) {
    services.Detail = CommandDetail("Compose service status", listed, sanitizer);
  } else {
    if (auto healthy = service::Healthy(listed.result.Stdout); healthy) {
      services.Status = kPassed;
      services.Detail = "required services are running and reachable through Docker health checks";
    } else {
      services.Detail = healthy.error().Message();
    }
    // A listing these helpers cannot read counts as core not running and not healthy.
    core_running = service::CoreRunning(listed.result.Stdout).value_or(false);
    core_healthy = service::CoreHealthy(listed.result.Stdout).value_or(false);
  }
  const bool services_ok = services.Status == kPassed;

  // The container checks are independent reads too.
  compose::InstallationRunner compose_runner(installation, *runner);
  // Authentication needs a valid configuration and a running, healthy core; the container checks
  // need only core healthy and the services check passing, so they still run when the
  // configuration is invalid.
  const bool run_auth = configuration_ok && core_running && core_healthy;
  const bool run_container_checks = core_healthy && services_ok;
  // The registry counts as configured by either a top-level volume or a core mount covering its
  // directory.
  const bool registry_configured =
      rendered && (rendered->Volumes.count("workspace-registry") == 1 ||
                   Covers(*rendered, "core", "/data/workspace-registry"));
  std::future<base::Result<AuthDiagnosticsSummary>> auth;
  if (run_auth) {
    // Captured by reference; auth.get() runs below before any return, while the captured locals
    // still exist.
    auth = std::async(std::launch::async, [&]() -> base::Result<AuthDiagnosticsSummary> {
      if (!deps.AuthDiagnostics) return base::Fail("authentication diagnostics unavailable");
      return deps.AuthDiagnostics(ctx, *runner, installation);
    });
  }
  std::vector<std::future<base::Status>> probes;
  std::future<compose::Outcome> registry;
  std::future<compose::Outcome> workflow;
  std::future<base::Status> pi;
  if (run_container_checks) {
    for (const HTTPProbeTarget& target : kHTTPTargets) {
      // probe and target are copied into each task, and tasks are pushed in kHTTPTargets order.
      probes.push_back(std::async(std::launch::async, [&ctx, probe, target] {
        return probe->Probe(ctx, target);
      }));
    }
    // Launched under exactly the condition that later reaches registry.get(), so no empty future
    // is waited on.
    if (configuration_ok && registry_configured) {
      registry = Launch(ctx, *runner,
                        installation.ComposeArgs(
                            {"exec", "-T", "core", "node", "-e", kWorkspaceRegistryScript}));
    }
    // The workflow doctor runs through compose_runner, not the plain Docker runner.
    workflow = Launch(ctx, compose_runner,
                      operatorcmd::Args(operatorcmd::Request("workflow-doctor", std::nullopt,
                                                             operatorcmd::kRelativeScript)));
    // The Pi doctor runs first; the admissions check is reached only when it passes.
    pi = std::async(std::launch::async, [&]() -> base::Status {
      if (!deps.PiDoctor) return base::Fail("Pi doctor is unavailable");
      if (auto st = deps.PiDoctor(ctx, compose_runner); !st) return st;
      if (!deps.AdmissionsOpenWhenIdle) return {};
      return deps.AdmissionsOpenWhenIdle(ctx, compose_runner, installation.ControlDirectory());
    });
  }

  if (run_auth) {
    auto diagnostics = auth.get();
    // Any message that the sanitizer would change holds a secret value and fails the check; the
    // messages themselves never enter the report.
    bool clean = diagnostics && diagnostics->Ready;
    if (clean) {
      for (const std::string& message : diagnostics->Messages) {
        if (sanitizer.Sanitize(message) != message) clean = false;
      }
    }
    report.Add("authentication", clean ? kPassed : kFailed,
               clean ? "container-local authentication diagnostics passed"
                     : "container-local authentication diagnostics failed");
  } else if (configuration_ok && core_running) {
    report.Add("authentication", kFailed, "core is running but unhealthy");
  } else {
    report.Add("authentication", kSkipped, "core is unavailable");
  }
  // Services is added after authentication so the report order stays fixed, although it was judged
  // earlier.
  report.Add(services.Name, services_ok ? kPassed : kFailed, services.Detail);

  // Only auth could be pending here, and it was already got, so returning leaves no running task
  // behind.
  if (!run_container_checks) {
    const char* reason = core_running ? "required services are not healthy" : "core is not running";
    for (const char* name : {"core-http", "frontend-http", "workspace-registry", "workflow", "pi"}) {
      report.Add(name, kSkipped, reason);
    }
    return report.Finish();
  }
  for (std::size_t i = 0; i < probes.size(); ++i) {
    // probes[i] belongs to kHTTPTargets[i] because the probes were pushed in that order; this
    // gives "core-http" and "frontend-http".
    const std::string name = kHTTPTargets[i].Name + "-http";
    if (auto probed = probes[i].get(); probed) {
      report.Add(name, kPassed, kHTTPTargets[i].Name + " answered a bounded HTTP probe");
    } else {
      report.Add(name, kFailed, probed.error().Message());
    }
  }
  // These conditions mirror the launch condition, so registry.get() is reached only for a launched
  // registry check.
  if (!configuration_ok) {
    report.Add("workspace-registry", kFailed,
               "workspace-registry cannot be checked because Compose configuration is invalid");
  } else if (!registry_configured) {
    report.Add("workspace-registry", kFailed, "workspace-registry volume is not configured");
  } else if (const compose::Outcome checked = registry.get(); checked.error) {
    report.Add("workspace-registry", kFailed,
               CommandDetail("container-local workspace registry", checked, sanitizer));
  } else {
    report.Add("workspace-registry", kPassed,
               "container-local active registry state and snapshots are valid");
  }
  if (const compose::Outcome doctored = workflow.get(); doctored.error) {
    report.Add("workflow", kFailed,
               CommandDetail("container-local workflow doctor", doctored, sanitizer));
  } else if (auto reply = operatorcmd::ParseReadyReply(doctored.result.Stdout);
             !reply || !reply->Ready || !reply->Workspaces || *reply->Workspaces < 1) {
    report.Add("workflow", kFailed,
               "container-local workflow doctor returned an invalid or failing report");
  } else {
    report.Add("workflow", kPassed, "container-local workflow doctor passed");
  }
  if (auto doctored = pi.get(); !doctored) {
    report.Add("pi", kFailed, doctored.error().Message());
  } else {
    report.Add("pi", kPassed, "Pi doctor passed");
  }
  return report.Finish();
}

bool AwaitingFirstWorkspace(std::string_view state, std::int64_t workspaces) {
  // Both must match exactly; "uninitialized" with 2 workspaces or "active" with 0 is not awaiting.
  return state == "uninitialized" && workspaces == 0;
}

std::vector<Check> CountedFailures(const Report& report, bool awaiting_first_workspace) {
  std::vector<Check> counted;
  if (report.Checks.empty()) {
    counted.push_back(Check{"report", kFailed, "doctor report holds no checks"});
    return counted;
  }
  for (const Check& check : report.Checks) {
    if (check.Status == kPassed) continue;
    // Only failed registry and workflow checks are forgiven; skipped ones still count.
    if (awaiting_first_workspace && check.Status == kFailed &&
        (check.Name == "workspace-registry" || check.Name == "workflow")) {
      continue;
    }
    counted.push_back(check);
  }
  return counted;
}

base::Result<Report> Run(const base::Context& ctx, compose::Runner& runner,
                         const config::Installation& installation) {
  ComposeHTTPProbe probe(installation, runner);
  return RunWithProbe(ctx, &runner, &probe, installation, DefaultDeps());
}

// ordered_json keeps the keys in name, status, detail order.
std::string EncodeJSON(const Report& report) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const Check& check : report.Checks) {
    nlohmann::ordered_json item;
    item["name"] = check.Name;
    item["status"] = check.Status;
    item["detail"] = check.Detail;
    checks.push_back(std::move(item));
  }
  nlohmann::ordered_json doc;
  doc["ok"] = report.OK;
  doc["checks"] = std::move(checks);
  // dump(-1) writes one line with no indentation; the replace handler substitutes invalid UTF-8
  // bytes instead of throwing.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Human(const Report& report) {
  std::string text;
  for (const Check& check : report.Checks) {
    text += check.Name + ": " + check.Status;
    // An empty detail drops the " - " separator.
    if (!check.Detail.empty()) text += " - " + check.Detail;
    text += "\n";
  }
  return text;
}

}  // namespace krv::doctor
