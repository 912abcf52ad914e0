#pragma once

// Pieces of the Git check shared between its transports and its tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/url.h"
#include "netcheck/netcheck.h"

namespace krv::netcheck::detail {

// Where the SSH transport connects and what it reads.
struct SSHTarget {
  std::string user;
  std::string host;
  std::uint16_t port = 22;
  std::string path;
};

// The target of an ssh remote: "git@host:path" (ErrInvalidRemote() without
// the ":"), or an ssh:// URL (ErrRemoteUnavailable() when it does not parse,
// ErrNonCanonicalSSH() when it is not a canonical ssh:// remote).
base::Result<SSHTarget> SSHTargetOf(std::string_view remote);
base::Result<SSHTarget> SSHTargetOfURL(const config::URL& url);

// The SSH transport of the Git check for a target.
base::Status CheckSSHTarget(const base::Context& ctx, const SSHTarget& target,
                            std::string_view branch, const EnvironmentValues& environment);

// The value of key, or empty when the environment file has none.
std::string Value(const EnvironmentValues& environment, std::string_view key);

// text without leading and trailing white space.
std::string_view Trim(std::string_view text);

// Percent-decoding; a "%" without two hexadecimal digits stays as it is.
std::string Unescape(std::string_view text);

}  // namespace krv::netcheck::detail
