#pragma once

// The runtime authentication projection: a directory owned by the core
// service's numeric user holding immutable, content-addressed generations of
// auth.yaml and users.yaml and the selector CURRENT that names the generation
// in force or says that a change is under way.
//
//   CURRENT                                   the selector
//   generations/<generation>/auth.yaml         exact canonical bytes
//   generations/<generation>/users.yaml        local mode only
//   generations/<generation>/manifest.json
//   generations/.stage-<transaction>-<generation>/   transient
//   .current-<transaction>.tmp                        transient
//
// Readers (Inspect, the core service) take no lock: every change they can
// observe is one rename of an object whose contents were synchronised first.
// Writers exclude each other with an advisory lock on the root directory held
// by a Transaction. Every failure is ErrIntegrity(), except Inspect of a
// blocked projection, which is ErrBlocked() carrying the selector.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "authprojection/format.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"

namespace krv::authprojection {

// Where the projection lives and who owns every directory and file of it.
struct Spec {
  std::string RuntimeRoot;  // canonical absolute path; never created here
  std::uint32_t UID = 0;
  std::uint32_t GID = 0;
};

// A ready projection: its selector and the snapshot of the selected generation.
struct Status {
  Selector Current;
  Snapshot Projected;
};

// Reads and verifies the projection. A blocked selector gives ErrBlocked()
// with the selector attached (see BlockedSelector); anything unexpected is
// ErrIntegrity().
base::Result<Status> Inspect(const Spec& spec);

// The selector carried by an ErrBlocked() failure of Inspect, else null.
const Selector* BlockedSelector(const base::Error& error);

struct TransactionOptions {
  // Source of transaction IDs; the system's source when null. Must outlive the transaction.
  base::RandomSource* random = nullptr;
  // Sleeps between lock attempts (every 10 ms); the system clock when null.
  base::Clock* clock = nullptr;
  // Test seam: called after every durable step (each fsync, mkdir, rename and
  // unlink of the store) with a short description of the step.
  std::function<void(std::string_view step)> after_durable_step;
};

// A writer of the projection, open from BeginContext to Close and blocked
// (CURRENT names no generation) until Commit or RestoreIfUnchanged succeeds.
// Destroying an open transaction closes it; a transaction closed while still
// blocked leaves CURRENT blocked for the next BeginContext to recover.
class Transaction {
 public:
  virtual ~Transaction() = default;

  // Publishes snapshot as a new (or reused) generation, selects it with the
  // prior generations as history (at most two), prunes everything else and
  // returns the new status.
  virtual base::Result<Status> Commit(const Snapshot& snapshot) = 0;
  // Puts the prior selector back, exactly as it was, when snapshot is the one
  // seen before the transaction began. Needs a before-snapshot and a prior status.
  virtual base::Status RestoreIfUnchanged(const Snapshot& snapshot) = 0;
  // Releases the lock and the root descriptor once; never changes CURRENT.
  virtual base::Status Close() = 0;

  virtual const std::string& ID() const = 0;
  virtual bool Blocked() const = 0;
  // The ready status found when the transaction began, if there was one.
  virtual const std::optional<Status>& Prior() const = 0;
};

// Locks the projection root (waiting while another writer holds it, until ctx
// ends), recovers an interrupted transaction, and blocks the projection.
// With require_before, the projection must be ready at the generation of
// before. An empty root is initialised (generations/ is created).
base::Result<std::unique_ptr<Transaction>> BeginContext(const base::Context& ctx, const Spec& spec,
                                                        const std::optional<Snapshot>& before,
                                                        bool require_before,
                                                        const TransactionOptions& options = {});

}  // namespace krv::authprojection
