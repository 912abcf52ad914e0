/*
 * Gates authentication on the runtime projection: an installation that declares one passes only
 * when that projection is ready and equal to the canonical files.
 */
#include "authconfig/readiness.h"

#include "authconfig/projection_transaction.h"

namespace krv::authconfig {

base::Status RequireRuntimeAuthProjectionReady(const config::Installation& installation) {
  if (!installation.HasRuntimeAuthProjection()) return {};
  base::Result<ProjectionStatus> status = RuntimeAuthProjectionStatus(installation);
  // A status that cannot be read, a blocked state and an unequal projection all yield the same
  // refusal.
  if (!status || status->State != "ready" || !status->Equal) {
    return base::Fail(ErrAuthenticationRefused());
  }
  return {};
}

}  // namespace krv::authconfig
