#include "pi/command.h"

#include <memory>

#include "base/format.h"
#include "compose/installation_runner.h"
#include "lifecycle/lock.h"
#include "modelprojection/projection.h"
#include "output/sanitize.h"
#include "pi/errors.h"
#include "pi/probes.h"
#include "pi/registry.h"

namespace krv::pi {
namespace {

using Args = std::vector<std::string>;

int Usage(std::ostream& err, const std::string& message) { return command::UsageError(err, message); }

void Print(std::ostream& out, const std::string& line) {
  out << line;
  out.flush();
}

bool IsMutation(const Args& args) {
  const std::string& sub = args[0];
  return sub == "update" || sub == "restart" || sub == "rollback" ||
         (sub == "maintenance" && args.size() > 1 && args[1] == "recover");
}

// The model runtime projection must be current before Pi changes.
std::optional<int> CheckCatalog(const command::Invocation& inv) {
  auto differences = modelprojection::Check(inv.installation);
  if (!differences) {
    command::Diagnostic(inv.streams.err,
                        "installation model catalog could not be verified: " +
                            differences.error().Message(),
                        inv.secrets);
    return 2;
  }
  if (!differences->empty()) {
    return Usage(inv.streams.err,
                 "installation model catalog changed; run krv start to apply the complete runtime "
                 "projection");
  }
  return std::nullopt;
}

// The progress line of a Pi lifecycle phase, for a person at a terminal.
std::string PhaseLine(std::string_view p) {
  if (p == phase::kPreflight) return "pi: checking preconditions";
  if (p == phase::kBuilding) return "pi: preparing the new core image (build or pull)";
  if (p == phase::kRecreated) return "pi: core recreated; verifying version, configuration and data";
  if (p == phase::kPromoting) return "pi: making the new image the installation's selected image";
  if (p == phase::kVerified) return "pi: verified";
  if (p == phase::kRolledBack) return "pi: rolled back to the recorded image";
  if (p == phase::kNoop) return "pi: the requested version already runs";
  if (p == phase::kFailed) return "pi: failed; see the messages below";
  return "pi: " + std::string(p);
}

int Dispatch(const command::Invocation& inv, compose::Runner& runner, const Args& args) {
  const std::string& sub = args[0];
  const Args rest(args.begin() + 1, args.end());
  const auto& ctx = inv.ctx;
  std::ostream& out = inv.streams.out;
  std::ostream& err = inv.streams.err;
  const std::string update_path = inv.installation.UpdateStatePath();
  const std::string restart_path = inv.installation.RestartStatePath();
  Deps deps = ProductionDeps(*inv.host.clock, *inv.host.random);
  if (command::Progress tell = command::ProgressOn(inv.host, err)) {
    deps.phase_reached = [tell, last = std::string()](std::string_view phase) mutable {
      if (phase == last) return;
      last = phase;
      tell(PhaseLine(phase));
    };
  }
  auto fail = [&](const base::Error& e) { return Failure(err, e, inv.secrets); };
  const output::Sanitizer sanitizer(inv.secrets);

  if (sub == "logs") {
    if (!rest.empty()) return Usage(err, "pi logs does not support --follow; use bounded snapshots");
    compose::Outcome outcome = runner.Run(ctx, {"compose", "logs", "--tail", "200", "core"}, std::nullopt);
    return command::WriteResult(outcome.result.Stdout, outcome.result.Stderr, outcome.result.ExitCode,
                                outcome.error, out, inv.secrets, err);
  }
  if (sub == "test" || sub == "check") {
    if (!rest.empty()) return Usage(err, "pi test does not accept arguments");
    if (auto tested = Test(ctx, runner); !tested) return fail(tested.error());
    Print(out, "Pi/core smoke checks passed.\n");
    return 0;
  }
  if (sub == "doctor") {
    if (!rest.empty()) return Usage(err, "pi doctor does not accept arguments");
    if (auto doctor = Doctor(ctx, runner); !doctor) return fail(doctor.error());
    Print(out, "Pi preflight checks passed.\n");
    return 0;
  }
  if (sub == "status") {
    if (!rest.empty()) return Usage(err, "pi status does not accept arguments");
    auto version = Status(ctx, runner);
    if (!version) return fail(version.error());
    Print(out, base::Sprintf("Pi version: %s\n", sanitizer.Sanitize(*version)));
    return 0;
  }
  if (sub == "update") {
    auto request = ParseUpdateArgs(rest, update_path, restart_path);
    if (!request) return Usage(err, request.error().Message());
    std::string package_name;
    std::unique_ptr<RegistryClient> client;
    if (request->Version.empty()) {
      auto name = ReadRuntimePackageName(inv.installation.ProjectDirectory);
      if (!name) {
        command::Diagnostic(err, "pi update latest-version lookup is unavailable: " + name.error().Message(),
                            inv.secrets);
        return 2;
      }
      package_name = *name;
      client = NewNPMRegistryClient();
    }
    Outcome outcome = UpdateWithResolvedVersion(ctx, runner, package_name, client.get(), *request, deps);
    if (!outcome.ok()) return fail(*outcome.error);
    if (outcome.result.Phase == phase::kNoop) {
      Print(out, base::Sprintf("Pi already runs requested version %s; no container was recreated.\n",
                               sanitizer.Sanitize(outcome.result.Version)));
    } else {
      Print(out, base::Sprintf("Pi update verified. Recovery metadata: %s\n", outcome.result.StatePath));
    }
    return 0;
  }
  if (sub == "restart") {
    auto request = ParseRestartArgs(rest, restart_path, update_path);
    if (!request) return Usage(err, request.error().Message());
    Outcome outcome = Restart(ctx, runner, request->RestartStatePath, request->UpdateStatePath,
                              request->Confirmed, request->Drain, deps);
    if (!outcome.ok()) return fail(*outcome.error);
    Print(out, base::Sprintf(
                   "Pi core restarted with the existing image; version %s readiness and smoke checks "
                   "passed.\n",
                   sanitizer.Sanitize(outcome.result.Version)));
    return 0;
  }
  if (sub == "rollback") {
    if (rest.size() != 1 || rest[0] != "--yes") return Usage(err, "pi rollback requires --yes");
    Outcome outcome = Rollback(ctx, runner, update_path, restart_path, true, deps);
    if (!outcome.ok()) return fail(*outcome.error);
    Print(out, base::Sprintf("Pi rollback restored the recorded core image. Recovery metadata: %s\n",
                             outcome.result.StatePath));
    return 0;
  }
  if (sub == "maintenance") {
    if (rest.size() == 1 && rest[0] == "status") {
      auto state = MaintenanceStatus(ctx, runner);
      if (!state) return fail(state.error());
      Print(out, base::Sprintf("Pi maintenance active: %t (admissions: %d)\n", state->Active,
                               state->Admissions));
      return 0;
    }
    if (rest.size() == 2 && rest[0] == "recover" && rest[1] == "--yes") {
      if (auto recovered = RecoverLifecycleMaintenance(ctx, runner, update_path, restart_path, true, deps);
          !recovered) {
        return fail(recovered.error());
      }
      Print(out, "Pi maintenance recovery verified; stale lifecycle files were removed and admissions are open.\n");
      return 0;
    }
    return Usage(err, "pi maintenance requires status or recover --yes");
  }
  return Usage(err, base::Sprintf("unknown pi command %q", sub));
}

}  // namespace

base::Result<UpdateRequest> ParseUpdateArgs(const Args& args, const std::string& update_state_path,
                                            const std::string& restart_state_path) {
  UpdateRequest req;
  req.UpdateStatePath = update_state_path;
  req.RestartStatePath = restart_state_path;
  bool yes = false, drain = false, have_image = false, have_source = false, have_version = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--yes") {
      if (yes) return base::Fail("--yes may be supplied once");
      yes = true;
    } else if (a == "--drain") {
      if (drain) return base::Fail("--drain may be supplied once");
      drain = true;
    } else if (a == "--image") {
      if (!has_value || have_image) return base::Fail("--image requires one digest-pinned image reference");
      have_image = true;
      req.Image = args[++i];
    } else if (a == "--source") {
      if (!has_value) return base::Fail("--source requires build or pull");
      have_source = true;
      req.Source = args[++i];
    } else if (a == "--version") {
      if (!has_value || have_version) return base::Fail("pi update requires one --version <pinned-version>");
      have_version = true;
      req.Version = args[++i];
    } else {
      return base::Fail(base::Sprintf("unknown pi update option %q", a));
    }
  }
  if (!have_source) {
    if (have_image) return base::Fail("--image is valid only with --source pull");
    req.Source = "build";
    req.Confirmed = true;
    req.Drain = true;
    return req;
  }
  if (!have_version) return base::Fail("pi update with --source requires --version <pinned-version>");
  if (req.Source != "build" && req.Source != "pull") return base::Fail("--source requires build or pull");
  if (req.Source == "pull" && !have_image) return base::Fail("--source pull requires --image <digest-reference>");
  if (req.Source == "build" && have_image) return base::Fail("--image is valid only with --source pull");
  req.Confirmed = yes;
  req.Drain = drain;
  return req;
}

base::Result<RestartRequest> ParseRestartArgs(const Args& args, const std::string& restart_state_path,
                                              const std::string& update_state_path) {
  RestartRequest req{restart_state_path, update_state_path, false, false};
  for (const std::string& a : args) {
    if (a == "--yes") {
      if (req.Confirmed) return base::Fail("--yes may be supplied once");
      req.Confirmed = true;
    } else if (a == "--drain") {
      if (req.Drain) return base::Fail("--drain may be supplied once");
      req.Drain = true;
    } else {
      return base::Fail("unknown pi restart option");
    }
  }
  if (!req.Confirmed) return base::Fail("pi restart requires --yes");
  return req;
}

int Failure(std::ostream& err, const base::Error& error, const std::vector<std::string>& secrets) {
  int code = 1;
  for (const base::Error* refused : {&ErrConfirmationRequired(), &ErrInvalidRequest(), &ErrDrainRequired(),
                                     &ErrUpdateIncomplete(), &ErrRestartIncomplete()}) {
    if (error.Is(*refused)) code = 2;
  }
  if (auto exit = CommandExitCode(error); exit && *exit != 0) code = *exit;
  command::Diagnostic(err, error.Message(), secrets);
  return code;
}

int Command(const command::Invocation& inv, const Args& args) {
  if (args.empty()) return Usage(inv.streams.err, "pi requires a subcommand");
  std::shared_ptr<lifecycle::Lock> lock;
  if (IsMutation(args)) {
    auto acquired = lifecycle::Acquire(inv.installation, *inv.host.random, *inv.host.clock);
    if (!acquired) {
      const int code = command::Failure(inv.streams.err, acquired.error(), inv.secrets);
      command::LockHolderHints(inv, acquired.error());
      return code;
    }
    lock = *acquired;
  }
  struct Releaser {
    std::shared_ptr<lifecycle::Lock>& lock;
    ~Releaser() {
      if (lock) (void)lock->Release();
    }
  } releaser{lock};
  if (args[0] == "update" || args[0] == "restart" || args[0] == "rollback") {
    if (auto refused = CheckCatalog(inv)) return *refused;
  }
  compose::InstallationRunner runner(inv.installation, inv.runner);
  return Dispatch(inv, runner, args);
}

}  // namespace krv::pi
