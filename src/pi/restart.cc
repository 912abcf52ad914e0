#include "base/format.h"
#include "pi/errors.h"
#include "pi/probes.h"
#include "pi/update_internal.h"

namespace krv::pi {
namespace {

base::Status VerifyRestart(const base::Context& ctx, compose::Runner& runner,
                           const std::string& version, const Image& previous) {
  if (auto doctor = Doctor(ctx, runner); !doctor) return doctor;
  auto running_version = Status(ctx, runner);
  if (!running_version) return base::Fail(running_version.error());
  if (*running_version != version) return base::Fail("Pi version changed during core restart");
  auto running = ProveCore(ctx, runner);
  if (!running) return base::Fail(running.error());
  if (running->ID != previous.ID) return base::Fail("core image changed during Pi restart");
  if (running->ConfigurationSHA256 != previous.ConfigurationSHA256) {
    return base::Fail("external endpoint configuration changed during Pi restart");
  }
  if (!SameMounts(running->Mounts, previous.Mounts)) {
    return base::Fail("core persistence mount contract changed during Pi restart");
  }
  return {};
}

base::Status VerifyRestoredCurrent(const base::Context& ctx, compose::Runner& runner,
                                   const Image& previous) {
  auto running = ProveCore(ctx, runner);
  if (!running || running->ID != previous.ID ||
      running->ConfigurationSHA256 != previous.ConfigurationSHA256 ||
      !SameMounts(running->Mounts, previous.Mounts)) {
    return base::Fail("running core does not match the durable previous-image selector");
  }
  if (auto doctor = Doctor(ctx, runner); !doctor) return doctor;
  return Test(ctx, runner);
}

base::Status RecoverPromotion(const base::Context& ctx, compose::Runner& runner,
                              const std::string& update_path, const std::string& override_path,
                              State& state, const Steps& steps) {
  const std::string selector = CurrentImageOverridePath(update_path);
  auto current = ReadLifecycleOverride(selector);
  if (!current || *current != state.Candidate.Reference) {
    auto pending = ReadLifecycleOverride(override_path);
    if (pending && *pending == state.Candidate.Reference) {
      if (auto promoted = steps.Promote(override_path, selector, state.Candidate.Reference);
          !promoted) {
        return promoted;
      }
    } else {
      if (!current || *current != state.Previous.Reference ||
          !VerifyRestoredCurrent(ctx, runner, state.Previous)) {
        return base::Fail(ErrUpdateIncomplete());
      }
      state.Phase = std::string(phase::kRolledBack);
      state.Error.clear();
      return steps.WriteState(update_path, state);
    }
  }
  if (auto verified = VerifyCandidate(ctx, runner, state.Target.Version, state.Previous); !verified) {
    return verified;
  }
  state.Phase = std::string(phase::kVerified);
  state.Error.clear();
  return steps.WriteState(update_path, state);
}

base::Status RecoverMaintenanceLocked(const base::Context& ctx, compose::Runner& runner,
                                      const std::string& update_path, const Steps& steps) {
  auto read = ReadState(update_path);
  if (!read && !read.error().Is(ErrNotExist())) return base::Fail(read.error());
  if (read) {
    State state = *read;
    const std::string override_path = LifecycleOverridePath(update_path, state.Transaction);
    if (state.Phase == phase::kPromoting) {
      if (auto recovered = RecoverPromotion(ctx, runner, update_path, override_path, state, steps);
          !recovered) {
        return recovered;
      }
    } else if (!state.MutationStarted && !IsTerminalPhase(state.Phase)) {
      state.Phase = std::string(phase::kFailed);
      state.Error = "candidate preparation interrupted before core mutation";
      if (!steps.WriteState(update_path, state)) {
        return base::Fail("maintenance recovery could not finalize safe preparation state");
      }
      if (!steps.Remove(override_path)) {
        return base::Fail("maintenance recovery could not remove the safe preparation override");
      }
    } else if (IsTerminalPhase(state.Phase)) {
      if (!steps.Remove(override_path)) {
        return base::Fail("maintenance recovery could not remove the lifecycle override");
      }
    } else {
      return base::Fail(ErrUpdateIncomplete());
    }
  }
  auto status = MaintenanceStatus(ctx, runner);
  if (!status) return base::Fail(status.error());
  if (!status->Active) return {};
  if (auto doctor = Doctor(ctx, runner); !doctor) return doctor;
  return SetMaintenance(ctx, runner, false);
}

}  // namespace

base::Status ValidateRestartStatePaths(const std::string& restart_path,
                                       const std::string& update_path) {
  if (restart_path.empty()) return base::Fail("restart state path is required");
  if (update_path.empty()) return base::Fail("update state path is required");
  if (CleanPath(restart_path) == CleanPath(update_path)) {
    return base::Fail(base::Errorf("%w: restart and update state paths must remain separate",
                                   ErrInvalidRequest()));
  }
  if (LifecycleLockPath(restart_path) != LifecycleLockPath(update_path)) {
    return base::Fail(base::Errorf(
        "%w: restart and update state paths must share one lifecycle control directory",
        ErrInvalidRequest()));
  }
  return {};
}

base::Status ValidateRestartRecoveryState(const State& state) {
  auto invalid = [](std::string_view reason) {
    return base::Fail(base::Errorf("%w: restart recovery state is invalid: %s", ErrInvalidRequest(),
                                   reason));
  };
  if (state.Transaction.empty()) return invalid("transaction is missing");
  if (state.Target.Source != "restart" || state.Target.Version.empty()) {
    return invalid("target is not a restart with a recorded version");
  }
  if (state.Previous.ConfigurationSHA256.empty()) {
    return invalid("previous external configuration identity is missing");
  }
  if (!state.Candidate.Empty()) return invalid("restart state contains image candidate metadata");
  if (state.Phase == phase::kPreflight) return {};
  if (state.Phase == phase::kRecreated || state.Phase == phase::kVerified) {
    if (!state.MutationStarted) return invalid("post-recreation phase has no mutation marker");
    return {};
  }
  return invalid("phase is not valid for restart");
}

base::Status PrepareLifecycleMutation(const std::string& restart_path, const Deps& deps) {
  auto read = ReadState(restart_path);
  if (!read) {
    if (read.error().Is(ErrNotExist())) return {};
    return base::Fail(base::Errorf("restart recovery state could not be validated: %w", read.error()));
  }
  if (auto valid = ValidateRestartRecoveryState(*read); !valid) return valid;
  if (read->Phase != phase::kVerified || !read->MutationStarted) {
    return base::Fail(ErrRestartIncomplete());
  }
  Steps steps{deps};
  if (auto removed = steps.Remove(LifecycleOverridePath(restart_path, read->Transaction)); !removed) {
    return base::Fail(RecoveryRequiredError("verified restart override could not be cleaned up",
                                            removed.error()));
  }
  if (auto removed = steps.Remove(restart_path); !removed) {
    return base::Fail(RecoveryRequiredError("verified restart state could not be cleaned up",
                                            removed.error()));
  }
  return {};
}

// --- restart -----------------------------------------------------------------

Outcome Restart(const base::Context& ctx, compose::Runner& runner,
                const std::string& restart_state_path, const std::string& update_state_path,
                bool confirmed, bool drain, const Deps& deps) {
  Steps steps{deps};
  Outcome outcome;
  outcome.result.StatePath = restart_state_path;
  auto fail = [&](base::Error err) {
    outcome.result.Phase = std::string(phase::kFailed);
    outcome.error = std::move(err);
  };
  if (auto valid = ValidateRestartStatePaths(restart_state_path, update_state_path); !valid) {
    fail(valid.error());
    return outcome;
  }
  auto lock = AcquireLock(restart_state_path, *deps.clock, *deps.random);
  if (!lock) {
    fail(lock.error());
    return outcome;
  }
  if (!confirmed) {
    fail(RestartConfirmationRequired());
    return outcome;
  }
  if (auto update = ReadState(update_state_path); update) {
    if (!IsTerminalPhase(update->Phase) && update->MutationStarted) {
      fail(ErrUpdateIncomplete());
      return outcome;
    }
  } else if (!update.error().Is(ErrNotExist())) {
    fail(update.error());
    return outcome;
  }
  if (auto prepared = PrepareLifecycleMutation(restart_state_path, deps); !prepared) {
    fail(prepared.error());
    return outcome;
  }
  if (auto activated = SetMaintenance(ctx, runner, true); !activated) {
    fail(activated.error());
    return outcome;
  }
  bool gate = true;
  bool mutation_recorded = false;
  State state;
  [&] {
    if (auto drained = WaitForInactiveSessions(ctx, runner, drain, *deps.clock); !drained) {
      return fail(drained.error().Is(ErrDrainRequired()) ? RestartDrainRequired() : drained.error());
    }
    if (auto doctor = Doctor(ctx, runner); !doctor) return fail(doctor.error());
    auto version = Status(ctx, runner);
    if (!version) return fail(version.error());
    auto running = ProveCore(ctx, runner);
    if (!running) return fail(running.error());
    const std::string txn = LifecycleTransaction(restart_state_path, deps.clock->Now());
    running->Reference = RestartTag(txn);
    if (auto pinned = TagImage(ctx, runner, running->ID, running->Reference, "restart image pin");
        !pinned) {
      return fail(pinned.error());
    }
    state.Transaction = txn;
    state.Phase = std::string(phase::kPreflight);
    state.Target = {*version, "restart"};
    state.Previous = *running;
    if (auto written = steps.WriteState(restart_state_path, state); !written) {
      return fail(written.error());
    }
    const std::string override_path = LifecycleOverridePath(restart_state_path, txn);
    if (auto written = steps.WriteOverride(override_path, running->Reference); !written) {
      return fail(written.error());
    }
    auto active = ActiveSessions(ctx, runner);
    if (!active) return fail(active.error());
    if (*active) return fail(RestartDrainRequired());
    state.MutationStarted = true;
    if (auto written = steps.WriteState(restart_state_path, state); !written) {
      return fail(written.error());
    }
    gate = false;
    ComposeOverrideRunner pinned(runner, override_path);
    auto step = [&](std::string_view operation, base::Status status) {
      if (!status) fail(RecoveryRequiredError(operation, status.error()));
      return status.has_value();
    };
    if (!step("Pi restart core recreation failed", RecreateCore(ctx, pinned, true))) return;
    if (!step("Pi restart maintenance proof failed", EnsureMaintenance(ctx, pinned))) return;
    state.Phase = std::string(phase::kRecreated);
    if (!step("Pi restart recreation state could not be recorded",
              steps.WriteState(restart_state_path, state))) {
      return;
    }
    if (!step("Pi restart verification failed",
              VerifyRestart(ctx, pinned, state.Target.Version, state.Previous))) {
      return;
    }
    state.Phase = std::string(phase::kVerified);
    if (!step("Pi restart verification state could not be recorded",
              steps.WriteState(restart_state_path, state))) {
      return;
    }
    mutation_recorded = true;
    if (!step("Pi restart image override could not be removed", steps.Remove(override_path))) return;
    if (!step("Pi restart recovery state could not be removed", steps.Remove(restart_state_path))) {
      return;
    }
    gate = true;
    outcome.result.Phase = std::string(phase::kVerified);
    outcome.result.Version = *version;
  }();
  if (gate) {
    if (auto cleared = SetMaintenance(base::Context::Background(), runner, false); !cleared) {
      outcome.result.StatePath = restart_state_path;
      outcome.result.Phase = std::string(phase::kFailed);
      std::vector<base::Error> errors;
      if (outcome.error) errors.push_back(*outcome.error);
      if (mutation_recorded) {
        // Put the record back so that recovery finds the unfinished restart.
        base::Error cause = cleared.error();
        if (auto restored = deps.write_state(restart_state_path, state); !restored) {
          cause = base::Join({cause, base::Errorf("restart recovery state could not be restored: %w",
                                                  restored.error())});
        }
        errors.push_back(RecoveryRequiredError("Pi restart maintenance cleanup failed", cause));
      } else {
        errors.push_back(base::Errorf("maintenance admission gate could not be cleared: %w",
                                      cleared.error()));
      }
      outcome.error = base::Join(std::move(errors));
    }
  }
  return outcome;
}

// --- maintenance recovery ------------------------------------------------------

base::Status RecoverLifecycleMaintenance(const base::Context& ctx, compose::Runner& runner,
                                         const std::string& update_state_path,
                                         const std::string& restart_state_path, bool confirmed,
                                         const Deps& deps) {
  if (auto valid = ValidateRestartStatePaths(restart_state_path, update_state_path); !valid) {
    return valid;
  }
  if (!confirmed) return base::Fail(RestartConfirmationRequired());
  auto lock = AcquireLock(restart_state_path, *deps.clock, *deps.random);
  if (!lock) return base::Fail(lock.error());
  Steps steps{deps};
  auto read = ReadState(restart_state_path);
  if (!read && !read.error().Is(ErrNotExist())) return base::Fail(read.error());
  if (read) {
    const State& state = *read;
    if (auto valid = ValidateRestartRecoveryState(state); !valid) return valid;
    const std::string override_path = LifecycleOverridePath(restart_state_path, state.Transaction);
    auto step = [](std::string_view operation, base::Status status) -> base::Status {
      if (!status) return base::Fail(RecoveryRequiredError(operation, status.error()));
      return {};
    };
    if (state.MutationStarted) {
      ComposeOverrideRunner pinned(runner, override_path);
      if (auto s = step("Pi restart recovery image pin could not be restored",
                        TagImage(ctx, runner, state.Previous.ID, state.Previous.Reference,
                                 "restart recovery image pin"));
          !s) {
        return s;
      }
      if (auto s = step("Pi restart recovery image override could not be restored",
                        steps.WriteOverride(override_path, state.Previous.Reference));
          !s) {
        return s;
      }
      if (auto s = step("Pi restart maintenance recovery failed", EnsureMaintenance(ctx, pinned)); !s) {
        return s;
      }
      if (auto s = step("Pi restart recovery verification failed",
                        VerifyRestart(ctx, pinned, state.Target.Version, state.Previous));
          !s) {
        return s;
      }
    }
    if (auto s = step("Pi restart recovery image override could not be removed",
                      steps.Remove(override_path));
        !s) {
      return s;
    }
    if (auto s = step("Pi restart recovery state could not be removed", steps.Remove(restart_state_path));
        !s) {
      return s;
    }
  }
  return RecoverMaintenanceLocked(ctx, runner, update_state_path, steps);
}

}  // namespace krv::pi
