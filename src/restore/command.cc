/*
 * Implements the restore command. ParseArgs turns the arguments into a request.
 * ProductionDependencies wires the host's clock, random source, Docker runner, backup creation and
 * verification steps into the callbacks Restore calls. Command runs the restore and maps its
 * outcome to an exit status. The invocation's clock, random source and runner, and the streamer,
 * are captured by pointer, so they must outlive the Dependencies; Command keeps its streamer alive
 * for the whole restore.
 */
#include "restore/command.h"

#include <unistd.h>

#include <ostream>

#include "backup/command.h"
#include "base/format.h"
#include "config/pathutil.h"
#include "lifecycle/holder.h"
#include "lifecycle/lock.h"
#include "restore/archive.h"

namespace krv::restore {

base::Result<Arguments> ParseArgs(const std::vector<std::string>& args) {
  Arguments parsed;
  bool yes = false, drain = false, archive = false;
  // Flags and the archive may appear in any order. Each flag is accepted once, and any other
  // argument starting with "-" is refused, so an archive path cannot begin with a dash.
  for (const std::string& arg : args) {
    if (arg == "--yes") {
      if (yes) return base::Fail("--yes may be supplied once");
      yes = true;
    } else if (arg == "--drain") {
      if (drain) return base::Fail("--drain may be supplied once");
      drain = true;
    } else if (arg.starts_with("-")) {
      return base::Fail(base::Sprintf("unknown restore option %q", arg));
    } else {
      if (archive) return base::Fail("restore accepts exactly one archive");
      archive = true;
      parsed.Archive = arg;
    }
  }
  // A missing archive is reported before a missing --yes, so passing neither reports the archive
  // first.
  if (!archive) return base::Fail("restore archive is required");
  if (!yes) return base::Fail(ErrRestoreRequiresYes());
  // On success Confirm is always true, because a missing --yes has already failed above.
  parsed.Confirm = yes;
  parsed.Drain = drain;
  return parsed;
}

Dependencies ProductionDependencies(const command::Invocation& inv, backup::Streamer& streamer) {
  Dependencies deps;
  base::Clock* clock = inv.host.clock;
  base::RandomSource* random = inv.host.random;
  // Backup creation dependencies shared by the checkpoint, transaction, sleep and restart
  // callbacks below, with checkpoints labelled for restore.
  backup::Dependencies creation = backup::ProductionDependencies(inv, streamer, "restore: recovery checkpoint");
  // Progress is drawn as a terminal display only when an is_terminal probe exists and says
  // standard error (descriptor 2) is a terminal.
  const bool terminal = inv.host.is_terminal && inv.host.is_terminal(2);
  deps.progress = zip::TerminalProgress(inv.streams.err, terminal, "restore: ");
  deps.preflight = ProductionPreflight(inv.runner, deps.progress);
  deps.prepareRecovery = [preflight = deps.preflight](const base::Context& ctx,
                                                      const config::Installation& installation,
                                                      const std::string& path) {
    // The recovery archive goes through the same preflight as the requested archive, with both
    // flags after the path set to true.
    return preflight(ctx, installation, PreflightRequest{path, true, true});
  };
  deps.checkpoint = [creation, clock, random](const base::Context& ctx,
                                              const lifecycle::Transaction& transaction,
                                              const config::Installation& installation,
                                              const backup::CreateRequest& request)
      -> base::Result<backup::Result> {
    // A fresh checkpoint path is drawn from the current time and the random source; it replaces
    // the request's Output before the locked backup is created.
    auto path = CheckpointPath(installation, clock->Now(), *random);
    if (!path) return base::Fail(path.error());
    backup::CreateRequest at = request;
    at.Output = *path;
    return backup::CreateLocked(ctx, transaction, installation, at, creation);
  };
  deps.requireAuthProjection = []() -> base::Status {
    // Checks the effective user id, so a program running with raised privileges also passes.
    if (::geteuid() != 0) return base::Fail("projected authentication restore requires root");
    return {};
  };
  deps.beginAuthProjection = [](const base::Context& ctx, const config::Installation& installation)
      -> base::Result<std::unique_ptr<authconfig::CanonicalPublisher>> {
    // Fails before opening a transaction when the installation has no runtime authentication
    // projection.
    if (!installation.HasRuntimeAuthProjection()) {
      return base::Fail("runtime authentication projection is unavailable");
    }
    auto tx = authconfig::BeginExternalProjectionTransaction(ctx, authconfig::TargetOf(installation));
    if (!tx) return base::Fail(tx.error());
    return std::unique_ptr<authconfig::CanonicalPublisher>(std::move(*tx));
  };
  deps.cleanupCheckpoint = DestroyCheckpoint;
  deps.acquireTransaction = creation.acquire;
  deps.runner = &inv.runner;
  deps.streamer = &streamer;
  deps.sleep = creation.sleep;
  // File restores draw their randomness from the invocation's random source, captured by pointer.
  deps.restoreFile = [random](const base::Context& ctx, const config::Installation& installation,
                              const ResolvedEntry& resolved, PayloadReader& payload) {
    return RestoreFile(ctx, installation, resolved, payload, *random);
  };
  backup::Streamer* stream = &streamer;
  deps.restoreVolume = [stream](const base::Context& ctx, const config::Installation&,
                                const backup::VolumeMetadata& volume, PayloadReader& tar) {
    return RestoreVolume(ctx, *stream, volume, tar);
  };
  deps.resetAuthenticationState = ResetAuthenticationState;
  service::HealthOptions health;
  health.Clock = clock;
  // Verification steps are keyed by name; the health check also receives the clock through its
  // options.
  deps.verify["health"] = [health](const base::Context& ctx, compose::Runner& runner,
                                   const config::Installation& installation) {
    return VerifyHealth(ctx, runner, installation, health);
  };
  deps.verify["doctor"] = VerifyDoctor;
  deps.verify["pi"] = VerifyPi;
  deps.verify["workspace"] = VerifyWorkspace;
  deps.freeBytes = FreeBytes;
  deps.reload = config::Load;
  deps.journal = [](const std::string& control, const nlohmann::json* record) -> base::Status {
    // A null record removes the restore journal from the control directory, and any other record
    // overwrites it.
    if (record == nullptr) return lifecycle::RemoveJournal(control, lifecycle::kRestoreJournal);
    return lifecycle::WriteJournal(control, lifecycle::kRestoreJournal, *record);
  };
  deps.checkDescriptor = CheckCandidateDescriptor;
  deps.restart = creation.restart;
  return deps;
}

int Command(const command::Invocation& inv, const std::vector<std::string>& args) {
  auto parsed = ParseArgs(args);
  // Argument errors go through the usage path and never start a restore.
  if (!parsed) return command::UsageError(inv.streams.err, parsed.error().Message());
  backup::ExecStreamer streamer;
  Dependencies deps = restore::ProductionDependencies(inv, streamer);
  // deps holds pointers to the local streamer, which stays alive until Restore returns.
  auto restored = Restore(inv.ctx, parsed->Archive, parsed->Confirm, parsed->Drain,
                          inv.installation, deps);
  if (!restored) {
    const base::Error& err = restored.error();
    command::Diagnostic(inv.streams.err, err.Message(), inv.secrets);
    command::LockHolderHints(inv, err);
    // Exit status 2 means the operator must add --yes or --drain, 1 means any other failure, and 0
    // means success.
    if (err.Is(ErrRestoreRequiresYes()) || err.Is(backup::ErrActiveSessionsRequireDrain())) return 2;
    return 1;
  }
  inv.streams.out << "Restore completed and verified.\n";
  inv.streams.out.flush();
  return 0;
}

}  // namespace krv::restore
