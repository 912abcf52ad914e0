/*
 * Keeps the runtime authentication projection in step with changes to the canonical authentication
 * files. Begin takes an exclusive flock on a private lock file in the canonical directory, runs an
 * optional check, and opens an authprojection session, recording the projected state it found in
 * before_. The caller then either publishes or restores. Publishing snapshots the canonical files
 * under their own lock, commits, and demands a ready projection at the same generation and
 * revision. Restoring puts back before_, but only when the canonical generation has not moved.
 * Close re-checks a publication, releases the session and unlocks. RunProjectedMutation and
 * PublishProjectedCanonical wrap this sequence, and errors gathered along the way are joined into
 * one.
 */
#include "authconfig/projection_transaction.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "authconfig/errors.h"
#include "authconfig/store.h"
#include "authprojection/format.h"
#include "safeio/files.h"

namespace krv::authconfig {
namespace {

// Failures in this file are reduced to this one error, so callers never learn which check failed.
std::unexpected<base::Error> Coordination() { return base::Fail(ErrProjectionCoordination()); }

// Joins the errors collected by one operation (one error stays as it is).
base::Status Collected(std::vector<base::Error> errors) {
  // Returns success for no errors. Otherwise the errors are joined into one, with a single error
  // kept as it is.
  if (errors.empty()) return {};
  return base::Fail(base::Join(std::move(errors)));
}

int OpenLockFile(int dir, bool create) {
  const std::string name(kTransactionLockFile);
  // O_NOFOLLOW refuses a symlink in place of the lock file. O_EXCL on create means an existing
  // file is never taken as newly made. An open interrupted by EINTR is retried.
  int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (create) flags |= O_CREAT | O_EXCL;
  for (;;) {
    int fd = ::openat(dir, name.c_str(), flags, 0600);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool LockFileShape(const struct stat& st) {
  // The file must be regular, have exactly one link, be owned by the effective user and have mode
  // exactly 0600.
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0600;
}

// The open lock file and its name in the directory describe one safe file.
bool LockFileMatches(int dir, int file) {
  struct stat opened {};
  struct stat named {};
  const std::string name(kTransactionLockFile);
  // The device and inode of the open descriptor must equal those of the name, so a file that was
  // swapped or renamed under that name is refused.
  return ::fstat(file, &opened) == 0 && LockFileShape(opened) &&
         ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && LockFileShape(named) &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Opens (creating when missing) and locks the outer transaction lock.
base::Status AcquireTransactionLock(const base::Context& ctx, const std::string& directory,
                                    base::UniqueFd& dir_out, base::UniqueFd& file_out) {
  // The directory is validated by path, then opened with O_NOFOLLOW and checked again with fstat:
  // it must be owned by the effective user with no group or other permission bits.
  if (ctx.Done() || !safeio::ValidatePrivateDirectory(directory)) return Coordination();
  base::UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!dir.Valid() || ::fstat(dir.Get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Coordination();
  }
  base::UniqueFd file;
  // At most two attempts: open an existing file, or create it exclusively. EEXIST means another
  // process created it in between, so the next attempt opens that file.
  for (int attempt = 0; attempt < 2 && !file.Valid(); ++attempt) {
    file = base::UniqueFd(OpenLockFile(dir.Get(), false));
    if (file.Valid()) break;
    if (errno != ENOENT) return Coordination();
    file = base::UniqueFd(OpenLockFile(dir.Get(), true));
    if (!file.Valid()) {
      if (errno == EEXIST) continue;
      return Coordination();
    }
    // fchmod sets 0600 whatever the umask. The two fsync calls make the new file and its directory
    // entry durable before the file is used.
    if (::fchmod(file.Get(), 0600) != 0 || ::fsync(file.Get()) != 0 || ::fsync(dir.Get()) != 0) {
      return Coordination();
    }
  }
  if (!file.Valid() || !LockFileMatches(dir.Get(), file.Get())) return Coordination();
  // A non-blocking flock is polled every 10 ms, so the context can end the wait. When WaitFor
  // returns true, the wait ends as a coordination failure.
  while (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Coordination();
    if (ctx.WaitFor(std::chrono::milliseconds(10))) return Coordination();
  }
  // Checked again after locking, because the name may have been replaced while this process
  // waited. The lock would then be held on a file no longer in the directory.
  if (!LockFileMatches(dir.Get(), file.Get())) return Coordination();
  // The descriptors are handed out only on full success. On any earlier return, the UniqueFd
  // locals close them.
  dir_out = std::move(dir);
  file_out = std::move(file);
  return {};
}

// The canonical snapshot as the projection store sees it.
base::Result<authprojection::Snapshot> CanonicalSnapshot(const std::string& directory) {
  base::Result<CanonicalBytes> bytes = LoadSnapshotBytes(directory);
  if (!bytes) return base::Fail(bytes.error());
  // The snapshot is built from the same canonical bytes that the store loads. Publish and Restore
  // compare its generation and revision with the projected state.
  return authprojection::NewSnapshot(bytes->Mode, bytes->Auth, bytes->Users);
}

// Runs fn under the canonical directory's lock. A failure to take the lock
// is a coordination failure; a failure to release it adds a cleanup failure.
base::Status WithCanonicalLock(const base::Context& ctx, const std::string& directory,
                               const std::function<base::Status()>& fn) {
  base::Result<AuthLock> lock = AcquireLock(ctx, directory);
  // Any lock failure becomes a coordination failure, and fn is not run.
  if (!lock) return Coordination();
  std::vector<base::Error> errors;
  // fn's error and a release failure are both kept, in that order.
  if (base::Status done = fn(); !done) errors.push_back(done.error());
  if (!lock->Release()) errors.push_back(ErrProjectionCleanup());
  return Collected(std::move(errors));
}

// Whether a refused change could put the projection back as it was: the
// canonical lock file is absent or a private file, and a configured
// directory loads. A directory not configured yet has nothing to restore.
base::Status CanonicalFilesRestorable(const std::string& directory) {
  struct stat st {};
  const std::string lock = directory + "/" + std::string(kLockFile);
  // A missing lock file is fine. A lock file that is present must be a private regular file, and
  // any other lstat error refuses.
  if (::lstat(lock.c_str(), &st) == 0) {
    if (!safeio::ValidatePrivateRegular(lock)) return Coordination();
  } else if (errno != ENOENT) {
    return Coordination();
  }
  const std::string auth = directory + "/" + std::string(kAuthFile);
  if (::lstat(auth.c_str(), &st) != 0) {
    // With no auth file the directory is not configured yet, so there is nothing to restore and
    // the check passes.
    if (errno == ENOENT) return {};
    return Coordination();
  }
  // A configured directory must load as a snapshot, otherwise a later restore could not compare
  // generations.
  if (!CanonicalSnapshot(directory)) return Coordination();
  return {};
}

}  // namespace

const base::Error& ErrProjectionCoordination() {
  static const base::Error e("authentication projection coordination failed");
  return e;
}
const base::Error& ErrProjectionMutation() {
  static const base::Error e("authentication projection mutation failed");
  return e;
}
const base::Error& ErrProjectionPublication() {
  static const base::Error e("authentication projection publication failed");
  return e;
}
const base::Error& ErrProjectionCleanup() {
  static const base::Error e("authentication projection cleanup failed");
  return e;
}

ProjectionTarget TargetOf(const config::Installation& installation) {
  const config::RuntimeProjection& projection = installation.RuntimeAuthProjection();
  return ProjectionTarget{installation.AuthenticationDirectory(),
                          authprojection::Spec{projection.Directory, projection.UID, projection.GID}};
}

ExternalProjectionTransaction::ExternalProjectionTransaction(const base::Context& ctx,
                                                             ProjectionTarget target,
                                                             ProjectionOptions options,
                                                             OuterLock lock)
    : ctx_(ctx), target_(std::move(target)), options_(std::move(options)), lock_(std::move(lock)) {}

ExternalProjectionTransaction::~ExternalProjectionTransaction() { (void)Close(); }

base::Result<std::unique_ptr<ExternalProjectionTransaction>> ExternalProjectionTransaction::Begin(
    const base::Context& ctx, const ProjectionTarget& target, ProjectionOptions options,
    const std::function<base::Status()>& before_blocking) {
  // The private-directory check happens before the lock is taken. AcquireTransactionLock repeats
  // it.
  if (!safeio::ValidatePrivateDirectory(target.CanonicalDirectory)) return Coordination();
  OuterLock lock;
  if (!AcquireTransactionLock(ctx, target.CanonicalDirectory, lock.dir, lock.file)) {
    return Coordination();
  }
  // The constructor is private, so instances come only from Begin, which already holds the outer
  // lock.
  std::unique_ptr<ExternalProjectionTransaction> txn(
      new ExternalProjectionTransaction(ctx, target, std::move(options), std::move(lock)));
  if (before_blocking) {
    if (base::Status checked = before_blocking(); !checked) {
      std::vector<base::Error> errors{ErrProjectionCoordination()};
      // closed_ is set before cleanup, so the destructor's Close does nothing more.
      txn->closed_ = true;
      if (!txn->CloseOuterLock()) errors.push_back(ErrProjectionCleanup());
      return base::Fail(base::Join(std::move(errors)));
    }
  }
  if (base::Status begun = txn->BeginProjection(ctx); !begun) {
    std::vector<base::Error> errors{ErrProjectionCoordination()};
    txn->closed_ = true;
    // A failure to release the session or to unlock becomes a single cleanup error beside the
    // coordination error.
    if (!txn->ReleaseProjection() || !txn->CloseOuterLock()) errors.push_back(ErrProjectionCleanup());
    return base::Fail(base::Join(std::move(errors)));
  }
  return txn;
}

base::Status ExternalProjectionTransaction::BeginProjection(const base::Context& ctx) {
  // before_ becomes the projected state found before this session. When Inspect fails, it stays
  // empty and the session begins without a prior state.
  before_.reset();
  if (base::Result<authprojection::Status> status = authprojection::Inspect(target_.Spec); status) {
    before_ = status->Projected;
  }
  auto begun = authprojection::BeginContext(ctx, target_.Spec, before_, before_.has_value(),
                                            options_.Store);
  if (!begun) return Coordination();
  projection_ = std::move(*begun);
  return {};
}

base::Status ExternalProjectionTransaction::ReleaseProjection() {
  if (!projection_) return {};
  // The session is reset even when closing it fails, so a second call returns success with nothing
  // to do.
  base::Status closed = projection_->Close();
  projection_.reset();
  return closed;
}

base::Status ExternalProjectionTransaction::EnsureBlocked() {
  // Both steps run even when the first fails: the old session is closed, then a new one is opened
  // from the current projected state.
  const bool released = ReleaseProjection().has_value();
  const bool blocked = BeginProjection(base::Context::Background()).has_value();
  if (!released || !blocked) return Coordination();
  return {};
}

base::Status ExternalProjectionTransaction::CloseOuterLock() {
  // Unlocking and closing are each attempted even after an earlier failure. Any failure becomes
  // one cleanup error.
  bool good = true;
  if (lock_.file.Valid()) {
    good = ::flock(lock_.file.Get(), LOCK_UN) == 0 && good;
    good = lock_.file.Close() && good;
  }
  if (lock_.dir.Valid()) good = lock_.dir.Close() && good;
  if (!good) return base::Fail(ErrProjectionCleanup());
  return {};
}

PublishResult ExternalProjectionTransaction::PublishCanonical() { return Publish(ctx_); }

PublishResult ExternalProjectionTransaction::Publish(const base::Context& ctx) {
  PublishResult result;
  // Publishing after Close is refused.
  if (closed_) {
    result.Error = ErrProjectionCoordination();
    return result;
  }
  // A session released by an earlier successful publish is opened again here.
  if (!projection_ && !BeginProjection(ctx)) {
    result.Error = ErrProjectionCoordination();
    return result;
  }
  bool committed = false;
  authprojection::Snapshot canonical;
  authprojection::Status published;
  // Reading the canonical snapshot and committing happen under the canonical lock, so the files
  // cannot change between the two.
  base::Status step = WithCanonicalLock(ctx, target_.CanonicalDirectory, [&]() -> base::Status {
    base::Result<authprojection::Snapshot> snapshot = CanonicalSnapshot(target_.CanonicalDirectory);
    if (!snapshot) return Coordination();
    canonical = *snapshot;
    base::Result<authprojection::Status> status = projection_->Commit(canonical);
    if (!status) return Coordination();
    committed = true;
    published = *status;
    // A commit counts only when the projection is ready and carries the canonical generation and
    // revision that were just read.
    if (published.Current.State != authprojection::kStateReady ||
        published.Projected.Generation != canonical.Generation ||
        published.Projected.CanonicalRevision != canonical.CanonicalRevision) {
      return Coordination();
    }
    return {};
  });
  // The failed result reports the blocked state with the canonical revision read, which is empty
  // if the snapshot failed. EnsureBlocked runs only when a commit actually took place.
  if (!step) {
    std::vector<base::Error> errors{ErrProjectionPublication()};
    if (committed && !EnsureBlocked()) errors.push_back(ErrProjectionCleanup());
    result.Error = base::Join(std::move(errors));
    result.Status.State = std::string(authprojection::kStateBlocked);
    result.Status.CanonicalRevision = canonical.CanonicalRevision;
    return result;
  }
  // Set before the session is released. Close uses it to re-check the publication once the session
  // is gone.
  published_ = true;
  if (!ReleaseProjection()) {
    std::vector<base::Error> errors{ErrProjectionCleanup()};
    if (!EnsureBlocked()) errors.push_back(ErrProjectionCoordination());
    result.Error = base::Join(std::move(errors));
  }
  result.Status.State = published.Current.State;
  result.Status.Generation = published.Projected.Generation;
  result.Status.CanonicalRevision = published.Projected.CanonicalRevision;
  // On this path the lambda has already checked the same three conditions, so Equal is true unless
  // the checks differ.
  result.Status.Equal = published.Current.State == authprojection::kStateReady &&
                        published.Projected.Generation == canonical.Generation &&
                        published.Projected.CanonicalRevision == canonical.CanonicalRevision;
  return result;
}

base::Status ExternalProjectionTransaction::RestorePriorIfCanonicalUnchanged() {
  return Restore(ctx_);
}

base::Status ExternalProjectionTransaction::Restore(const base::Context& ctx) {
  // A restore needs an open session and a recorded prior state.
  if (closed_ || !projection_ || !before_) return Coordination();
  base::Status restored = WithCanonicalLock(ctx, target_.CanonicalDirectory, [&]() -> base::Status {
    base::Result<authprojection::Snapshot> snapshot = CanonicalSnapshot(target_.CanonicalDirectory);
    // The prior state is put back only when the canonical generation still equals the prior
    // projected generation, that is, only when the failed mutation left the files as they were.
    if (!snapshot || snapshot->Generation != before_->Generation) return Coordination();
    if (!projection_->RestoreIfUnchanged(*before_)) return Coordination();
    return {};
  });
  if (!restored) return Coordination();
  return ReleaseProjection();
}

base::Status ExternalProjectionTransaction::Close() {
  if (closed_) return {};
  std::vector<base::Error> errors;
  if (published_ && !projection_) {
    // Re-check the publication: a ready projection whose canonical files
    // still match is selected again as it was; anything else stays blocked.
    const base::Context never = base::Context::Background();
    // Begins a new session and restores with a background context rather than the transaction's
    // context. A failure at either step adds a coordination error.
    if (!BeginProjection(never) || !Restore(never)) errors.push_back(ErrProjectionCoordination());
  }
  // Set before release and unlock, so any later Close returns at once and any later Publish is
  // refused.
  closed_ = true;
  if (!ReleaseProjection()) errors.push_back(ErrProjectionCleanup());
  if (base::Status unlocked = CloseOuterLock(); !unlocked) errors.push_back(unlocked.error());
  return Collected(std::move(errors));
}

base::Result<std::unique_ptr<ExternalProjectionTransaction>> BeginExternalProjectionTransaction(
    const base::Context& ctx, const ProjectionTarget& target, ProjectionOptions options) {
  return ExternalProjectionTransaction::Begin(ctx, target, std::move(options));
}

base::Status RunProjectedMutation(const base::Context& ctx, const ProjectionTarget& target,
                                  const CanonicalMutation& mutation, ProjectionOptions options) {
  // An empty mutation is refused before any lock is taken.
  if (!mutation) return base::Fail(ErrProjectionMutation());
  // The restorability check runs while the outer lock is held and before the projection session
  // begins. A failure ends Begin with a coordination error.
  auto txn = ExternalProjectionTransaction::Begin(
      ctx, target, std::move(options),
      [&target] { return CanonicalFilesRestorable(target.CanonicalDirectory); });
  if (!txn) return base::Fail(txn.error());
  std::vector<base::Error> errors;
  // If the mutation fails, the prior projection is restored. A failed restore adds a cleanup error
  // after the mutation error.
  if (base::Status changed = mutation(); !changed) {
    errors.push_back(ErrProjectionMutation());
    if (!(*txn)->RestorePriorIfCanonicalUnchanged()) errors.push_back(ErrProjectionCleanup());
  } else if (PublishResult published = (*txn)->PublishCanonical(); published.Error) {
    // ErrProjectionPublication leads the list unless the error is already that error, and the
    // publication's own error follows it.
    if (!published.Error->Is(ErrProjectionPublication())) errors.push_back(ErrProjectionPublication());
    errors.push_back(*published.Error);
  }
  // Close runs on every path after Begin succeeds.
  if (!(*txn)->Close()) errors.push_back(ErrProjectionCleanup());
  return Collected(std::move(errors));
}

PublishResult PublishProjectedCanonical(const base::Context& ctx, const ProjectionTarget& target,
                                        ProjectionOptions options) {
  auto txn = ExternalProjectionTransaction::Begin(ctx, target, std::move(options));
  // A failed Begin returns a default status together with its error.
  if (!txn) return PublishResult{{}, txn.error()};
  PublishResult result = (*txn)->PublishCanonical();
  // A failure to close is joined after any publication error, so the publication error stays
  // first.
  if (!(*txn)->Close()) {
    std::vector<base::Error> errors;
    if (result.Error) errors.push_back(*result.Error);
    errors.push_back(ErrProjectionCleanup());
    result.Error = base::Join(std::move(errors));
  }
  return result;
}

base::Result<ProjectionStatus> RuntimeAuthProjectionStatus(const config::Installation& installation) {
  const auto refused = [] { return base::Fail(ErrAuthenticationRefused()); };
  // An installation without a runtime projection is refused without reading any files.
  if (!installation.HasRuntimeAuthProjection()) return refused();
  const ProjectionTarget target = TargetOf(installation);
  base::Result<authprojection::Snapshot> canonical = CanonicalSnapshot(target.CanonicalDirectory);
  if (!canonical) return refused();
  base::Result<authprojection::Status> inspected = authprojection::Inspect(target.Spec);
  if (!inspected) {
    // A blocked projection is reported as state blocked, with no generation and Equal false. Any
    // other inspection error is refused.
    if (!inspected.error().Is(authprojection::ErrBlocked())) return refused();
    return ProjectionStatus{std::string(authprojection::kStateBlocked), "",
                            canonical->CanonicalRevision, false};
  }
  ProjectionStatus status;
  status.State = inspected->Current.State;
  status.Generation = inspected->Projected.Generation;
  status.CanonicalRevision = canonical->CanonicalRevision;
  // Equal holds only when the projection is ready and matches the canonical generation and
  // revision.
  status.Equal = status.State == authprojection::kStateReady &&
                 inspected->Projected.Generation == canonical->Generation &&
                 inspected->Projected.CanonicalRevision == canonical->CanonicalRevision;
  return status;
}

}  // namespace krv::authconfig
