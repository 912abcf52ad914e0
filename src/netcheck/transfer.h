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

// Sets the options every request of this module shares: protocols limited to
// protocols, no redirects, TLS 1.2 or newer with peer and host verification,
// ca_pem trusted in addition to the system roots, the time bound, no signals,
// the body read into transfer up to its limit, and cancellation through the
// context. False when libcurl refuses an option.
bool Configure(const curl::Library& lib, CURL* easy, const char* protocols, long timeout_ms,
               const std::string& ca_pem, Transfer& transfer);

// The error of a failed transfer: the context's when it ended the transfer,
// else libcurl's fixed description of the code, behind context.
base::Error TransferError(const curl::Library& lib, std::string_view context, CURLcode code,
                          const Transfer& transfer);

}  // namespace krv::netcheck::detail
