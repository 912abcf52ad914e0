/*
 * Runs the transaction that replaces the runtime authentication projection under one root
 * directory, and the read-only inspection of that projection. BeginContext opens the root and
 * takes an exclusive flock on it. It then recovers what an interrupted transaction left, depending
 * on whether CURRENT is missing, blocked or ready, and writes a blocked selector carrying a fresh
 * transaction id. Commit stages the new generation, renames it into generations, writes a ready
 * selector naming it with up to two previous generations, and removes every other generation;
 * RestoreIfUnchanged instead writes back the selector found at Begin. Failures found here are
 * ErrIntegrity, while failures returned by store functions are passed on unchanged.
 */
#include "authprojection/projection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "authprojection/store.h"

namespace krv::authprojection {
namespace {

using base::UniqueFd;
using store::StepHook;

// Interval between non-blocking flock attempts while another process holds the lock.
constexpr auto kLockPoll = std::chrono::milliseconds(10);

std::unexpected<base::Error> Integrity() { return base::Fail(ErrIntegrity()); }

// Forwards the error of a failed result of another type; it must only be called on a result that
// failed.
template <class T>
std::unexpected<base::Error> Pass(const base::Result<T>& failed) {
  return base::Fail(failed.error());
}

// Both the set and the size must match, so a duplicated name fails: {"a","a"} gives the set {"a"}
// but a size of 2.
bool HoldsExactly(const std::vector<std::string>& names, std::set<std::string> expected) {
  return std::set<std::string>(names.begin(), names.end()) == expected &&
         names.size() == expected.size();
}

// Every generation of the history must read back.
base::Status ReadHistory(int root, const Spec& spec, const Selector& selector) {
  for (const std::string& previous : selector.PreviousGenerations) {
    if (auto read = store::ReadGeneration(root, spec, previous); !read) return Pass(read);
  }
  return {};
}

// The root must hold exactly CURRENT and generations, the selected and previous generations must
// read back, and generations must hold exactly the named directories. A leftover stage or an
// unnamed generation therefore makes inspection fail.
base::Result<Status> InspectAt(int root, const Spec& spec) {
  base::Result<std::vector<std::string>> names = store::ScanDirectoryNames(root, spec);
  if (!names) return Pass(names);
  if (!HoldsExactly(*names, {std::string(store::kCurrent), std::string(store::kGenerations)})) {
    return Integrity();
  }
  base::Result<Selector> selector = store::ReadSelector(root, spec);
  if (!selector) return Pass(selector);
  if (selector->State == kStateBlocked) {
    // The blocked selector rides along as the error payload, so BlockedSelector can hand its
    // transaction id to the caller.
    return base::Fail(base::Error::WithPayload(ErrBlocked().Message(), *selector, {ErrBlocked()}));
  }
  base::Result<Snapshot> projected = store::ReadGeneration(root, spec, selector->Generation);
  if (!projected) return Pass(projected);
  if (auto history = ReadHistory(root, spec, *selector); !history) return base::Fail(history.error());
  base::Result<UniqueFd> generations = store::OpenDirectoryAt(root, store::kGenerations, spec);
  if (!generations) return Pass(generations);
  base::Result<std::vector<std::string>> kept = store::ScanDirectoryNames(generations->Get(), spec);
  if (!kept) return Pass(kept);
  std::set<std::string> named{selector->Generation};
  named.insert(selector->PreviousGenerations.begin(), selector->PreviousGenerations.end());
  if (!HoldsExactly(*kept, named)) return Integrity();
  return Status{std::move(*selector), std::move(*projected)};
}

// Holds the locked root for its lifetime. blocked_ is true from the blocked selector written in
// Begin until Commit or RestoreIfUnchanged succeeds. prior_ is set only when Begin found a ready
// selector, and before_ is the snapshot the caller expected to find.
class ProjectionTransaction final : public Transaction {
 public:
  ProjectionTransaction(Spec spec, UniqueFd root, std::optional<Snapshot> before,
                        TransactionOptions options)
      : spec_(std::move(spec)),
        root_(std::move(root)),
        before_(std::move(before)),
        options_(std::move(options)) {
    // The hook is passed to every store call and is called with the name of each durable step,
    // such as "rename stage".
    hook_ = options_.after_durable_step;
  }
  // The destructor releases the lock and the descriptor even if the caller never calls Close; any
  // failure is ignored.
  ~ProjectionTransaction() override { (void)Close(); }

  base::Status Begin(const base::Context& ctx, bool require_before);

  base::Result<Status> Commit(const Snapshot& snapshot) override;
  base::Status RestoreIfUnchanged(const Snapshot& snapshot) override;
  base::Status Close() override;

  const std::string& ID() const override { return id_; }
  bool Blocked() const override { return blocked_; }
  const std::optional<Status>& Prior() const override { return prior_; }

 private:
  base::Status Lock(const base::Context& ctx);
  base::Status Initialise();
  base::Status RecoverBlocked(const Selector& blocked);
  base::Status RecoverReady(const Selector& ready, bool require_before);
  base::Status RecoverSelectorTemporaries();
  base::Status RemoveStages(std::string_view transaction);
  base::Status StageGeneration(const Snapshot& snapshot);
  base::Status Retain(const Selector& selector);
  bool Open() const { return !closed_ && root_.Valid(); }

  Spec spec_;
  UniqueFd root_;
  std::optional<Snapshot> before_;
  TransactionOptions options_;
  StepHook hook_;
  std::string id_;
  std::optional<Status> prior_;
  bool blocked_ = false;
  bool closed_ = false;
};

// Retries a non-blocking exclusive flock. EINTR retries at once, any error other than EWOULDBLOCK
// fails, and a held lock sleeps kLockPoll on the injected clock, or the system clock if none is
// given.
base::Status ProjectionTransaction::Lock(const base::Context& ctx) {
  base::SystemClock system_clock;
  base::Clock* clock = options_.clock != nullptr ? options_.clock : &system_clock;
  for (;;) {
    if (::flock(root_.Get(), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Integrity();
    // A failed sleep or a finished context ends the wait with the context's error, or ErrCanceled
    // if the context reports none.
    if (!clock->Sleep(ctx, kLockPoll) || ctx.Done()) {
      return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
    }
  }
}

// No selector: only an empty root may be begun. An empty generations
// directory and selector temporaries are what an interrupted first
// transaction leaves before its first selector; they are cleared first.
base::Status ProjectionTransaction::Initialise() {
  const int root = root_.Get();
  base::Result<std::vector<std::string>> names = store::ScanDirectoryNames(root, spec_);
  if (!names) return base::Fail(names.error());
  bool cleared = false;
  for (const std::string& name : *names) {
    if (name == store::kGenerations) {
      // generations is removed only if it is a real directory (not followed as a symlink) owned by
      // the configured UID or the effective user.
      struct stat st {};
      if (::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
          (st.st_uid != spec_.UID && st.st_uid != ::geteuid())) {
        return Integrity();
      }
      // Removing a directory fails unless it is empty: nothing published is lost.
      if (::unlinkat(root, name.c_str(), AT_REMOVEDIR) != 0) return Integrity();
      if (hook_) hook_("remove empty generations");
    } else if (auto removed = store::RemoveSelectorTemporary(root, name, spec_, hook_); !removed) {
      return removed;
    }
    cleared = true;
  }
  // The root is synced only if something was removed, so that the removals are durable before
  // generations is created again.
  if (cleared) {
    if (auto synced = store::SyncDirectory(root, "sync root", hook_); !synced) return synced;
  }
  base::Result<UniqueFd> generations = store::MakeDirectoryAt(root, store::kGenerations, spec_, hook_);
  if (!generations) return base::Fail(generations.error());
  return {};
}

// Every root entry other than CURRENT and generations is handed to RemoveSelectorTemporary, and
// the first failure stops the scan. Both CURRENT and generations must be present, and the root is
// always synced.
base::Status ProjectionTransaction::RecoverSelectorTemporaries() {
  const int root = root_.Get();
  base::Result<std::vector<std::string>> names = store::ScanDirectoryNames(root, spec_);
  if (!names) return base::Fail(names.error());
  bool has_current = false;
  bool has_generations = false;
  for (const std::string& name : *names) {
    if (name == store::kCurrent) {
      has_current = true;
    } else if (name == store::kGenerations) {
      has_generations = true;
    } else if (auto removed = store::RemoveSelectorTemporary(root, name, spec_, hook_); !removed) {
      return removed;
    }
  }
  if (!has_current || !has_generations) return Integrity();
  return store::SyncDirectory(root, "sync root", hook_);
}

// Removes the stage directories of one transaction, whatever a crash left in
// them; every other entry of generations must be a generation directory.
base::Status ProjectionTransaction::RemoveStages(std::string_view transaction) {
  base::Result<UniqueFd> generations = store::OpenDirectoryAt(root_.Get(), store::kGenerations, spec_);
  if (!generations) return base::Fail(generations.error());
  base::Result<std::vector<std::string>> names =
      store::ScanDirectoryNames(generations->Get(), spec_);
  if (!names) return base::Fail(names.error());
  for (const std::string& name : *names) {
    if (store::IsStageOf(name, transaction)) {
      if (auto removed = store::RemoveConfinedDirectory(generations->Get(), name, spec_,
                                                        store::Ownership::kLeftover, hook_);
          !removed) {
        return removed;
      }
    } else if (!ValidGeneration(name) ||
               !store::OpenDirectoryAt(generations->Get(), name, spec_)) {
      return Integrity();
    }
  }
  return store::SyncDirectory(generations->Get(), "sync generations", hook_);
}

// The blocked selector names the interrupted transaction, so only that transaction's stages are
// removed. CURRENT stays blocked until Begin writes a new blocked selector with a fresh id.
base::Status ProjectionTransaction::RecoverBlocked(const Selector& blocked) {
  if (auto stages = RemoveStages(blocked.Transaction); !stages) return stages;
  return RecoverSelectorTemporaries();
}

// Clears selector temporaries first, so the root then has to hold exactly CURRENT and generations.
// Retain removes unnamed generations before InspectAt checks the result, and the inspected status
// becomes prior_ for Commit's history and for RestoreIfUnchanged.
base::Status ProjectionTransaction::RecoverReady(const Selector& ready, bool require_before) {
  if (auto temporaries = RecoverSelectorTemporaries(); !temporaries) return temporaries;
  const int root = root_.Get();
  base::Result<std::vector<std::string>> names = store::ScanDirectoryNames(root, spec_);
  if (!names) return base::Fail(names.error());
  if (!HoldsExactly(*names, {std::string(store::kCurrent), std::string(store::kGenerations)})) {
    return Integrity();
  }
  if (auto read = store::ReadGeneration(root, spec_, ready.Generation); !read) {
    return base::Fail(read.error());
  }
  if (auto history = ReadHistory(root, spec_, ready); !history) return history;
  if (auto retained = Retain(ready); !retained) return retained;
  base::Result<Status> status = InspectAt(root, spec_);
  if (!status) return base::Fail(status.error());
  prior_ = std::move(*status);
  // With require_before, the caller's snapshot must exist and name the generation currently
  // selected; a missing before_ fails as well.
  if (require_before && (!before_ || before_->Generation != prior_->Current.Generation)) {
    return Integrity();
  }
  return {};
}

// Branches on CURRENT. A missing file allows a fresh initialisation, while one that exists but
// does not read fails. A blocked selector is recovered, and a ready one goes through RecoverReady;
// both the missing and blocked branches are refused when require_before is set, because no ready
// state is there to compare. Only after recovery is the new blocked selector written, so Inspect
// reports ErrBlocked until this transaction ends.
base::Status ProjectionTransaction::Begin(const base::Context& ctx, bool require_before) {
  if (auto locked = Lock(ctx); !locked) return locked;
  const int root = root_.Get();
  base::Result<Selector> selector = store::ReadSelector(root, spec_);
  if (!selector) {
    base::Result<bool> missing = store::MissingAt(root, store::kCurrent);
    if (!missing || !*missing || require_before) return Integrity();
    if (auto initialised = Initialise(); !initialised) return initialised;
  } else if (selector->State == kStateBlocked) {
    if (require_before) return Integrity();
    if (auto recovered = RecoverBlocked(*selector); !recovered) return recovered;
  } else if (auto recovered = RecoverReady(*selector, require_before); !recovered) {
    return recovered;
  }
  base::SystemRandom system_random;
  base::RandomSource* random = options_.random != nullptr ? options_.random : &system_random;
  // The random source can be injected; the result must be 32 lower-case hex digits or Begin fails.
  base::Result<std::string> id = base::RandomHex(*random, 16);
  if (!id || !ValidTransaction(*id)) return Integrity();
  id_ = std::move(*id);
  Selector blocked{1, std::string(kStateBlocked), id_, {}, {}};
  if (auto written = store::WriteSelector(root, spec_, blocked, hook_); !written) return written;
  blocked_ = true;
  return {};
}

// Generations are content addressed. If a directory with the new name already reads back, it
// already holds the same bytes and is reused without staging.
base::Status ProjectionTransaction::StageGeneration(const Snapshot& snapshot) {
  const int root = root_.Get();
  base::Result<UniqueFd> generations = store::OpenDirectoryAt(root, store::kGenerations, spec_);
  if (!generations) return base::Fail(generations.error());
  const int gens = generations->Get();
  base::Result<bool> missing = store::MissingAt(gens, snapshot.Generation);
  if (!missing) return base::Fail(missing.error());
  if (!*missing) {
    if (store::ReadGeneration(root, spec_, snapshot.Generation)) return {};
    // A directory under the new name that does not read back is what an
    // interrupted removal leaves; it is cleared only while this transaction
    // holds the projection blocked.
    base::Result<Selector> current = store::ReadSelector(root, spec_);
    // Rereads CURRENT, so the directory is removed only while the selector on disk is this
    // transaction's blocked one.
    if (!current || current->State != kStateBlocked || current->Transaction != id_) {
      return Integrity();
    }
    if (auto removed = store::RemoveConfinedDirectory(gens, snapshot.Generation, spec_,
                                                      store::Ownership::kProjection, hook_);
        !removed) {
      return removed;
    }
  }
  const std::string stage = store::StageName(id_, snapshot.Generation);
  // A stage left by an earlier failed Commit of this transaction is cleared first.
  if (base::Result<bool> stage_missing = store::MissingAt(gens, stage); !stage_missing) {
    return base::Fail(stage_missing.error());
  } else if (!*stage_missing) {
    if (auto removed = store::RemoveConfinedDirectory(gens, stage, spec_,
                                                      store::Ownership::kLeftover, hook_);
        !removed) {
      return removed;
    }
  }
  base::Result<UniqueFd> made = store::MakeDirectoryAt(gens, stage, spec_, hook_);
  if (!made) return base::Fail(made.error());
  UniqueFd dir = std::move(*made);
  // Compares the stat of the named stage with that of the opened descriptor, so the files are
  // written into the directory that actually sits under the stage name.
  struct stat held {};
  struct stat named {};
  if (::fstatat(gens, stage.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(dir.Get(), &held) != 0 || !store::SameStat(named, held)) {
    return Integrity();
  }
  base::Result<std::string> manifest = EncodeManifest(NewManifest(snapshot));
  if (!manifest) return base::Fail(manifest.error());
  if (auto w = store::WriteRegularAt(dir.Get(), store::kAuthFile, spec_, snapshot.Auth, hook_); !w) {
    return w;
  }
  if (snapshot.Mode == kModeLocal) {
    if (auto w = store::WriteRegularAt(dir.Get(), store::kUsersFile, spec_, snapshot.Users, hook_);
        !w) {
      return w;
    }
  }
  if (auto w = store::WriteRegularAt(dir.Get(), store::kManifestFile, spec_, *manifest, hook_); !w) {
    return w;
  }
  // The stage is synced before the rename and generations after it, so the generation only appears
  // under its name once its files are durable; the read-back then checks what was published.
  if (auto synced = store::SyncDirectory(dir.Get(), "sync stage", hook_); !synced) return synced;
  if (::renameat(gens, stage.c_str(), gens, snapshot.Generation.c_str()) != 0) return Integrity();
  if (hook_) hook_("rename stage");
  if (auto synced = store::SyncDirectory(gens, "sync generations", hook_); !synced) return synced;
  base::Result<Snapshot> staged = store::ReadGeneration(root, spec_, snapshot.Generation);
  if (!staged || staged->Generation != snapshot.Generation) return Integrity();
  return {};
}

// Keeps exactly the generations the selector names. A generation directory
// that is not named is removed; one that no longer reads back (an interrupted
// removal) is removed too, as long as it holds nothing but the store's files.
base::Status ProjectionTransaction::Retain(const Selector& selector) {
  const int root = root_.Get();
  base::Result<UniqueFd> generations = store::OpenDirectoryAt(root, store::kGenerations, spec_);
  if (!generations) return base::Fail(generations.error());
  base::Result<std::vector<std::string>> names =
      store::ScanDirectoryNames(generations->Get(), spec_);
  if (!names) return base::Fail(names.error());
  std::set<std::string> named{selector.Generation};
  named.insert(selector.PreviousGenerations.begin(), selector.PreviousGenerations.end());
  for (const std::string& name : *names) {
    // Any entry that is not a 64-digit name, a stage included, fails here, so stages must be
    // renamed or removed before Retain runs.
    if (!ValidGeneration(name)) return Integrity();
    if (named.contains(name)) {
      if (auto read = store::ReadGeneration(root, spec_, name); !read) {
        return base::Fail(read.error());
      }
      continue;
    }
    if (auto removed = store::RemoveConfinedDirectory(generations->Get(), name, spec_,
                                                      store::Ownership::kProjection, hook_);
        !removed) {
      return removed;
    }
  }
  if (auto synced = store::SyncDirectory(generations->Get(), "sync generations", hook_); !synced) {
    return synced;
  }
  return store::SyncDirectory(root, "sync root", hook_);
}

base::Result<Status> ProjectionTransaction::Commit(const Snapshot& snapshot) {
  if (!Open() || !blocked_) return Integrity();
  if (auto valid = ValidateSnapshot(snapshot); !valid) return base::Fail(valid.error());
  if (auto staged = StageGeneration(snapshot); !staged) return base::Fail(staged.error());
  // History takes the prior current generation and then its previous ones, skipping the new
  // generation and repeats, up to kMaxPreviousGenerations. For example, with prior G1 and [G2,G3]
  // and new G4 the history is [G1,G2], and Retain removes G3; with new G1 it is [G2,G3].
  std::vector<std::string> history;
  if (prior_) {
    std::vector<std::string> candidates{prior_->Current.Generation};
    candidates.insert(candidates.end(), prior_->Current.PreviousGenerations.begin(),
                      prior_->Current.PreviousGenerations.end());
    for (const std::string& candidate : candidates) {
      if (history.size() == kMaxPreviousGenerations) break;
      if (!ValidGeneration(candidate) || candidate == snapshot.Generation ||
          std::find(history.begin(), history.end(), candidate) != history.end()) {
        continue;
      }
      history.push_back(candidate);
    }
  }
  Selector ready{1, std::string(kStateReady), id_, snapshot.Generation, history};
  const int root = root_.Get();
  if (auto written = store::WriteSelector(root, spec_, ready, hook_); !written) {
    return base::Fail(written.error());
  }
  base::Result<Snapshot> selected = store::ReadGeneration(root, spec_, snapshot.Generation);
  if (!selected || selected->Generation != snapshot.Generation) return Integrity();
  // From here the projection is ready on the new generation. A later failure in Retain or
  // InspectAt is still reported, but a second Commit is refused because blocked_ is false.
  blocked_ = false;
  if (auto retained = Retain(ready); !retained) return base::Fail(retained.error());
  base::Result<Status> status = InspectAt(root, spec_);
  if (!status) return status;
  if (status->Current.Generation != snapshot.Generation) return Integrity();
  return status;
}

base::Status ProjectionTransaction::RestoreIfUnchanged(const Snapshot& snapshot) {
  // Restoring requires a Begin that found a ready selector and a caller snapshot, and the snapshot
  // given must be that same generation.
  if (!Open() || !blocked_ || !before_ || !prior_) return Integrity();
  if (auto valid = ValidateSnapshot(snapshot); !valid) return valid;
  if (snapshot.Generation != before_->Generation) return Integrity();
  // A failed Commit of this transaction may have left its stage behind.
  if (auto stages = RemoveStages(id_); !stages) return stages;
  const int root = root_.Get();
  // Writes back the selector read at Begin, with the earlier transaction id, not this
  // transaction's id.
  if (auto written = store::WriteSelector(root, spec_, prior_->Current, hook_); !written) {
    return written;
  }
  base::Result<Status> status = InspectAt(root, spec_);
  if (!status || status->Current.Generation != before_->Generation) return Integrity();
  blocked_ = false;
  return {};
}

// Close is idempotent. Unlocking and closing are both attempted even if the first fails, and
// either failure is reported as ErrIntegrity.
base::Status ProjectionTransaction::Close() {
  if (closed_) return {};
  closed_ = true;
  if (!root_.Valid()) return {};
  bool ok = ::flock(root_.Get(), LOCK_UN) == 0;
  ok = root_.Close() && ok;
  if (!ok) return Integrity();
  return {};
}

}  // namespace

// Inspect takes no flock, so a running transaction shows up as ErrBlocked while its selector is
// blocked.
base::Result<Status> Inspect(const Spec& spec) {
  base::Result<UniqueFd> root = store::OpenRoot(spec);
  if (!root) return Pass(root);
  return InspectAt(root->Get(), spec);
}

// Returns the selector carried by an ErrBlocked error from inspection, or null for any other
// error.
const Selector* BlockedSelector(const base::Error& error) {
  if (!error.Is(ErrBlocked())) return nullptr;
  return error.As<Selector>();
}

base::Result<std::unique_ptr<Transaction>> BeginContext(const base::Context& ctx, const Spec& spec,
                                                        const std::optional<Snapshot>& before,
                                                        bool require_before,
                                                        const TransactionOptions& options) {
  // A context that is already done fails before the root is opened, and an invalid expected
  // snapshot fails before any lock is taken.
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (before) {
    if (auto valid = ValidateSnapshot(*before); !valid) return base::Fail(valid.error());
  }
  base::Result<UniqueFd> root = store::OpenRoot(spec);
  if (!root) return Pass(root);
  auto transaction =
      std::make_unique<ProjectionTransaction>(spec, std::move(*root), before, options);
  // If Begin fails, the transaction is closed at once, so the lock and root descriptor are
  // released before the error returns.
  if (auto begun = transaction->Begin(ctx, require_before); !begun) {
    (void)transaction->Close();
    return base::Fail(begun.error());
  }
  return std::unique_ptr<Transaction>(std::move(transaction));
}

}  // namespace krv::authprojection
