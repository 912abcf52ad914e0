/*
 * Drives the Pi core update and rollback. Each run validates its paths and request, takes the
 * state lock and switches maintenance on. It then moves a durable state record through its phases
 * while compose commands rebuild or restore the core container. Steps wraps the injected Deps, so
 * each durable write, removal and promotion is reported to optional hooks only after it succeeds.
 * A per-transaction override file pins the image tag compose uses for core; once the core is
 * proven, that file is promoted to the current-image path. UpdateRun::gate_ and Rollback's gate
 * decide whether maintenance is lifted at the end; a false value leaves it on for recovery.
 */
#include "pi/update_internal.h"

#include "base/format.h"
#include "pi/errors.h"
#include "pi/probes.h"

namespace krv::pi {

// --- shared steps -----------------------------------------------------------

Deps ProductionDeps(base::Clock& clock, base::RandomSource& random) {
  Deps deps;
  deps.clock = &clock;
  deps.random = &random;
  // The lambda captures clock and random by reference, so both must outlive the returned Deps. It
  // calls the four-argument WriteState, not Steps::WriteState.
  deps.write_state = [&clock, &random](const std::string& path, State& state) {
    return WriteState(path, state, clock, random);
  };
  deps.remove_file = [](const std::string& path) { return DurableRemove(path); };
  deps.replace = DurableReplace;
  // phase_reached and after_durable_step are left unset here, so Steps reports nothing to hooks
  // with these deps.
  return deps;
}

// Reports "state <Phase>" and then the phase hook only after the write succeeds. A failed write
// reaches neither hook, so hooks only ever see phases that were persisted.
base::Status Steps::WriteState(const std::string& path, State& state) const {
  auto written = deps.write_state(path, state);
  if (written) {
    Done("state " + state.Phase);
    if (deps.phase_reached) deps.phase_reached(state.Phase);
  }
  return written;
}

base::Status Steps::Remove(const std::string& path) const {
  auto removed = deps.remove_file(path);
  if (removed) Done("remove");
  return removed;
}

base::Status Steps::WriteOverride(const std::string& path, const std::string& image) const {
  auto written = WriteLifecycleOverride(path, image, *deps.random);
  if (written) Done("override");
  return written;
}

// The promotion is performed with deps.replace as the replace operation. It is reported as
// "promote" only on success.
base::Status Steps::Promote(const std::string& source, const std::string& target,
                            const std::string& expected) const {
  auto promoted = PromoteLifecycleOverrideWith(source, target, expected, deps.replace);
  if (promoted) Done("promote");
  return promoted;
}

// Both hooks are optional; when after_durable_step is empty, reporting a step does nothing.
void Steps::Done(std::string_view step) const {
  if (deps.after_durable_step) deps.after_durable_step(step);
}

base::Status RecreateCore(const base::Context& ctx, compose::Runner& runner, bool keep_image) {
  // All flags come before the service name. --wait with a 45-second timeout makes the command
  // return only once core is up or the wait has failed. --no-deps and --force-recreate replace
  // only core, even when its definition is unchanged.
  std::vector<std::string> args = {"compose", "up", "--detach", "--wait", "--wait-timeout", "45",
                                   "--no-deps", "--force-recreate"};
  // With keep_image, the existing local image is reused: nothing is built and no pull is
  // attempted.
  if (keep_image) args.insert(args.end(), {"--no-build", "--pull", "never"});
  args.push_back("core");
  compose::Outcome outcome = runner.Run(ctx, args, std::nullopt);
  if (!outcome.ok()) return base::Fail(CommandError("core recreation", outcome));
  return {};
}

base::Result<Image> ProveCore(const base::Context& ctx, compose::Runner& runner) {
  // The rendered compose reference decides which image is inspected. The rendered configuration
  // hash is then copied onto the running image, so callers can compare one Image against the
  // recorded one.
  auto rendered = RenderedCore(ctx, runner);
  if (!rendered) return base::Fail(rendered.error());
  auto running = RunningImage(ctx, runner, rendered->Reference);
  if (!running) return base::Fail(running.error());
  running->ConfigurationSHA256 = rendered->ConfigurationSHA256;
  return running;
}

std::string_view MaintenanceMarkerScript() {
  // A Node script run in a one-off core container. It writes {version:1,active:true} to a temp
  // file named with the pid and time, created exclusively with mode 0600. It fsyncs the file,
  // renames it over the marker, and fsyncs the directory so the rename survives a crash. On any
  // error it closes and unlinks the temp file and exits 1, so the marker is only ever replaced
  // whole.
  return R"JS(const fs=require("fs"),path=require("path");
const marker=process.env.KRV_MAINTENANCE_FILE;
if(!marker){console.error("KRV_MAINTENANCE_FILE is required");process.exit(1);}
const dir=path.dirname(marker);
fs.mkdirSync(dir,{recursive:true});
const tmp=path.join(dir,path.basename(marker)+".rollback-"+process.pid+"-"+Date.now());
let fd=-1;
try{
fd=fs.openSync(tmp,"wx",0o600);
fs.writeSync(fd,JSON.stringify({version:1,active:true})+"\n");
fs.fsyncSync(fd);fs.closeSync(fd);fd=-1;
fs.renameSync(tmp,marker);
const d=fs.openSync(dir,"r");try{fs.fsyncSync(d);}finally{fs.closeSync(d);}
}catch(e){
if(fd>=0){try{fs.closeSync(fd);}catch(_){}}
try{fs.unlinkSync(tmp);}catch(_){}
console.error(String(e&&e.message||e));process.exit(1);
})JS";
}

base::Status PersistMaintenanceWithoutLiveCore(const base::Context& ctx, compose::Runner& runner) {
  // compose run --rm starts a throwaway core container with node as its entrypoint, so the marker
  // can be written even when no core container is running. --no-deps starts no other services.
  compose::Outcome outcome =
      runner.Run(ctx,
                 {"compose", "run", "--rm", "--no-deps", "--entrypoint", "node", "core", "-e",
                  std::string(MaintenanceMarkerScript())},
                 std::nullopt);
  if (!outcome.ok()) return base::Fail(CommandError("durable maintenance recovery", outcome));
  return {};
}

base::Status VerifyCandidate(const base::Context& ctx, compose::Runner& runner,
                             const std::string& version, const Image& previous) {
  // The health request runs inside the core container against its loopback port 8787, so it
  // reaches the candidate process itself. The -f flag makes an HTTP error status fail the command.
  compose::Outcome health = runner.Run(
      ctx, {"compose", "exec", "-T", "core", "curl", "-fsS", "http://127.0.0.1:8787/health"},
      std::nullopt);
  if (!health.ok()) return base::Fail(CommandError("core health check", health));
  auto running_version = Status(ctx, runner);
  if (!running_version) return base::Fail(running_version.error());
  auto expected = ExpectedVersionsOf(ctx, runner);
  if (!expected) return base::Fail(expected.error());
  // Three sources must all equal the requested version: the version the running executable
  // reports, the image's environment value and its label.
  if (*running_version != version || expected->Environment != version || expected->Label != version) {
    return base::Fail(
        "candidate Pi executable, PI_VERSION, and image label do not all match the requested "
        "pinned version");
  }
  if (auto tested = Test(ctx, runner); !tested) return tested;
  auto rendered = RenderedCore(ctx, runner);
  if (!rendered) return base::Fail(rendered.error());
  // The configuration hash and the mounts are compared with the previous image. An update may
  // therefore change only the image, not the endpoint configuration or the persistent storage.
  if (rendered->ConfigurationSHA256 != previous.ConfigurationSHA256) {
    return base::Fail("external endpoint configuration changed during Pi update");
  }
  auto running = RunningImage(ctx, runner, rendered->Reference);
  if (!running) return base::Fail(running.error());
  if (!SameMounts(running->Mounts, previous.Mounts)) {
    return base::Fail("core persistence mount contract changed during Pi update");
  }
  return {};
}

base::Status Restore(const base::Context& ctx, compose::Runner& runner, const Image& previous) {
  // The recorded image ID is retagged under the recorded reference first. The compose override
  // that names that reference then resolves to the exact previous image.
  if (auto tagged = TagImage(ctx, runner, previous.ID, previous.Reference, "rollback image restore");
      !tagged) {
    return tagged;
  }
  if (auto recreated = RecreateCore(ctx, runner, false); !recreated) return recreated;
  // Recreation starts a fresh container, so maintenance is ensured again before the proof runs.
  if (auto ensured = EnsureMaintenance(ctx, runner); !ensured) return ensured;
  auto running = ProveCore(ctx, runner);
  if (!running) return base::Fail(running.error());
  // The running image ID, configuration hash and mounts must all match the record before Doctor
  // and Test are run.
  if (running->ID != previous.ID) {
    return base::Fail("rollback core image does not match recorded previous image");
  }
  if (running->ConfigurationSHA256 != previous.ConfigurationSHA256) {
    return base::Fail("external endpoint configuration drift prevents rollback proof");
  }
  if (!SameMounts(running->Mounts, previous.Mounts)) {
    return base::Fail("core persistence mount contract changed during rollback");
  }
  if (auto doctor = Doctor(ctx, runner); !doctor) return doctor;
  return Test(ctx, runner);
}

// Lifts maintenance on a fresh context when the operation still owes it.
void ClearGate(compose::Runner& runner, bool duty, Outcome& outcome) {
  if (!duty) return;
  // The background context means a cancelled operation context cannot stop maintenance from being
  // lifted.
  if (auto cleared = SetMaintenance(base::Context::Background(), runner, false); !cleared) {
    outcome.result.Phase = std::string(phase::kFailed);
    base::Error gate = base::Errorf("maintenance admission gate could not be cleared: %w", cleared.error());
    // A clearing failure turns even a noop, verified or rolled-back outcome into failed. The gate
    // error is joined after any error already present.
    outcome.error = outcome.error ? base::Join({*outcome.error, gate}) : gate;
  }
}

base::Status ResolveRestartPath(const std::string& update_path, std::string& restart_path) {
  if (update_path.empty()) return base::Fail("update state path is required");
  if (restart_path.empty()) restart_path = PairedRestartStatePath(update_path);
  return ValidateRestartStatePaths(restart_path, update_path);
}

// --- update -------------------------------------------------------------------

namespace {

// One update attempt. It holds references to the context, runner, request and deps, so it must not
// outlive the Update call that creates it. outcome_ and state_ accumulate across the steps; gate_
// decides whether the final ClearGate lifts maintenance.
class UpdateRun {
 public:
  UpdateRun(const base::Context& ctx, compose::Runner& runner, const UpdateRequest& req,
            const Deps& deps)
      : ctx_(ctx), runner_(runner), req_(req), steps_{deps} {}

  Outcome Run() {
    outcome_.result.StatePath = req_.UpdateStatePath;
    outcome_.result.Version = req_.Version;
    // A local copy lets an empty restart path be filled in without changing the request.
    std::string restart_path = req_.RestartStatePath;
    if (auto valid = ResolveRestartPath(req_.UpdateStatePath, restart_path); !valid) {
      return Failed(valid.error());
    }
    // The lock result stays in scope until Run returns, covering the prior-state check, the body
    // and the final gate clearing.
    auto lock = AcquireLock(req_.UpdateStatePath, *steps_.deps.clock, *steps_.deps.random);
    if (!lock) return Failed(lock.error());
    // The request is checked only once the lock is held. Every failure up to maintenance
    // activation returns before the gate is touched, so there is nothing to clear.
    if (auto checked = CheckRequest(); !checked) return Failed(checked.error());
    if (auto prepared = PrepareLifecycleMutation(restart_path, steps_.deps); !prepared) {
      return Failed(prepared.error());
    }
    if (auto prior = CheckPriorState(); !prior) return Failed(prior.error());
    if (auto activated = SetMaintenance(ctx_, runner_, true); !activated) {
      return Failed(activated.error());
    }
    // From here the run owes a gate clearing. Body sets gate_ false only around core mutation, and
    // true again once the core is known to be good.
    gate_ = true;
    Body();
    ClearGate(runner_, gate_, outcome_);
    return outcome_;
  }

 private:
  Outcome Failed(base::Error err) {
    outcome_.result.Phase = std::string(phase::kFailed);
    outcome_.error = std::move(err);
    return outcome_;
  }

  base::Status CheckRequest() {
    if (!req_.Confirmed) return base::Fail(ErrConfirmationRequired());
    if (auto v = ParseSemanticVersion(req_.Version); !v) {
      return base::Fail(base::Errorf("%w: %v", ErrInvalidRequest(), v.error()));
    }
    if (req_.Source.empty()) {
      return base::Fail(base::Errorf("%w: Pi update requires an explicit source: build or pull",
                                     ErrInvalidRequest()));
    }
    if (req_.Source != "build" && req_.Source != "pull") {
      return base::Fail(base::Errorf("%w: Pi update source must be build or pull", ErrInvalidRequest()));
    }
    // A pull source must canonicalise to a digest reference. image_ keeps the canonical form as
    // the pull source and the recorded target; it stays empty for a build.
    if (req_.Source == "pull") {
      auto canonical = CanonicalDigestReference(req_.Image);
      if (!canonical) return base::Fail(base::Errorf("%w: %v", ErrInvalidRequest(), canonical.error()));
      image_ = *canonical;
    }
    return {};
  }

  base::Status CheckPriorState() {
    // A missing state file means there was no earlier run. Any other read error refuses the
    // update.
    auto prior = ReadState(req_.UpdateStatePath);
    if (!prior) {
      if (prior.error().Is(ErrNotExist())) return {};
      return base::Fail(prior.error());
    }
    // A non-terminal state whose mutation had started means core may be half-changed, so the
    // update refuses.
    if (!IsTerminalPhase(prior->Phase) && prior->MutationStarted) {
      return base::Fail(ErrUpdateIncomplete());
    }
    // A prior run that never started mutation left only preparation files, so its transaction's
    // override is removed. A terminal state with MutationStarted set passes without any removal.
    if (!prior->MutationStarted &&
        !steps_.Remove(LifecycleOverridePath(req_.UpdateStatePath, prior->Transaction))) {
      return base::Fail("safe prior preparation state could not be cleaned up");
    }
    return {};
  }

  void Body() {
    // Sessions are drained under maintenance, and Doctor must pass, before the running version is
    // checked.
    if (auto drained = WaitForInactiveSessions(ctx_, runner_, req_.Drain, *steps_.deps.clock);
        !drained) {
      return Fail(drained.error());
    }
    if (auto doctor = Doctor(ctx_, runner_); !doctor) return Fail(doctor.error());
    auto running_version = Status(ctx_, runner_);
    if (!running_version) return Fail(running_version.error());
    // The core already runs the requested version: the phase is noop, no state is written, and
    // gate_ stays true so maintenance is lifted.
    if (*running_version == req_.Version) {
      outcome_.result.Phase = std::string(phase::kNoop);
      return;
    }
    auto running = ProveCore(ctx_, runner_);
    if (!running) return Fail(running.error());

    // The transaction name is derived from the state path and the clock. It names the previous
    // tag, the candidate tag and the override file.
    const std::string txn = LifecycleTransaction(req_.UpdateStatePath, steps_.deps.clock->Now());
    // The running image is pinned under the transaction's previous tag before anything is
    // recorded, so the rollback target keeps a tag of its own.
    if (auto pinned = TagImage(ctx_, runner_, running->ID, PreviousTag(txn), "previous Pi image pin");
        !pinned) {
      return Fail(pinned.error());
    }
    state_.Transaction = txn;
    state_.Phase = std::string(phase::kPreflight);
    // The target image is the canonical pull reference, or the literal "build" for a build.
    state_.Target = {req_.Version, req_.Source == "pull" ? image_ : std::string("build")};
    state_.Previous = *running;
    // Previous keeps the running image's ID, mounts and configuration hash, but points at the
    // pinned tag that Restore retags and recreates from.
    state_.Previous.Reference = PreviousTag(txn);
    state_.Candidate = Image{};
    state_.Candidate.Reference = CandidateTag(txn);
    // Preflight is persisted before the override exists. The state file therefore always names the
    // transaction whose override path CheckPriorState derives for cleanup.
    if (auto written = steps_.WriteState(req_.UpdateStatePath, state_); !written) {
      return Fail(written.error());
    }
    override_ = LifecycleOverridePath(req_.UpdateStatePath, txn);
    // The override selects the candidate tag, so commands run through pinned use that image for
    // core.
    if (auto written = steps_.WriteOverride(override_, CandidateTag(txn)); !written) {
      return Fail(written.error());
    }
    ComposeOverrideRunner pinned(runner_, override_);
    if (auto prepared = Prepare(pinned); !prepared) return FailPreparation(prepared.error());

    // gate_ is false during mutation. Unless Mutate succeeds or Compensate completes a recorded
    // rollback, maintenance is left on for recovery.
    gate_ = false;
    if (auto mutated = Mutate(pinned); !mutated) return Compensate(pinned, mutated.error());
    gate_ = true;
    outcome_.result.Phase = std::string(phase::kVerified);
  }

  void Fail(base::Error err) {
    outcome_.result.Phase = std::string(phase::kFailed);
    outcome_.error = std::move(err);
  }

  // Step 15: the candidate is prepared; core is not touched yet.
  base::Status Prepare(compose::Runner& pinned) {
    // Building is persisted with MutationStarted still false. An interruption here therefore
    // leaves a state that a later update cleans up instead of refusing.
    state_.Phase = std::string(phase::kBuilding);
    if (auto written = steps_.WriteState(req_.UpdateStatePath, state_); !written) return written;
    if (req_.Source == "build") {
      // The build runs through pinned, so it uses the override that selects the candidate tag. The
      // version is passed both as PI_VERSION and as the runtime package version.
      compose::Outcome built = pinned.Run(
          ctx_,
          {"compose", "build", "--build-arg", "PI_VERSION=" + req_.Version, "--build-arg",
           "PI_RUNTIME_PACKAGE_VERSION=" + req_.Version, "core"},
          std::nullopt);
      if (!built.ok()) return base::Fail(CommandError("Pi image build", built));
    } else {
      // The pull is a plain runner command, not a compose one. The pulled reference is then tagged
      // as the candidate, so the override resolves to it.
      compose::Outcome pulled = runner_.Run(ctx_, {"pull", image_}, std::nullopt);
      if (!pulled.ok()) return base::Fail(CommandError("Pi image pull", pulled));
      if (auto tagged = TagImage(ctx_, runner_, image_, state_.Candidate.Reference, "Pi image tag");
          !tagged) {
        return tagged;
      }
    }
    // Sessions are checked once more just before MutationStarted is persisted. Any active session
    // refuses the update before core is touched.
    auto active = ActiveSessions(ctx_, runner_);
    if (!active) return base::Fail(active.error());
    if (*active) return base::Fail(ErrDrainRequired());
    state_.MutationStarted = true;
    if (auto written = steps_.WriteState(req_.UpdateStatePath, state_); !written) {
      // On a failed write, the in-memory flag is reset to match the last persisted state.
      state_.MutationStarted = false;
      return written;
    }
    return {};
  }

  void FailPreparation(const base::Error& cause) {
    // The failed state is written with MutationStarted false and the override is removed, so the
    // next CheckPriorState finds no incomplete mutation. Cleanup failures only extend the message,
    // and gate_ is still true, so maintenance is lifted.
    state_.Phase = std::string(phase::kFailed);
    state_.MutationStarted = false;
    state_.Error = "candidate preparation failed before core mutation";
    const bool written = steps_.WriteState(req_.UpdateStatePath, state_).has_value();
    const bool removed = steps_.Remove(override_).has_value();
    std::string text = "candidate preparation failed before core mutation";
    if (!written || !removed) text += "; safe preparation cleanup was incomplete";
    Fail(base::Errorf("%s: %w", text, cause));
  }

  // Steps 16 to 22: core is changed, proven and the candidate selected.
  base::Status Mutate(compose::Runner& pinned) {
    // Recreation goes through pinned, so core starts from the candidate tag. Maintenance is then
    // ensured on the new container before anything else runs.
    if (auto recreated = RecreateCore(ctx_, pinned, false); !recreated) return recreated;
    if (auto ensured = EnsureMaintenance(ctx_, pinned); !ensured) return ensured;
    state_.Phase = std::string(phase::kRecreated);
    // The candidate's full identity is persisted with phase recreated before verification, so a
    // failed verification still leaves its ID on record.
    auto candidate = RunningImage(ctx_, pinned, CandidateTag(state_.Transaction));
    if (!candidate) return base::Fail(candidate.error());
    state_.Candidate = *candidate;
    if (auto written = steps_.WriteState(req_.UpdateStatePath, state_); !written) return written;
    if (auto verified = VerifyCandidate(ctx_, pinned, req_.Version, state_.Previous); !verified) {
      return verified;
    }
    // The promoting phase is persisted before the override is promoted to the current-image path,
    // with the candidate reference as the expected value.
    state_.Phase = std::string(phase::kPromoting);
    state_.Error.clear();
    if (auto written = steps_.WriteState(req_.UpdateStatePath, state_); !written) return written;
    if (auto promoted = steps_.Promote(override_, CurrentImageOverridePath(req_.UpdateStatePath),
                                       state_.Candidate.Reference);
        !promoted) {
      return promoted;
    }
    state_.Phase = std::string(phase::kVerified);
    return steps_.WriteState(req_.UpdateStatePath, state_);
  }

  // Writes a failed state; the write's own failure is reported by the caller's message.
  bool RecordFailure(const std::string& error) {
    state_.Phase = std::string(phase::kFailed);
    state_.Error = error;
    return steps_.WriteState(req_.UpdateStatePath, state_).has_value();
  }

  // Rolls back after a failed mutation. The override is first rewritten to the previous tag, so
  // pinned drives the previous image for both the marker container and Restore. Every early return
  // keeps gate_ false, so maintenance stays on.
  void Compensate(compose::Runner& pinned, const base::Error& cause) {
    const base::Context background = base::Context::Background();
    if (auto written = steps_.WriteOverride(override_, state_.Previous.Reference); !written) {
      return Fail(RecoveryRequiredError("update failed and rollback override could not be prepared",
                                        written.error()));
    }
    // If maintenance cannot be ensured on a live core, recovery continues only when core is known
    // to be stopped; the marker is then written through a one-off container. A running core, or an
    // unknown state, leaves recovery required.
    if (auto ensured = EnsureMaintenance(background, runner_); !ensured) {
      auto stopped = CoreIsStopped(background, runner_);
      if (!stopped || !*stopped) {
        RecordFailure("maintenance recovery failed");
        return Fail(RecoveryRequiredError("update failed and maintenance could not be reactivated",
                                          ensured.error()));
      }
      if (auto persisted = PersistMaintenanceWithoutLiveCore(background, pinned); !persisted) {
        RecordFailure("maintenance recovery failed");
        return Fail(RecoveryRequiredError(
            "update failed and durable maintenance could not be established", persisted.error()));
      }
    } else {
      // With maintenance on, an active session or a failed session count stops the rollback before
      // Restore.
      auto active = ActiveSessions(background, runner_);
      if (!active || *active) {
        RecordFailure("rollback inventory failed");
        return Fail(RecoveryRequiredError("update failed and rollback inventory is not quiescent",
                                          active ? ErrDrainRequired() : active.error()));
      }
    }
    // Restore uses ctx_, while the surrounding checks use the background context. A failure
    // reports both the restore error and the original cause, with a separate message when the
    // failed state could not be written either.
    if (auto restored = Restore(ctx_, pinned, state_.Previous); !restored) {
      if (!RecordFailure("candidate verification and automatic rollback failed")) {
        return Fail(base::Error::Compose(
            "update failed and rollback proof failed; recovery state could not be persisted",
            {restored.error(), cause}));
      }
      return Fail(RecoveryRequiredError("update failed; automatic rollback also failed",
                                        base::Join({restored.error(), cause})));
    }
    auto active = ActiveSessions(background, runner_);
    if (!active || *active) {
      RecordFailure("restored rollback inventory failed");
      return Fail(RecoveryRequiredError(
          "previous core image was restored but rollback inventory is not quiescent",
          active ? ErrDrainRequired() : active.error()));
    }
    // Promotion expects the previous reference, making the previous image the durable current
    // selection. A failure here does not rewrite the state, and gate_ stays false.
    if (auto promoted = steps_.Promote(override_, CurrentImageOverridePath(req_.UpdateStatePath),
                                       state_.Previous.Reference);
        !promoted) {
      return Fail(base::Errorf("previous core image was restored but durable selector promotion failed: %w",
                               promoted.error()));
    }
    state_.Phase = std::string(phase::kRolledBack);
    state_.Error.clear();
    if (auto written = steps_.WriteState(req_.UpdateStatePath, state_); !written) {
      return Fail(RecoveryRequiredError("previous core image was restored but recovery state write failed",
                                        written.error()));
    }
    // Only a fully recorded rollback sets gate_ again, so maintenance is lifted. The outcome's
    // phase is rolled back, but it still carries the original cause as its error.
    gate_ = true;
    outcome_.result.Phase = std::string(phase::kRolledBack);
    outcome_.error = base::Errorf("update failed; previous core image was restored: %w", cause);
  }

  // These are references to caller objects, valid only while Update's call is running.
  const base::Context& ctx_;
  compose::Runner& runner_;
  const UpdateRequest& req_;
  Steps steps_;
  Outcome outcome_;
  // True while the run owes a maintenance clearing at the end of Run.
  bool gate_ = false;
  // The canonical digest reference for a pull; empty for a build.
  std::string image_;
  // The transaction's override path, set in Body before preparation begins.
  std::string override_;
  State state_;
};

}  // namespace

Outcome Update(const base::Context& ctx, compose::Runner& runner, const UpdateRequest& request,
               const Deps& deps) {
  // The UpdateRun is a temporary, so its references to the arguments stay valid for the whole of
  // Run.
  return UpdateRun(ctx, runner, request, deps).Run();
}

Outcome UpdateWithResolvedVersion(const base::Context& ctx, compose::Runner& runner,
                                  const std::string& package_name, RegistryClient* client,
                                  const UpdateRequest& request, const Deps& deps) {
  auto version = ResolveRequestedVersion(ctx, request.Version, package_name, client);
  // Resolution fails before any lock or maintenance change, so the outcome carries only the state
  // path and the error.
  if (!version) {
    Outcome failed;
    failed.result.StatePath = request.UpdateStatePath;
    failed.error = version.error();
    return failed;
  }
  // A copy carries the resolved version, so the caller's request is left unchanged.
  UpdateRequest resolved = request;
  resolved.Version = *version;
  Outcome outcome = Update(ctx, runner, resolved, deps);
  outcome.result.Version = *version;
  return outcome;
}

// --- rollback -------------------------------------------------------------------

Outcome Rollback(const base::Context& ctx, compose::Runner& runner,
                 const std::string& update_state_path, const std::string& restart_state_path,
                 bool confirmed, const Deps& deps) {
  Steps steps{deps};
  Outcome outcome;
  outcome.result.StatePath = update_state_path;
  // fail returns a copy of outcome. refuse, defined below, also lifts maintenance that this run
  // activated itself.
  auto fail = [&](base::Error err) {
    outcome.result.Phase = std::string(phase::kFailed);
    outcome.error = std::move(err);
    return outcome;
  };
  std::string restart_path = restart_state_path;
  if (auto valid = ResolveRestartPath(update_state_path, restart_path); !valid) {
    return fail(valid.error());
  }
  auto lock = AcquireLock(update_state_path, *deps.clock, *deps.random);
  if (!lock) return fail(lock.error());
  // Confirmation is checked only after path validation and the lock.
  if (!confirmed) return fail(ErrConfirmationRequired());
  if (auto prepared = PrepareLifecycleMutation(restart_path, deps); !prepared) {
    return fail(prepared.error());
  }
  // The state is read before the gate is touched: without a record there is
  // nothing to restore and maintenance must not be left on.
  auto read = ReadState(update_state_path);
  // Unlike an update, a missing state file is an error here.
  if (!read) return fail(read.error());
  State state = *read;
  outcome.result.Version = state.Target.Version;

  // Whether this run closed the gate: a refusal before core is touched lifts
  // only the maintenance it activated itself.
  auto before = MaintenanceStatus(ctx, runner);
  // Maintenance counts as already closed only if it was active with zero admissions and no
  // recovery flag; a failed status read counts as not closed. Example: active with 2 admissions
  // gives was_closed false, so a refusal after a successful ensure lifts maintenance.
  const bool was_closed = before && before->Active && before->Admissions == 0 &&
                          !before->RecoveryRequired;
  auto ensured = EnsureMaintenance(ctx, runner);
  bool gate = ensured.has_value();
  const bool closed_here = gate && !was_closed;
  auto refuse = [&](base::Error err) {
    fail(std::move(err));
    ClearGate(runner, closed_here, outcome);
    return outcome;
  };
  // The session and mount checks need a live core, so they run only when maintenance could be
  // ensured. The configuration check runs either way.
  if (ensured) {
    auto active = ActiveSessions(ctx, runner);
    if (!active) return refuse(active.error());
    if (*active) return refuse(ErrDrainRequired());
  }
  // Prove before acting: the rendered configuration and, with a live core,
  // the persistence mounts must still be those of the recorded image.
  auto rendered = RenderedCore(ctx, runner);
  if (!rendered) return refuse(rendered.error());
  if (rendered->ConfigurationSHA256 != state.Previous.ConfigurationSHA256) {
    return refuse(base::Error("external endpoint configuration drift prevents rollback proof"));
  }
  if (ensured) {
    auto running = RunningImage(ctx, runner, rendered->Reference);
    if (!running) return refuse(running.error());
    if (!SameMounts(running->Mounts, state.Previous.Mounts)) {
      return refuse(base::Error("core persistence mount contract changed during rollback"));
    }
  }
  const std::string override_path = LifecycleOverridePath(update_state_path, state.Transaction);
  // The transaction's override is rewritten to the previous tag. pinned then uses it for the
  // marker container and for Restore.
  if (auto written = steps.WriteOverride(override_path, state.Previous.Reference); !written) {
    return refuse(written.error());
  }
  ComposeOverrideRunner pinned(runner, override_path);
  auto record_failure = [&](const std::string& error) {
    state.Phase = std::string(phase::kFailed);
    state.Error = error;
    return steps.WriteState(update_state_path, state).has_value();
  };
  // Maintenance could not be ensured, so the rollback goes on only if core is stopped, writing the
  // marker through a one-off container. Otherwise ensured's error is returned and no gate clearing
  // is attempted.
  if (!ensured) {
    auto stopped = CoreIsStopped(ctx, runner);
    if (!stopped || !*stopped) return fail(ensured.error());
    if (auto persisted = PersistMaintenanceWithoutLiveCore(ctx, pinned); !persisted) {
      record_failure("rollback failed");
      return fail(persisted.error());
    }
  }
  // From here, failures return through fail without ClearGate, leaving maintenance on. gate
  // becomes true again only after the rolled-back state is written.
  gate = false;
  if (auto restored = Restore(ctx, pinned, state.Previous); !restored) {
    if (!record_failure("rollback failed")) {
      return fail(base::Error::Compose("rollback failed and recovery state could not be persisted",
                                       {restored.error()}));
    }
    return fail(restored.error());
  }
  // Sessions must be quiescent after Restore before the previous reference is promoted to the
  // current-image path.
  auto active = ActiveSessions(ctx, runner);
  if (!active || *active) {
    record_failure("rollback failed");
    return fail(active ? ErrDrainRequired() : active.error());
  }
  if (auto promoted = steps.Promote(override_path, CurrentImageOverridePath(update_state_path),
                                    state.Previous.Reference);
      !promoted) {
    return fail(base::Errorf("rollback restored the core but durable current-image promotion failed: %w",
                             promoted.error()));
  }
  state.Phase = std::string(phase::kRolledBack);
  state.Error.clear();
  if (auto written = steps.WriteState(update_state_path, state); !written) {
    return fail(base::Error::Compose("rollback restored the core but recovery state could not be persisted",
                                     {written.error()}));
  }
  gate = true;
  outcome.result.Phase = std::string(phase::kRolledBack);
  // gate is true here, so maintenance is lifted, including when it was already active before this
  // call.
  ClearGate(runner, gate, outcome);
  return outcome;
}

}  // namespace krv::pi
