/*
 * Carries out a restore as one forward pass and, when that pass fails after changing the host,
 * rolls back from a checkpoint taken at its start. Restore takes the lifecycle transaction and
 * calls Forward, which records every resource and flag it creates in a Run. Restore then reads
 * those flags to decide whether to call Recover, destroy the checkpoint, close the authentication
 * projection, restart services and reopen admissions, before it closes staging, removes the
 * journal and releases the lock. Every external effect goes through Dependencies, and the later
 * free functions are production implementations of file and volume replacement, authentication
 * reset and the verifications.
 */
#include "restore/restore.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <set>

#include "authconfig/diagnostics.h"
#include "authconfig/store.h"
#include "backuparchive/volume_tar.h"
#include "backup/quiesce.h"
#include "backuparchive/sha256.h"
#include "base/unique_fd.h"
#include "base/format.h"
#include "compose/installation_runner.h"
#include "config/pathutil.h"
#include "doctor/doctor.h"
#include "operatorcmd/operatorcmd.h"
#include "pi/probes.h"
#include "safeio/files.h"

namespace krv::restore {
namespace {

// Runs in a throwaway busybox container with the volume mounted at /target. The three globs remove
// visible names, names starting with one dot, and names starting with two dots, but not "." and
// "..". tar then unpacks standard input, keeping numeric owners.
constexpr std::string_view kVolumeScript =
    "rm -rf -- /target/* /target/.[!.]* /target/..?*; tar --numeric-owner -C /target -xf -";

// Empties /data/auth (refusing a link or a non-directory) and recreates its
// two private subdirectories for the core user.
constexpr std::string_view kAuthResetScript =
    "if [ -L /data/auth ]; then echo '/data/auth is a symbolic link' >&2; exit 1; fi; "
    "if [ -e /data/auth ] && [ ! -d /data/auth ]; then echo '/data/auth is not a directory' >&2; exit 1; fi; "
    "if [ ! -d /data/auth ]; then mkdir -m 0700 /data/auth; chown 10001:10001 /data/auth; fi; "
    "find /data/auth -mindepth 1 -maxdepth 1 -exec rm -rf -- {} +; "
    "mkdir -m 0700 /data/auth/sessions /data/auth/oidc; "
    "chown 10001:10001 /data/auth /data/auth/sessions /data/auth/oidc; "
    "chmod 0700 /data/auth /data/auth/sessions /data/auth/oidc; "
    "[ -z \"$(ls -A /data/auth/sessions)\" ]; [ -z \"$(ls -A /data/auth/oidc)\" ]";

// Verify runs these checks in this order, and each name must have a callable entry in deps.verify.
const std::vector<std::string> kVerifications = {"health", "doctor", "pi", "workspace"};

// Lists the dependencies Restore refuses to run without. journal, checkDescriptor,
// beginAuthProjection and afterStep are not required here; each is checked where it is used.
bool Complete(const Dependencies& d) {
  return d.preflight && d.checkpoint && d.prepareRecovery && d.requireAuthProjection &&
         d.cleanupCheckpoint && d.acquireTransaction && d.runner != nullptr &&
         d.streamer != nullptr && d.restoreFile && d.restoreVolume && d.resetAuthenticationState &&
         !d.verify.empty() && d.freeBytes && d.reload;
}

// Reports a named step to the optional observer; the test-visible names include "checkpoint",
// "mutated" and "replace <path>".
void Step(const Dependencies& deps, std::string_view step) {
  if (deps.afterStep) deps.afterStep(step);
}

// A payload whose bytes are shown as they are read.
class Counted final : public PayloadReader {
 public:
  // progress may be null, in which case reads pass through uncounted.
  Counted(PayloadReader& inner, zip::Progress* progress) : inner_(inner), progress_(progress) {}
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    auto n = inner_.Read(buffer, size);
    // Only successful reads are counted, and the final 0-byte read adds nothing.
    if (n && progress_ != nullptr) progress_->Add(*n);
    return n;
  }

 private:
  PayloadReader& inner_;
  zip::Progress* progress_;
};

// Restores every entry from the staged copy, stopping at the first error.
// Files that did not exist before are added to created when it is given.
base::Status RestoreEntries(const base::Context& ctx, StagedArchive& staged,
                            const config::Installation& installation,
                            const std::vector<ResolvedEntry>& entries,
                            const std::vector<backup::VolumeMetadata>& volumes,
                            std::vector<CreatedFile>* created, const Dependencies& deps,
                            const std::string& label) {
  // The progress total treats negative sizes as 0: sizes {10, -1, 5} give 15.
  std::uint64_t total = 0;
  for (const ResolvedEntry& resolved : entries) {
    total += static_cast<std::uint64_t>(std::max<std::int64_t>(resolved.Entry.Size, 0));
  }
  auto shown = zip::Start(deps.progress, label, total);
  for (const ResolvedEntry& resolved : entries) {
    // Entries are opened in the order ResolveTargets sorted them, i.e. by archive path.
    auto opened = staged.OpenMember(resolved.Entry.Path);
    if (!opened) return base::Fail(opened.error());
    Counted member(**opened, shown.get());
    if (resolved.Entry.Kind == "volume") {
      // A volume entry is matched to its metadata by LogicalName; an empty name or no match stops
      // the restore before anything is streamed.
      auto volume = std::find_if(volumes.begin(), volumes.end(), [&](const auto& v) {
        return v.LogicalName == resolved.Entry.LogicalName;
      });
      if (resolved.Entry.LogicalName.empty() || volume == volumes.end()) {
        return base::Fail("verified volume metadata is incomplete");
      }
      if (auto st = deps.restoreVolume(ctx, installation, *volume, member); !st) return st;
    } else {
      auto replaced = deps.restoreFile(ctx, installation, resolved, member);
      if (!replaced) return base::Fail(replaced.error());
      // Only files absent before are recorded, so a rollback can remove them. Recover passes
      // nullptr, so nothing is recorded while putting the checkpoint back.
      if (!replaced->Existed && created != nullptr) {
        created->push_back(CreatedFile{resolved.Target, replaced->Now});
      }
    }
    // The step fires after each entry, named by its archive path.
    Step(deps, "replace " + resolved.Entry.Path);
  }
  return {};
}

// Succeeds only when publishing reports no error, state "ready" and Equal set.
base::Status Publish(authconfig::CanonicalPublisher& projection) {
  authconfig::PublishResult published = projection.PublishCanonical();
  if (published.Error) {
    return base::Fail(base::Errorf("publish restored authentication projection: %w", *published.Error));
  }
  if (published.Status.State != "ready" || !published.Status.Equal) {
    return base::Fail("publish restored authentication projection");
  }
  return {};
}

base::Status Verify(const base::Context& ctx, const config::Installation& installation,
                    const Dependencies& deps) {
  for (const std::string& name : kVerifications) {
    auto it = deps.verify.find(name);
    // A name with no entry, or with an empty function, fails with a message naming that check.
    if (it == deps.verify.end() || !it->second) {
      return base::Fail(base::Sprintf("restore verification %q is unavailable", name));
    }
    if (auto st = it->second(ctx, *deps.runner, installation); !st) {
      return base::Fail(base::Errorf("restore verification %s: %w", name, st.error()));
    }
  }
  return {};
}

// Runs "compose stop"; the output is discarded and only failure matters.
base::Status StopServices(const base::Context& ctx, const config::Installation& installation,
                          const Dependencies& deps) {
  auto out = backup::RunDocker(ctx, *deps.runner, "run Docker Compose",
                               installation.ComposeArgs({"stop"}));
  if (!out) return base::Fail(out.error());
  return {};
}

// Each attempt gets its own 300-second deadline from a background context, independent of the
// caller's context.
base::Status RestartOnce(const config::Installation& installation, const Dependencies& deps) {
  base::Context attempt = base::Context::Background().WithTimeout(std::chrono::seconds(300));
  return backup::Restart(attempt, *deps.runner, installation, deps.restart);
}

// The derived paths a restored descriptor must keep: every other step of the
// restore (and its rollback) works on them.
bool SameDerivedPaths(const config::Installation& a, const config::Installation& b) {
  // If either descriptor cannot list its secret files, the installations count as different.
  auto secrets_a = a.SecretFiles();
  auto secrets_b = b.SecretFiles();
  return a.Path == b.Path && a.Profile == b.Profile && a.ProjectDirectory == b.ProjectDirectory &&
         a.EnvFile == b.EnvFile && a.Overrides == b.Overrides && a.Authentication == b.Authentication &&
         a.ProjectName() == b.ProjectName() && a.ControlDirectory() == b.ControlDirectory() &&
         a.GeneratedDirectory() == b.GeneratedDirectory() &&
         a.CurrentImageOverridePath() == b.CurrentImageOverridePath() && secrets_a.has_value() &&
         secrets_b.has_value() && *secrets_a == *secrets_b;
}

// Compares targets position by position only; both lists come sorted by archive path from
// ResolveTargets.
bool ResolvedEqual(const std::vector<ResolvedEntry>& a, const std::vector<ResolvedEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Target != b[i].Target) return false;
  }
  return true;
}

// Everything the forward steps create that the deferred steps undo.
struct Run {
  // The archive that passed preflight; closed by Restore at the end.
  std::unique_ptr<VerifiedArchive> candidate;
  std::unique_ptr<VerifiedArchive> checkpoint_archive;
  // Cleared once with_cleanup destroys the checkpoint, so later cleanup finds nothing to remove.
  std::string checkpoint_path;
  std::unique_ptr<StagedArchive> staged_candidate;
  std::unique_ptr<StagedArchive> staged_checkpoint;
  std::unique_ptr<authconfig::CanonicalPublisher> projection;
  std::vector<ResolvedEntry> candidate_entries;
  std::vector<ResolvedEntry> checkpoint_entries;
  // Files the forward pass created, with their identities, for the rollback to remove.
  std::vector<CreatedFile> created;
  // Stays null unless deps.journal is given; each stage rewrites it through record.
  nlohmann::json journal;
  // Set once the journal is recorded and any projection is blocked. From then on, Forward returns
  // errors as they are and Restore's deferred block handles cleanup.
  bool deferred = false;
  // Whether services were running when the restore began; restarts and the gate depend on it.
  bool running = false;
  // Set before maintenance activation, so a partly applied activation is still reopened in
  // cleanup.
  bool gated = false;
  // A gate that some other operation closed beforehand is never reopened by this restore.
  bool gate_was_closed = false;
  // Set before draining and stopping, so a stop that fails partway still gets a restart.
  bool stopped = false;
  // Set after the journal records "mutated" and before the first entry is replaced; it gates the
  // rollback.
  bool mutated = false;
  bool committed = false;
  bool rolled_back = false;
};

// Steps in order: preflight, checkpoint, staging, capacity, target resolution, journal, projection
// block, gate and stop, replacement, reload check, authentication reset, publish, restart, verify,
// commit.
base::Status Forward(const base::Context& ctx, const lifecycle::Transaction& transaction,
                     const std::string& archive, bool drain,
                     const config::Installation& installation, const Dependencies& deps, Run& run) {
  auto candidate = deps.preflight(ctx, installation, PreflightRequest{archive, true, true});
  if (!candidate) return base::Fail(candidate.error());
  run.candidate = std::move(*candidate);

  bool auth_restore = false;
  // Authentication configuration is restored only when the installation has a runtime projection
  // and the archive carries authentication-configuration entries.
  if (installation.HasRuntimeAuthProjection()) {
    for (const EntryMeta& e : run.candidate->Entries()) {
      if (e.Kind == "external-secret" && e.Owner == "authentication-configuration") auth_restore = true;
    }
  }
  if (auth_restore) {
    if (auto st = deps.requireAuthProjection(); !st) return st;
  }

  // The checkpoint includes secrets, so a rollback can put external secrets and authentication
  // files back too.
  backup::CreateRequest request;
  request.IncludeSecrets = true;
  request.Confirm = true;
  request.Checkpoint = true;
  auto checkpoint = deps.checkpoint(ctx, transaction, installation, request);
  if (!checkpoint) return base::Fail(base::Wrap("create recovery checkpoint", checkpoint.error()));
  run.checkpoint_path = checkpoint->Path;
  Step(deps, "checkpoint");

  // From here a failure before the deferred recovery is registered destroys
  // the checkpoint itself.
  auto with_cleanup = [&](base::Error err) -> std::unexpected<base::Error> {
    // Until the deferred path is set up, each failure destroys the checkpoint here. On success the
    // path is cleared; otherwise both errors are joined and the path is kept.
    auto cleaned = deps.cleanupCheckpoint(run.checkpoint_path);
    if (cleaned) {
      run.checkpoint_path.clear();
      return std::unexpected(std::move(err));
    }
    return std::unexpected(base::Join({std::move(err), cleaned.error()}));
  };

  // The checkpoint is verified like a candidate; its entries and volumes are what Recover puts
  // back.
  auto recovery = deps.prepareRecovery(ctx, installation, run.checkpoint_path);
  if (!recovery) return with_cleanup(base::Wrap("validate recovery checkpoint", recovery.error()));
  run.checkpoint_archive = std::move(*recovery);

  // The candidate and the checkpoint are staged side by side, each on a core.
  auto staged = run.candidate->StageWith(ctx, *run.checkpoint_archive);
  // Both archives are staged in one call; each half is kept even if a later step fails, so Restore
  // closes it.
  if (!staged) return with_cleanup(staged.error());
  run.staged_candidate = std::move(staged->first);
  Step(deps, "stage candidate");
  run.staged_checkpoint = std::move(staged->second);
  Step(deps, "stage checkpoint");

  // Both copies must fit beside each other in the one staging root.
  const std::string root = run.candidate->StagingRoot();
  // Both copies must sit in the same non-empty staging root, since free space is measured there
  // once.
  if (root.empty() || root != run.checkpoint_archive->StagingRoot()) {
    return with_cleanup(base::Error("candidate and recovery archives do not share controlled restore staging"));
  }
  const std::uint64_t a = run.candidate->RequiredBytes();
  const std::uint64_t b = run.checkpoint_archive->RequiredBytes();
  // Guards the sum against wrapping 64 bits before comparing it with free space.
  if (a > std::numeric_limits<std::uint64_t>::max() - b) {
    return with_cleanup(base::Error("combined candidate and recovery restore capacity exceeds supported size"));
  }
  auto free = deps.freeBytes(root);
  if (!free) return with_cleanup(base::Error("check combined candidate and recovery staging capacity"));
  // For example, a 3 GiB candidate and a 2 GiB checkpoint need 5 GiB free in the staging root.
  if (*free < a + b) {
    return with_cleanup(base::Error(base::Sprintf(
        "insufficient free disk space for combined candidate and recovery staging: need %d bytes, have %d",
        a + b, *free)));
  }

  // Every target, of the candidate and of the checkpoint, is resolved once
  // here; the replacements and the rollback use these lists only.
  auto candidate_entries = ResolveTargets(installation, run.candidate->Entries());
  // A failure to resolve any candidate or checkpoint entry stops the restore before any change.
  if (!candidate_entries) return with_cleanup(candidate_entries.error());
  auto checkpoint_entries = ResolveTargets(installation, run.checkpoint_archive->Entries());
  if (!checkpoint_entries) return with_cleanup(checkpoint_entries.error());
  run.candidate_entries = std::move(*candidate_entries);
  run.checkpoint_entries = std::move(*checkpoint_entries);

  // When given, this check inspects the staged descriptor before anything on the host changes.
  if (deps.checkDescriptor) {
    if (auto st = deps.checkDescriptor(installation, *run.staged_candidate, run.candidate_entries);
        !st) {
      return with_cleanup(st.error());
    }
  }

  // From the first change on, a killed run leaves a journal for krv unlock.
  if (deps.journal) {
    // Both files were hashed by their preflight, and their staged copies
    // proved them unchanged since.
    const std::string checkpoint_digest = run.checkpoint_archive->Digest();
    const std::string candidate_digest = run.candidate->Digest();
    // Without both digests, no journal is written and the restore stops.
    if (checkpoint_digest.empty() || candidate_digest.empty()) {
      return with_cleanup(base::Error("restore archive digest is unavailable"));
    }
    nlohmann::json targets = nlohmann::json::array();
    // Volume entries carry no target and are skipped. lstat records whether each file existed
    // beforehand, without following links.
    for (const ResolvedEntry& e : run.candidate_entries) {
      if (e.Target.empty()) continue;
      struct stat st {};
      const bool existed = ::lstat(e.Target.c_str(), &st) == 0;
      targets.push_back({{"path", e.Target}, {"existed", existed}});
    }
    // The journal starts with every stage flag false; later records set "running",
    // "gate_was_closed", "mutated" and "committed" as each stage is reached.
    run.journal = {{"checkpoint", run.checkpoint_path},
                   {"checkpoint_sha256", checkpoint_digest},
                   {"candidate", archive},
                   {"candidate_sha256", candidate_digest},
                   {"staging", root},
                   {"temporaries", ".krv-restore-*.tmp beside each target"},
                   {"auth_projection", auth_restore},
                   {"running", false},
                   {"gate_was_closed", false},
                   {"mutated", false},
                   {"committed", false},
                   {"targets", std::move(targets)}};
  }
  // Writes the whole journal to the control directory each time; without a journal dependency it
  // does nothing.
  auto record = [&]() -> base::Status {
    if (!deps.journal) return {};
    if (auto st = deps.journal(installation.ControlDirectory(), &run.journal); !st) {
      return base::Fail(base::Wrap("record restore journal", st.error()));
    }
    return {};
  };
  // A failure to record before any change still destroys the checkpoint.
  if (auto st = record(); !st) return with_cleanup(st.error());

  if (auth_restore) {
    // Required only when authentication configuration is being restored.
    if (!deps.beginAuthProjection) {
      return with_cleanup(base::Error("restore authentication projection dependency is unavailable"));
    }
    auto projection = deps.beginAuthProjection(ctx, installation);
    // A null publisher counts as a failure to block the projection.
    if (!projection || !*projection) {
      return with_cleanup(base::Error("restore authentication projection could not be blocked"));
    }
    run.projection = std::move(*projection);
  }
  run.deferred = true;

  compose::InstallationRunner compose_runner(installation, *deps.runner);
  auto running = backup::InspectRunning(ctx, compose_runner);
  if (!running) return base::Fail(running.error());
  run.running = *running;
  if (run.running) {
    // Remembered so that the cleanup leaves a gate closed by another operation as it found it.
    auto closed = backup::GateAlreadyClosed(ctx, compose_runner);
    if (!closed) return base::Fail(closed.error());
    run.gate_was_closed = *closed;
    if (deps.journal) {
      run.journal["running"] = true;
      run.journal["gate_was_closed"] = *closed;
    }
    // The journal notes running services and the prior gate before maintenance is activated.
    if (auto st = record(); !st) return st;
    run.gated = true;
    compose::Outcome activated =
        operatorcmd::Run(ctx, compose_runner, operatorcmd::Request("maintenance-activate"));
    if (!activated.ok() || activated.result.ExitCode != 0) {
      return base::Fail(backup::DockerError("change maintenance admissions", activated));
    }
    // Drains sessions first, honouring the drain flag and the injected sleep, then stops services.
    if (auto st = backup::DrainSessions(ctx, compose_runner, compose_runner.SessionInventoryScope(),
                                        drain, deps.sleep);
        !st) {
      return st;
    }
    run.stopped = true;
    if (auto st = StopServices(ctx, installation, deps); !st) return st;
  }

  // If this record fails, mutated stays false, so Restore does not roll back a host it has not yet
  // changed.
  if (deps.journal) run.journal["mutated"] = true;
  if (auto st = record(); !st) return st;
  run.mutated = true;
  Step(deps, "mutated");
  // Any failure from here leaves mutated set and uncommitted, which makes Restore call Recover.
  if (auto st = RestoreEntries(ctx, *run.staged_candidate, installation, run.candidate_entries,
                               run.candidate->Volumes(), &run.created, deps, "restoring entries");
      !st) {
    return st;
  }

  // The restored descriptor must describe the same installation: the rest of
  // the restore, and a rollback, rely on the paths resolved above.
  auto reloaded = deps.reload(installation.Path);
  // A restored descriptor that cannot be loaded, moves any derived path, or resolves any entry to
  // a different target ends the pass and triggers the rollback.
  if (!reloaded) return base::Fail(base::Wrap("reload restored installation", reloaded.error()));
  auto again = ResolveTargets(*reloaded, run.candidate->Entries());
  if (!SameDerivedPaths(installation, *reloaded) || !again ||
      !ResolvedEqual(*again, run.candidate_entries)) {
    return base::Fail("restored installation descriptor changes the installation's paths");
  }
  // From here the reloaded descriptor drives the reset, restart and verification.
  const config::Installation& current = *reloaded;

  // Authentication state is reset only after all files and volumes are in place.
  if (auto st = deps.resetAuthenticationState(ctx, *deps.runner, current); !st) {
    return base::Fail(base::Wrap("reset authentication state", st.error()));
  }
  Step(deps, "reset authentication state");
  if (run.projection) {
    if (auto st = Publish(*run.projection); !st) return st;
  }
  // Uses the caller's context; stopped is cleared only on success, so a failed restart leaves it
  // for cleanup.
  if (run.running) {
    if (auto st = backup::Restart(ctx, *deps.runner, current, deps.restart); !st) return st;
    run.stopped = false;
  }
  Step(deps, "verify");
  if (auto st = Verify(ctx, current, deps); !st) return st;
  // If this final record fails, committed stays false and Restore rolls back even though
  // verification passed.
  if (deps.journal) run.journal["committed"] = true;
  if (auto st = record(); !st) return st;
  run.committed = true;
  return {};
}

}  // namespace

const base::Error& ErrRestoreRequiresYes() {
  static const base::Error e("restore requires --yes");
  return e;
}

// A VerifiedRecovery payload marks a rollback that finished and verified, even though some step
// had to be retried.
bool IsVerifiedRecovery(const base::Error& error) { return error.As<VerifiedRecovery>() != nullptr; }

// Volume entries get an empty target; the first file entry that fails to resolve fails the whole
// list. stable_sort orders by archive path and keeps archive order for equal paths.
base::Result<std::vector<ResolvedEntry>> ResolveTargets(const config::Installation& installation,
                                                        const std::vector<EntryMeta>& entries) {
  std::vector<ResolvedEntry> out;
  out.reserve(entries.size());
  for (const EntryMeta& entry : entries) {
    ResolvedEntry resolved{entry, ""};
    if (entry.Kind != "volume") {
      auto target = ResolveFileTarget(installation, entry);
      if (!target) return base::Fail(target.error());
      resolved.Target = *target;
    }
    out.push_back(std::move(resolved));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& x, const auto& y) { return x.Entry.Path < y.Entry.Path; });
  return out;
}

base::Status Recover(const base::Context& ctx, StagedArchive* checkpoint, bool running,
                     authconfig::CanonicalPublisher* projection,
                     const config::Installation& installation,
                     const std::vector<ResolvedEntry>& checkpoint_entries,
                     const std::vector<backup::VolumeMetadata>& checkpoint_volumes,
                     const std::vector<CreatedFile>& created, const Dependencies& deps) {
  // Without a staged checkpoint there is nothing to put back.
  if (checkpoint == nullptr) {
    return base::Fail("recovery checkpoint was not staged before restore mutation");
  }
  std::vector<base::Error> collected;
  // The returned error joins every collected error with the final one.
  auto fail = [&](const base::Error& err) -> std::unexpected<base::Error> {
    std::vector<base::Error> all = collected;
    all.push_back(err);
    return std::unexpected(base::Join(std::move(all)));
  };
  // A failed stop is retried once; the first failure is kept and a second one ends the rollback.
  if (auto st = StopServices(ctx, installation, deps); !st) {
    collected.push_back(st.error());
    if (auto again = StopServices(ctx, installation, deps); !again) return fail(again.error());
  }
  // Replays every checkpoint entry, recording nothing as created.
  if (auto st = RestoreEntries(ctx, *checkpoint, installation, checkpoint_entries,
                               checkpoint_volumes, nullptr, deps, "putting the checkpoint back");
      !st) {
    return fail(st.error());
  }
  // Files the restore created where the checkpoint has none go again, unless
  // something else has taken their place since.
  std::set<std::string> known;
  // Files the checkpoint itself restores are skipped, since the replay has already put back their
  // contents.
  for (const ResolvedEntry& e : checkpoint_entries) known.insert(e.Target);
  for (const CreatedFile& file : created) {
    // Other created files are removed only if they still have their recorded identity. A file that
    // something replaced since is left in place.
    if (known.contains(file.Path)) continue;
    if (auto st = RemoveIfIdentity(file.Path, file.Identity); !st) {
      return fail(base::Error("restore could not remove a file the restore created"));
    }
  }
  // Uses the installation loaded before the restore, not the reloaded descriptor.
  if (auto st = deps.resetAuthenticationState(ctx, *deps.runner, installation); !st) {
    return fail(base::Wrap("reset authentication state", st.error()));
  }
  if (projection != nullptr) {
    if (auto st = Publish(*projection); !st) return fail(st.error());
  }
  // Restarts only if services were running at the start; each of the at most two attempts gets its
  // own 300-second deadline.
  if (running) {
    if (auto st = RestartOnce(installation, deps); !st) {
      collected.push_back(st.error());
      if (auto again = RestartOnce(installation, deps); !again) return fail(again.error());
    }
  }
  if (auto st = Verify(ctx, installation, deps); !st) return fail(st.error());
  // With no retried step the result is plain success. Otherwise the error carries
  // VerifiedRecovery, so Restore still counts the rollback as done.
  if (collected.empty()) return {};
  base::Error joined = base::Join(collected);
  return base::Fail(base::Error::WithPayload(joined.Message(), VerifiedRecovery{}, {joined}));
}

base::Status Restore(const base::Context& ctx, const std::string& archive, bool confirm, bool drain,
                     const config::Installation& installation, const Dependencies& deps) {
  // Checked in this order: confirmation, archive, dependencies, then the lifecycle lock. Nothing
  // else runs before the lock is held.
  if (!confirm) return base::Fail(ErrRestoreRequiresYes());
  if (archive.empty()) return base::Fail("restore archive is required");
  if (!Complete(deps)) return base::Fail("restore dependencies are incomplete");
  auto transaction = deps.acquireTransaction(installation);
  if (!transaction) return base::Fail(transaction.error());

  Run run;
  base::Status forward = Forward(ctx, *transaction, archive, drain, installation, deps, run);
  std::vector<base::Error> errors;
  // The forward error comes first in the joined result, followed by any cleanup errors.
  if (!forward) errors.push_back(forward.error());

  // Before the deferred point, Forward has already destroyed the checkpoint itself, so this block
  // is skipped.
  if (run.deferred) {
    // The rollback has no overall deadline: it restores every entry, and only
    // each restart and health attempt is bounded.
    if (!forward && run.mutated && !run.committed) {
      // The rollback runs on a background context, so a cancelled caller context does not cut it
      // short.
      auto recovered = Recover(base::Context::Background(), run.staged_checkpoint.get(), run.running,
                               run.projection.get(), installation, run.checkpoint_entries,
                               run.checkpoint_archive->Volumes(), run.created, deps);
      if (!recovered) errors.push_back(base::Wrap("restore recovery checkpoint", recovered.error()));
      // Either full success or a verified recovery counts as rolled back; Recover restarted
      // services if needed, so stopped is cleared.
      if (recovered || IsVerifiedRecovery(recovered.error())) {
        run.rolled_back = true;
        run.stopped = false;
      }
    }
    bool checkpoint_destroyed = true;
    // The checkpoint is destroyed in every deferred outcome, whether or not a rollback ran or
    // succeeded.
    if (auto st = deps.cleanupCheckpoint(run.checkpoint_path); !st) {
      checkpoint_destroyed = false;
      errors.push_back(base::Wrap("destroy recovery checkpoint", st.error()));
    }
    bool projection_clean = true;
    if (run.projection) {
      // The projection's prior selector is restored only when nothing on the host changed. After a
      // change, the projection keeps what the forward pass or the rollback published.
      if (!forward && !run.mutated) {
        if (auto st = run.projection->RestorePriorIfCanonicalUnchanged(); !st) {
          projection_clean = false;
          errors.push_back(base::Error("restore authentication projection could not restore its prior selector"));
        }
      }
      if (auto st = run.projection->Close(); !st) {
        projection_clean = false;
        errors.push_back(base::Error("restore authentication projection transaction could not be closed"));
      }
    }
    // The host counts as consistent if nothing changed, the restore committed, or the rollback
    // completed.
    const bool consistent = !run.mutated || run.committed || run.rolled_back;
    // If the checkpoint could not be destroyed, maintenance stays on and services are not
    // restarted here.
    if (run.gated && checkpoint_destroyed) {
      bool restarted = true;
      // Restarts only services that were running, are still stopped, and are in a consistent
      // state, using bounded retries with fresh contexts.
      if (run.running && run.stopped && consistent) {
        backup::RetryOutcome retry = backup::BoundedRetry([&](const base::Context& fresh) {
          return backup::Restart(fresh, *deps.runner, installation, deps.restart);
        });
        if (retry.error) errors.push_back(base::Wrap("restore maintenance cleanup restart", *retry.error));
        restarted = retry.succeeded;
        if (retry.succeeded) run.stopped = false;
      }
      // A gate that another operation had closed before this restore stays closed.
      if (consistent && restarted && projection_clean && !run.gate_was_closed) {
        compose::InstallationRunner compose_runner(installation, *deps.runner);
        backup::RetryOutcome retry = ReopenAdmissions(compose_runner);
        if (retry.error) errors.push_back(base::Wrap("restore maintenance cleanup", *retry.error));
      }
    }
  }
  // Staged copies are closed whether or not the deferred block ran.
  if (run.staged_checkpoint) {
    if (auto st = run.staged_checkpoint->Close(); !st) {
      errors.push_back(base::Error("destroy private restore staging archive"));
    }
  }
  if (run.staged_candidate) {
    if (auto st = run.staged_candidate->Close(); !st) {
      errors.push_back(base::Error("destroy private restore staging archive"));
    }
  }
  if (run.checkpoint_archive) run.checkpoint_archive->CloseArchive();
  if (run.candidate) run.candidate->CloseArchive();
  // The journal is removed by passing nullptr, last among the restore's own effects and only if
  // one was built.
  if (deps.journal && !run.journal.is_null()) {
    if (auto st = deps.journal(installation.ControlDirectory(), nullptr); !st) {
      errors.push_back(st.error());
    }
  }
  // The lifecycle lock is released last, after every other cleanup step.
  if (auto st = transaction->Release(); !st) {
    errors.push_back(base::Wrap("release restore lifecycle lock", st.error()));
  }
  if (errors.empty()) return {};
  return base::Fail(base::Join(std::move(errors)));
}

// Names are "restore-checkpoint-YYYYMMDDTHHMMSS.nnnnnnnnnZ-<16 hex>.zip" in UTC, inside the
// control directory.
base::Result<std::string> CheckpointPath(const config::Installation& installation,
                                         std::chrono::system_clock::time_point now,
                                         base::RandomSource& random) {
  auto hex = base::RandomHex(random, 8);
  if (!hex) return base::Fail("recovery checkpoint name is unavailable");
  const auto since = now.time_since_epoch();
  // floor keeps the nanoseconds non-negative: a time 0.25 s before the epoch gives seconds -1 and
  // nanoseconds 750000000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d.%09lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(nanos));
  return config::JoinPath(
      {installation.ControlDirectory(), std::string("restore-checkpoint-") + stamp + "-" + *hex + ".zip"});
}

// Each attempt gets a fresh context from BoundedRetry; a non-zero exit counts as failure just as a
// failed run does.
backup::RetryOutcome ReopenAdmissions(compose::Runner& compose_runner) {
  return backup::BoundedRetry([&](const base::Context& fresh) -> base::Status {
    compose::Outcome out =
        operatorcmd::Run(fresh, compose_runner, operatorcmd::Request("maintenance-deactivate"));
    if (!out.ok() || out.result.ExitCode != 0) {
      return base::Fail(backup::DockerError("change maintenance admissions", out));
    }
    return {};
  });
}

base::Result<std::string> FileDigest(const std::string& path) {
  // O_NOFOLLOW refuses a link at the final component. Reads retry on EINTR, and the SHA-256 is
  // returned as hex.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail("restore archive digest is unavailable");
  backuparchive::Sha256 hash;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("restore archive digest is unavailable");
    if (n == 0) break;
    hash.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  const std::string raw = hash.Finish();
  if (raw.empty()) return base::Fail("restore archive digest is unavailable");
  return base::HexEncode(raw);
}

base::Status CheckCandidateDescriptor(const config::Installation& installation,
                                      StagedArchive& staged,
                                      const std::vector<ResolvedEntry>& entries) {
  // Finds the entry that replaces the installation's own descriptor; an archive without one has
  // nothing to check.
  const auto descriptor = std::find_if(entries.begin(), entries.end(), [&](const ResolvedEntry& e) {
    return e.Target == installation.Path;
  });
  if (descriptor == entries.end()) return {};
  const base::Error refused("restored installation descriptor changes the installation's paths");
  auto member = staged.OpenMember(descriptor->Entry.Path);
  if (!member) return base::Fail(member.error());
  std::string bytes;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    auto n = (*member)->Read(buffer.data(), buffer.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    bytes.append(buffer.data(), *n);
    // A descriptor over 1 MiB is refused as soon as it passes that size.
    if (bytes.size() > (1u << 20)) return base::Fail(refused);
  }
  // Loaded from a private copy beside the control directory's other files;
  // its paths are absolute, so only the descriptor's own path differs.
  char pattern[] = "/.krv-restore-descriptor-XXXXXX";
  // A private temporary directory in the control directory holds the copy; it and the copy are
  // removed before the result is examined.
  std::string dir = installation.ControlDirectory() + pattern;
  if (::mkdtemp(dir.data()) == nullptr) return base::Fail(refused);
  const std::string copy = dir + "/" + config::BaseName(installation.Path);
  // Starts as refused and changes only if the whole descriptor is written in one call and
  // config::Load accepts it.
  base::Result<config::Installation> loaded = base::Fail(refused);
  {
    base::UniqueFd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.Valid() && ::write(out.Get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
      out.Reset();
      loaded = config::Load(copy);
    }
  }
  ::unlink(copy.c_str());
  ::rmdir(dir.c_str());
  if (!loaded) return base::Fail(refused);
  // The copy's own path is replaced, so the comparison ignores where the copy was loaded from.
  loaded->Path = installation.Path;
  if (!SameDerivedPaths(installation, *loaded)) return base::Fail(refused);
  return {};
}

base::Status DestroyCheckpoint(const std::string& path) {
  // An empty path means there is no checkpoint to destroy.
  if (path.empty()) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  // If removal fails but the file has since disappeared, the checkpoint still counts as destroyed.
  if (auto removed = safeio::RemoveCanonicalPrivateRegular(path); !removed) {
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    return base::Fail("private recovery checkpoint could not be destroyed safely");
  }
  return {};
}

// The container has no network, reads the rewritten tar from standard input, and mounts the named
// Docker volume at /target.
std::vector<std::string> VolumeImportArgs(const std::string& docker_volume) {
  return {"run", "--rm", "--interactive", "--network", "none", "--mount",
          "type=volume,src=" + docker_volume + ",dst=/target", "busybox:1.36.1", "sh", "-ceu",
          std::string(kVolumeScript)};
}

// Runs the core service once as root with sh as the entrypoint and without its dependencies.
std::vector<std::string> AuthResetArgs() {
  return {"run", "--rm", "--no-deps", "--no-TTY", "--user", "0:0", "--entrypoint", "sh", "core",
          "-ceu", std::string(kAuthResetScript)};
}

base::Result<Replacement> RestoreFile(const base::Context& ctx,
                                      const config::Installation& installation,
                                      const ResolvedEntry& resolved, PayloadReader& payload,
                                      base::RandomSource& random) {
  // Replacing auth.yaml or users.yaml holds the authentication lock until this function returns;
  // other targets take no lock.
  const std::string& dir = installation.AuthenticationDirectory();
  std::optional<authconfig::AuthLock> lock;
  if (!dir.empty() && (resolved.Target == config::JoinPath({dir, "auth.yaml"}) ||
                       resolved.Target == config::JoinPath({dir, "users.yaml"}))) {
    auto taken = authconfig::AcquireLock(ctx, dir);
    if (!taken) return base::Fail("restore file could not be replaced safely");
    lock = std::move(*taken);
  }
  return RestoreFilePayload(resolved.Target, resolved.Entry, payload, random);
}

namespace {

// The stream the volume import unpacks: written here from the entries that
// the volume tar reader accepts, never the archive's bytes as they are.
class CheckedTar final : public PayloadReader {
 public:
  // The rewriter pulls archived bytes through this lambda, so only entries it accepts reach the
  // import.
  explicit CheckedTar(PayloadReader& archived)
      : rewritten_([&archived](std::span<char> into) { return archived.Read(into.data(), into.size()); }) {}
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    return rewritten_.Read(std::span<char>(buffer, size));
  }

 private:
  backuparchive::VolumeTarRewriter rewritten_;
};

}  // namespace

// volume.Name is the Docker volume mounted; errors are named by LogicalName.
base::Status RestoreVolume(const base::Context& ctx, backup::Streamer& streamer,
                           const backup::VolumeMetadata& volume, PayloadReader& tar) {
  CheckedTar checked(tar);
  compose::Outcome out = streamer.Stream(ctx, VolumeImportArgs(volume.Name), &checked, {});
  if (!out.ok() || out.result.ExitCode != 0) {
    return base::Fail(base::Errorf("restore volume %s: %w", volume.LogicalName,
                                   backup::DockerError("stream volume", out)));
  }
  return {};
}

base::Status ResetAuthenticationState(const base::Context& ctx, compose::Runner& runner,
                                      const config::Installation& installation) {
  auto out = backup::RunDocker(ctx, runner, "reset authentication state",
                               installation.ComposeArgs(AuthResetArgs()));
  if (!out) return base::Fail(out.error());
  return {};
}

base::Status CheckWorkspaceIntegrity(std::string_view reply) {
  auto parsed = operatorcmd::ParseWorkspaceIntegrity(reply);
  if (!parsed) return base::Fail("restored workspace registry returned an invalid result");
  const auto& r = *parsed;
  // 71 characters are "sha256:" (7) followed by 64 lowercase hex digits.
  bool fingerprint = r.Fingerprint.size() == 71 && r.Fingerprint.starts_with("sha256:") &&
                     std::all_of(r.Fingerprint.begin() + 7, r.Fingerprint.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
  // The state must be "active", or "uninitialized" with zero workspaces.
  bool state = r.State == "active" || (r.State == "uninitialized" && r.Workspaces == 0);
  if (!r.Ready || r.Workspaces < 0 || !fingerprint || !state) {
    return base::Fail("restored workspace registry did not pass integrity validation");
  }
  return {};
}

namespace {

// A running core is reached with exec; a stopped one with a one-off run that starts no
// dependencies.
std::vector<std::string> IntegrityArgs(bool running) {
  std::vector<std::string> args = running ? std::vector<std::string>{"exec", "-T", "core"}
                                          : std::vector<std::string>{"run", "--rm", "--no-deps", "--no-TTY", "core"};
  args.push_back("node");
  args.push_back(std::string(operatorcmd::kScript));
  args.push_back("workspace-integrity");
  return args;
}

base::Result<bool> Running(const base::Context& ctx, compose::Runner& runner,
                           const config::Installation& installation) {
  compose::InstallationRunner compose_runner(installation, runner);
  return backup::InspectRunning(ctx, compose_runner);
}

// The workspace-integrity reply, for the doctor's first-workspace rule.
base::Result<operatorcmd::WorkspaceIntegrity> Integrity(const base::Context& ctx,
                                                        compose::Runner& runner,
                                                        const config::Installation& installation,
                                                        bool running) {
  // A failed parse and a failed command both count as not awaiting the first workspace in
  // VerifyDoctor.
  auto out = backup::RunDocker(ctx, runner, "validate restored workspace registry",
                               installation.ComposeArgs(IntegrityArgs(running)));
  if (!out) return base::Fail(out.error());
  auto parsed = operatorcmd::ParseWorkspaceIntegrity(out->Stdout);
  if (!parsed) return base::Fail("restored workspace registry returned an invalid result");
  return *parsed;
}

}  // namespace

// A stopped installation passes, since there is nothing to wait for.
base::Status VerifyHealth(const base::Context& ctx, compose::Runner& runner,
                          const config::Installation& installation,
                          const service::HealthOptions& health) {
  auto running = Running(ctx, runner, installation);
  if (!running) return base::Fail(running.error());
  if (!*running) return {};
  return service::WaitForHealthy(ctx, runner, installation, health);
}

// A running installation gets the full Pi doctor; a stopped one only a one-off version probe.
base::Status VerifyPi(const base::Context& ctx, compose::Runner& runner,
                      const config::Installation& installation) {
  auto running = Running(ctx, runner, installation);
  if (!running) return base::Fail(running.error());
  if (*running) {
    compose::InstallationRunner compose_runner(installation, runner);
    return pi::Doctor(ctx, compose_runner);
  }
  compose::Outcome out = runner.Run(
      ctx, installation.ComposeArgs({"run", "--rm", "--no-deps", "--no-TTY", "core", "pi", "--version"}),
      std::nullopt);
  std::string version = out.result.Stdout;
  // Trims surrounding whitespace; output that is only whitespace ends up empty and is reported as
  // returning no version.
  version.erase(0, version.find_first_not_of(" \t\r\n"));
  version.erase(version.find_last_not_of(" \t\r\n") + 1);
  if (out.ok() && out.result.ExitCode == 0 && !version.empty()) return {};
  if (out.ok() && out.result.ExitCode == 0) {
    return base::Fail(base::Wrap("verify restored Pi runtime",
                                 base::Error("Pi version probe returned no version")));
  }
  return base::Fail(backup::DockerError("verify restored Pi runtime", out));
}

// The same integrity reply is validated whether the command ran through exec or a one-off run.
base::Status VerifyWorkspace(const base::Context& ctx, compose::Runner& runner,
                             const config::Installation& installation) {
  auto running = Running(ctx, runner, installation);
  if (!running) return base::Fail(running.error());
  auto out = backup::RunDocker(ctx, runner, "validate restored workspace registry",
                               installation.ComposeArgs(IntegrityArgs(*running)));
  if (!out) return base::Fail(out.error());
  return CheckWorkspaceIntegrity(out->Stdout);
}

// A running installation must pass the aggregate doctor. A stopped one must pass Compose
// configuration and authentication diagnostics.
base::Status VerifyDoctor(const base::Context& ctx, compose::Runner& runner,
                          const config::Installation& installation) {
  auto running = Running(ctx, runner, installation);
  if (!running) return base::Fail(running.error());
  if (*running) {
    auto report = doctor::Run(ctx, runner, installation);
    if (!report) return base::Fail(report.error());
    if (report->OK) return {};
    // An installation that has not pulled its first workspace yet cannot
    // pass the registry and workflow checks; they do not count then.
    auto integrity = Integrity(ctx, runner, installation, true);
    const bool awaiting =
        integrity && doctor::AwaitingFirstWorkspace(integrity->State, integrity->Workspaces);
    std::vector<doctor::Check> counted = doctor::CountedFailures(*report, awaiting);
    if (counted.empty()) return {};
    std::string names;
    for (const doctor::Check& check : counted) {
      // Only checks marked failed are named; if none are, a generic message is returned instead.
      if (check.Status == doctor::kFailed) names += (names.empty() ? "" : ",") + check.Name;
    }
    if (names.empty()) return base::Fail("aggregate doctor did not pass after restore");
    return base::Fail(base::Sprintf("aggregate doctor failed checks: %s", names));
  }
  // With services stopped, only the Compose configuration and the authentication diagnostics can
  // be checked.
  auto quiet = backup::RunDocker(ctx, runner, "verify restored Compose configuration",
                                 installation.ComposeArgs({"config", "--quiet"}));
  if (!quiet) return base::Fail(quiet.error());
  auto diagnostics = authconfig::Check(ctx, &runner, installation, authconfig::CheckOptions{});
  if (!diagnostics) return base::Fail(diagnostics.error());
  if (!diagnostics->Ready) return base::Fail("authentication diagnostics did not pass after restore");
  return {};
}

}  // namespace krv::restore
