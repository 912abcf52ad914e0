#include "authconfig/readiness.h"

namespace krv::authconfig {

const base::Error& ErrAuthenticationRefused() {
  static const base::Error e("authentication command refused");
  return e;
}

base::Status RequireRuntimeAuthProjectionReady(const config::Installation& installation) {
  if (!installation.HasRuntimeAuthProjection()) return {};
  // The runtime projection store is not inspected by this build; refusing keeps
  // a server installation from starting against an unverified projection.
  return base::Fail(ErrAuthenticationRefused());
}

}  // namespace krv::authconfig
