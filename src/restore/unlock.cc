// krv unlock: finishes what a killed lifecycle operation left behind and
// frees its lock. A lock whose holder still runs is never touched.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <set>

#include "backup/quiesce.h"
#include "base/format.h"
#include "compose/installation_runner.h"
#include "config/pathutil.h"
#include "jsonutil/json.h"
#include "lifecycle/holder.h"
#include "restore/command.h"
#include "safeio/files.h"

namespace krv::restore {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What unlock did, in order, for the operator.
struct Done {
  std::vector<std::string> lines;
  void Add(std::string line) { lines.push_back(std::move(line)); }
};

// Removes the entries of dir whose names start with prefix and end with suffix.
std::size_t RemoveMatching(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  // Each entry is tested by name only; it may be a file or a whole directory.
  std::size_t removed = 0;
  std::error_code ec;
  // The error_code overload gives an empty range when dir is missing or unreadable, so such a
  // directory counts as zero removals instead of failing the caller.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename();
    // An empty prefix and an empty suffix match every entry, which is how the staging directory is
    // emptied wholesale.
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    std::error_code gone;
    // remove_all returns how many file system entries went, so a staged directory holding three
    // files returns four; the entry is still counted once, and only when no error was reported.
    if (fs::remove_all(entry.path(), gone) > 0 && !gone) ++removed;
  }
  return removed;
}

// A missing key and a non-boolean value both read as false, so a damaged journal triggers no step
// it does not plainly record.
bool Flag(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// A missing key and a non-string value both read as an empty string.
std::string Text(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Status RestartServices(const config::Installation& installation, const Dependencies& deps) {
  // The failure case is wrapped so the operator's message names the step that failed.
  backup::RetryOutcome retry = backup::BoundedRetry([&](const base::Context& fresh) {
    return backup::Restart(fresh, *deps.runner, installation, deps.restart);
  });
  if (retry.succeeded) return {};
  return base::Fail(base::Wrap("restart the services", *retry.error));
}

base::Status Reopen(const config::Installation& installation, const Dependencies& deps) {
  // The compose runner is built for each call from the shared process runner; ReopenAdmissions
  // reports the same outcome shape as the restart above.
  compose::InstallationRunner compose_runner(installation, *deps.runner);
  backup::RetryOutcome retry = ReopenAdmissions(compose_runner);
  if (retry.succeeded) return {};
  return base::Fail(base::Wrap("reopen admissions", *retry.error));
}

// A backup (or a restore's checkpoint) that was killed: its temporaries and
// empty reserved output go, and what it stopped and closed comes back.
base::Status FinishBackup(const config::Installation& installation, const Dependencies& deps,
                          const json& journal, Done& done) {
  // With no recorded output there is neither a directory to search nor a reserved file to check.
  const std::string output = Text(journal, "output");
  if (!output.empty()) {
    // Temporaries are looked for only in the directory of the recorded output, by the backup's
    // naming.
    const std::size_t temporaries = RemoveMatching(config::DirName(output), ".krv-backup-", ".tmp");
    if (temporaries > 0) {
      done.Add(base::Sprintf("removed %d temporary file(s) of the interrupted backup", temporaries));
    }
    struct stat st {};
    // The reserved file goes only while it is still an empty regular file with the device and
    // inode the journal recorded. A file that has since gained content, or a different file at
    // that name, stays. Missing journal fields default to 0.
    if (::lstat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
        journal.value("device", std::uint64_t{0}) == static_cast<std::uint64_t>(st.st_dev) &&
        journal.value("inode", std::uint64_t{0}) == static_cast<std::uint64_t>(st.st_ino) &&
        ::unlink(output.c_str()) == 0) {
      done.Add("removed the empty reserved backup output " + output);
    }
  }
  // Services come back only when they ran and the backup itself stopped them. A failed restart
  // returns before admissions are reopened.
  if (Flag(journal, "running") && Flag(journal, "stopped")) {
    if (auto st = RestartServices(installation, deps); !st) return st;
    done.Add("restarted the services the interrupted backup had stopped");
  }
  // Admissions reopen only when the backup closed the gate itself; a gate that was already closed
  // stays closed.
  if (Flag(journal, "gated") && !Flag(journal, "gate_was_closed")) {
    if (auto st = Reopen(installation, deps); !st) return st;
    done.Add("reopened admissions");
  }
  return {};
}

// Puts the checkpoint of an uncommitted restore back, as its own rollback
// would have: every entry, files it created removed, services as they were.
base::Status RollBack(const config::Installation& installation, const Dependencies& deps,
                      const json& journal) {
  // The checkpoint must still hash to the journaled digest, or nothing is staged or changed.
  const std::string checkpoint = Text(journal, "checkpoint");
  const base::Error unavailable("the recovery checkpoint of the interrupted restore is unavailable");
  auto digest = FileDigest(checkpoint);
  if (!digest || *digest != Text(journal, "checkpoint_sha256")) return base::Fail(unavailable);
  const base::Context ctx = base::Context::Background();
  auto archive = deps.prepareRecovery(ctx, installation, checkpoint);
  if (!archive) return base::Fail(base::Wrap(unavailable.Message(), archive.error()));
  // Targets are resolved from the checkpoint archive's own entries, not from the journal.
  auto entries = ResolveTargets(installation, (*archive)->Entries());
  if (!entries) return base::Fail(entries.error());
  auto staged = (*archive)->Stage(ctx);
  if (!staged) return base::Fail(staged.error());
  std::vector<CreatedFile> created;
  if (auto targets = journal.find("targets"); targets != journal.end() && targets->is_array()) {
    for (const json& target : *targets) {
      // Only targets the restore created are collected; those that existed before are restored,
      // not deleted. The current device and inode travel with each path into recovery.
      if (!target.is_object() || Flag(target, "existed")) continue;
      const std::string path = Text(target, "path");
      struct stat st {};
      // A created target that lstat cannot find is skipped.
      if (path.empty() || ::lstat(path.c_str(), &st) != 0) continue;
      created.push_back(CreatedFile{path, FileIdentity{st.st_dev, st.st_ino}});
    }
  }
  std::unique_ptr<authconfig::CanonicalPublisher> projection;
  // Blocking happens only when the journal records a projection and a starter is provided. A start
  // that succeeds without a publisher counts as failure.
  if (Flag(journal, "auth_projection") && deps.beginAuthProjection) {
    auto begun = deps.beginAuthProjection(ctx, installation);
    if (!begun || !*begun) return base::Fail("restore authentication projection could not be blocked");
    projection = std::move(*begun);
  }
  std::vector<base::Error> errors;
  // An error that IsVerifiedRecovery accepts counts as success. Any other error is collected so
  // that the closes below still run.
  if (auto st = Recover(ctx, staged->get(), Flag(journal, "running"), projection.get(), installation,
                        *entries, (*archive)->Volumes(), created, deps);
      !st && !IsVerifiedRecovery(st.error())) {
    errors.push_back(base::Wrap("restore recovery checkpoint", st.error()));
  }
  // Projection, staging and archive are closed after recovery whatever its outcome, and all their
  // errors are joined into one.
  if (projection) {
    if (auto st = projection->Close(); !st) errors.push_back(st.error());
  }
  if (auto st = (*staged)->Close(); !st) errors.push_back(st.error());
  (*archive)->CloseArchive();
  if (!errors.empty()) return base::Fail(base::Join(std::move(errors)));
  return {};
}

base::Status FinishRestore(const config::Installation& installation, const Dependencies& deps,
                           const json& journal, Done& done) {
  // The journal's running flag decides the restart, the wording of the report and the reopening
  // below.
  const bool running = Flag(journal, "running");
  // A committed restore is not undone: services are restarted only if inspection fails or finds
  // them down.
  if (Flag(journal, "committed")) {
    if (running) {
      compose::InstallationRunner compose_runner(installation, *deps.runner);
      auto up = backup::InspectRunning(base::Context::Background(), compose_runner);
      if (!up || !*up) {
        if (auto st = RestartServices(installation, deps); !st) return st;
        done.Add("restarted the services");
      }
    }
    done.Add("the interrupted restore had completed; only its leftovers were removed");
  } else {
    // An uncommitted restore is rolled back; a failed rollback returns before admissions are
    // reopened.
    if (auto st = RollBack(installation, deps, journal); !st) return st;
    done.Add(running ? "rolled the interrupted restore back to its checkpoint and restarted the services"
                     : "rolled the interrupted restore back to its checkpoint");
  }
  // Admissions reopen only when services ran, and never when the gate was already closed before.
  if (running && !Flag(journal, "gate_was_closed")) {
    if (auto st = Reopen(installation, deps); !st) return st;
    done.Add("reopened admissions");
  }
  return {};
}

// Everything else a dead run can have left in the control directory and
// beside the restore's targets.
void Sweep(const config::Installation& installation, const std::optional<json>& restore_journal,
           Done& done) {
  const fs::path control = installation.ControlDirectory();
  // Checkpoint archives and everything under restore-staging go whatever the journals say.
  std::size_t removed = RemoveMatching(control, "restore-checkpoint-", ".zip");
  removed += RemoveMatching(control / "restore-staging", "", "");
  // A set, so targets that share a directory cause one scan of it.
  std::set<std::string> dirs;
  if (restore_journal) {
    if (auto targets = restore_journal->find("targets");
        targets != restore_journal->end() && targets->is_array()) {
      for (const json& target : *targets) {
        if (target.is_object()) dirs.insert(config::DirName(Text(target, "path")));
      }
    }
  }
  for (const std::string& dir : dirs) removed += RemoveMatching(dir, ".krv-restore-", ".tmp");
  // Journals' own temporaries and the checkpoint backup's, last.
  removed += RemoveMatching(control, ".krv-", "");
  if (removed > 0) {
    done.Add(base::Sprintf("removed %d checkpoint, staging and temporary file(s) of the interrupted run",
                           removed));
  }
}

// The command that finishes an interrupted Pi operation, if one is pending.
std::optional<std::string> PiFinisher(const config::Installation& installation) {
  // Yields nullopt when the state cannot be read or holds nothing. Unparsable or non-object text
  // becomes an empty object whose empty phase is not terminal, so a damaged state still reports
  // pending work.
  auto phase_of = [](const std::string& path) -> std::optional<json> {
    auto text = lifecycle::ReadOwner(path);
    if (!text || !text->has_value()) return std::nullopt;
    auto parsed = jsonutil::Parse(**text);
    if (!parsed || !parsed->is_object()) return json::object();
    return *parsed;
  };
  auto terminal = [](const json& state) {
    const std::string phase = Text(state, "phase");
    return phase == "verified" || phase == "rolled_back" || phase == "noop" || phase == "failed";
  };
  // A pending restart state is reported in preference to a pending update.
  if (auto restart = phase_of(installation.RestartStatePath()); restart && !terminal(*restart)) {
    return "krv pi maintenance recover --yes";
  }
  if (auto update = phase_of(installation.UpdateStatePath()); update && !terminal(*update)) {
    // Once an update records that its mutation started, the finisher is rollback; before that,
    // recovery suffices.
    return Flag(*update, "mutation_started") ? "krv pi rollback --yes"
                                             : "krv pi maintenance recover --yes";
  }
  return std::nullopt;
}

void Print(std::ostream& out, const std::string& line) { out << line << "\n"; }

}  // namespace

int UnlockCommand(const command::Invocation& inv, const std::vector<std::string>& args) {
  if (!args.empty()) return command::UsageError(inv.streams.err, "unlock does not accept arguments");
  std::ostream& out = inv.streams.out;
  const std::string control = inv.installation.ControlDirectory();
  auto holder = lifecycle::ReadHolder(control);
  if (!holder) return command::Failure(inv.streams.err, holder.error(), inv.secrets);
  if (!holder->has_value()) {
    Print(out, "No lifecycle operation holds the lock of this installation.");
    out.flush();
    return 0;
  }
  for (const std::string& line : lifecycle::DescribeHolder(**holder)) Print(out, line);
  out.flush();
  // A live holder is described to the operator but left alone.
  if ((*holder)->alive) {
    return command::Failure(inv.streams.err,
                            base::Error("the lock holder still runs; refusing to unlock"),
                            inv.secrets);
  }
  // From here on unlock runs under the taken-over lock; every return that skips Release below
  // leaves it held for the next run.
  auto lock = lifecycle::TakeOver(control, (*holder)->text, *inv.host.random, *inv.host.clock);
  if (!lock) return command::Failure(inv.streams.err, lock.error(), inv.secrets);

  backup::ExecStreamer streamer;
  const Dependencies deps = ProductionDependencies(inv, streamer);
  Done done;
  auto backup_journal = lifecycle::ReadJournal(control, lifecycle::kBackupJournal);
  auto restore_journal = lifecycle::ReadJournal(control, lifecycle::kRestoreJournal);
  // A default Status is success, so with neither journal present unlock goes straight to the
  // sweep.
  base::Status finished;
  if (!backup_journal) {
    finished = base::Fail(backup_journal.error());
  } else if (!restore_journal) {
    finished = base::Fail(restore_journal.error());
  } else {
    // The dead run's staged copies go before the rollback stages its own.
    if (*restore_journal) {
      const std::size_t staged = RemoveMatching(fs::path(control) / "restore-staging", "", "");
      if (staged > 0) done.Add(base::Sprintf("removed %d staged archive copy(ies)", staged));
    }
    // The backup is finished before the restore, and the restore is finished only if that
    // succeeded.
    if (*backup_journal) finished = FinishBackup(inv.installation, deps, **backup_journal, done);
    if (finished && *restore_journal) {
      finished = FinishRestore(inv.installation, deps, **restore_journal, done);
    }
  }
  // On failure, what was already done is still reported. Sweep, journal removal and release are
  // skipped, so the next run sees the same journals.
  if (!finished) {
    for (const std::string& line : done.lines) Print(out, line);
    out.flush();
    command::Diagnostic(inv.streams.err, finished.error().Message(), inv.secrets);
    command::Diagnostic(inv.streams.err,
                        "the lock stays held; run krv unlock again once the cause is repaired",
                        inv.secrets);
    return 1;
  }
  // Reached only when both journals were read, so dereferencing restore_journal is valid; it may
  // still hold no journal.
  Sweep(inv.installation, *restore_journal, done);
  std::vector<base::Error> errors;
  // Both journal names are attempted even if the first removal fails.
  for (const char* name : {lifecycle::kBackupJournal, lifecycle::kRestoreJournal}) {
    if (auto st = lifecycle::RemoveJournal(control, name); !st) errors.push_back(st.error());
  }
  if (auto pi = PiFinisher(inv.installation)) {
    done.Add("an interrupted Pi operation remains; finish it with: " + *pi);
  }
  // The lock is released only once both journals are gone; otherwise it stays held and the errors
  // are reported.
  if (errors.empty()) {
    if (auto st = (*lock)->Release(); !st) errors.push_back(st.error());
  }
  for (const std::string& line : done.lines) Print(out, line);
  if (!errors.empty()) {
    out.flush();
    return command::Failure(inv.streams.err, base::Join(std::move(errors)), inv.secrets);
  }
  Print(out, "Lifecycle lock released.");
  out.flush();
  return 0;
}

}  // namespace krv::restore
