#include "authconfig/readiness.h"

namespace krv::authconfig {

base::Status RequireRuntimeAuthProjectionReady(const config::Installation& installation) {
  if (!installation.HasRuntimeAuthProjection()) return {};
  // The runtime projection store is not inspected by this build; refusing keeps
  // a server installation from starting against an unverified projection.
  return base::Fail(ErrAuthenticationRefused());
}

}  // namespace krv::authconfig
