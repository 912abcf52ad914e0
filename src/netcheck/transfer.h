#pragma once

// libcurl settings shared by the probes and the Git HTTPS check.

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "curl/library.h"

namespace krv::netcheck::detail {

using curl::BoundMillis;
using curl::Transfer;

// The options every request of this module shares.
using curl::ConfigureStrict;

// The error of a failed transfer: the context's when it ended the transfer,
// else libcurl's fixed description of the code, behind context.
base::Error TransferError(const curl::Library& lib, std::string_view context, CURLcode code,
                          const Transfer& transfer);

}  // namespace krv::netcheck::detail
