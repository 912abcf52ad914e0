#pragma once

// Coordination of the canonical authentication files with their runtime
// projection. Every change runs inside one external transaction: the outer
// lock .auth-transaction.lock in the canonical directory, then a blocked
// projection transaction (the projection root's lock), then, briefly around a
// commit or a restoration, the canonical lock .auth.lock. While the canonical
// files change, core sees the projection blocked; afterwards it sees the new
// canonical state, or the state it had before when the change failed without
// touching the canonical files.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "authprojection/projection.h"
#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "config/installation.h"

namespace krv::authconfig {

// "authentication projection coordination failed"
const base::Error& ErrProjectionCoordination();
// "authentication projection mutation failed"
const base::Error& ErrProjectionMutation();
// "authentication projection publication failed"
const base::Error& ErrProjectionPublication();
// "authentication projection cleanup failed"
const base::Error& ErrProjectionCleanup();

inline constexpr std::string_view kTransactionLockFile = ".auth-transaction.lock";

struct ProjectionStatus {
  std::string State;  // "ready" or "blocked"
  std::string Generation;
  std::string CanonicalRevision;
  bool Equal = false;
  bool operator==(const ProjectionStatus&) const = default;
};

// A publication's status together with its error, if any.
struct PublishResult {
  ProjectionStatus Status;
  std::optional<base::Error> Error;
};

// Where the canonical files and their projection live.
struct ProjectionTarget {
  std::string CanonicalDirectory;
  authprojection::Spec Spec;
};

// The target of an installation that declares a runtime projection.
ProjectionTarget TargetOf(const config::Installation& installation);

// Test seams, passed on to the projection store.
struct ProjectionOptions {
  authprojection::TransactionOptions Store;
};

// The three operations restore needs of a transaction.
class CanonicalPublisher {
 public:
  virtual ~CanonicalPublisher() = default;
  virtual PublishResult PublishCanonical() = 0;
  virtual base::Status RestorePriorIfCanonicalUnchanged() = 0;
  virtual base::Status Close() = 0;
};

class ExternalProjectionTransaction final : public CanonicalPublisher {
 public:
  // Takes the outer lock (polling every 10 ms until ctx ends) and blocks the
  // projection, remembering the prior ready snapshot if there was one.
  // before_blocking, when given, runs with the outer lock held before the
  // projection is touched; its failure ends Begin with the projection as it was.
  static base::Result<std::unique_ptr<ExternalProjectionTransaction>> Begin(
      const base::Context& ctx, const ProjectionTarget& target, ProjectionOptions options = {},
      const std::function<base::Status()>& before_blocking = nullptr);

  ~ExternalProjectionTransaction() override;
  ExternalProjectionTransaction(const ExternalProjectionTransaction&) = delete;
  ExternalProjectionTransaction& operator=(const ExternalProjectionTransaction&) = delete;

  // Publishes the canonical files as they are now, under the canonical lock.
  PublishResult PublishCanonical() override;
  // Puts the prior selector back when the canonical files are exactly as
  // they were when the projection was last published.
  base::Status RestorePriorIfCanonicalUnchanged() override;
  // Releases everything once; after a publication re-checks it first.
  base::Status Close() override;

 private:
  struct OuterLock {
    base::UniqueFd dir;
    base::UniqueFd file;
  };
  ExternalProjectionTransaction(const base::Context& ctx, ProjectionTarget target,
                                ProjectionOptions options, OuterLock lock);
  base::Status BeginProjection(const base::Context& ctx);
  PublishResult Publish(const base::Context& ctx);
  base::Status Restore(const base::Context& ctx);
  // Releases the projection transaction, then blocks the projection again.
  base::Status EnsureBlocked();
  // Closes the projection transaction if one is held.
  base::Status ReleaseProjection();
  base::Status CloseOuterLock();

  base::Context ctx_;
  ProjectionTarget target_;
  ProjectionOptions options_;
  OuterLock lock_;
  std::unique_ptr<authprojection::Transaction> projection_;
  std::optional<authprojection::Snapshot> before_;
  bool published_ = false;
  bool closed_ = false;
};

// Begins an external transaction (see ExternalProjectionTransaction::Begin);
// restore drives it through the CanonicalPublisher operations.
base::Result<std::unique_ptr<ExternalProjectionTransaction>> BeginExternalProjectionTransaction(
    const base::Context& ctx, const ProjectionTarget& target, ProjectionOptions options = {});

using CanonicalMutation = std::function<base::Status()>;

// Runs mutation while the outer lock is held and the projection blocked, then
// publishes the result; a failing mutation restores the prior projection when
// the canonical files are unchanged. Canonical files that would keep the
// projection from being restored (a configuration that does not load, a
// canonical lock file that is not a private file) refuse the change before
// the projection is blocked. The mutation's own error is not passed
// on: failures are the four errors above, joined where several happened.
base::Status RunProjectedMutation(const base::Context& ctx, const ProjectionTarget& target,
                                  const CanonicalMutation& mutation, ProjectionOptions options = {});

// Begins, publishes and closes.
PublishResult PublishProjectedCanonical(const base::Context& ctx, const ProjectionTarget& target,
                                        ProjectionOptions options = {});

// The projection's state against the canonical files; ErrAuthenticationRefused()
// for an installation without a projection or any failure. A blocked
// projection is a status, not a failure.
base::Result<ProjectionStatus> RuntimeAuthProjectionStatus(const config::Installation& installation);

}  // namespace krv::authconfig
