#pragma once

#include "authconfig/errors.h"
#include "base/error.h"
#include "config/installation.h"

namespace krv::authconfig {

// Succeeds at once for an installation without a runtime authentication
// projection. With one, the projection must be published, ready and equal to
// the canonical configuration, else ErrAuthenticationRefused().
base::Status RequireRuntimeAuthProjectionReady(const config::Installation& installation);

}  // namespace krv::authconfig
