#pragma once

#include "base/error.h"

namespace krv::authconfig {

// "authentication configuration is invalid": every validation failure of the
// registry, the configuration and their decoding, so that no message tells
// which rule a document broke.
const base::Error& ErrConfigInvalid();

// "authentication command refused"
const base::Error& ErrAuthenticationRefused();

}  // namespace krv::authconfig
