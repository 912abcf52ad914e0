#pragma once

// A small, strict parser of absolute URLs (scheme "://" authority path ? query
// # fragment, or scheme ":" opaque). Anything unusual is a parse failure, so
// callers can treat "does not parse" as "invalid".

#include <string>
#include <string_view>

#include "base/error.h"

namespace krv::config {

struct URL {
  std::string Scheme;        // lower-cased
  std::string Opaque;        // the part after "scheme:" when there is no "//"
  bool HasUserInfo = false;  // an "@" in the authority (even with empty user information)
  std::string Username;      // as written
  bool HasPassword = false;  // the user information carries a ":"
  std::string Host;          // host and port as written ("[::1]:8080")
  std::string Hostname;      // host without port and without IPv6 brackets
  std::string Port;          // digits, possibly empty
  std::string Path;          // as written, possibly empty
  bool HasQuery = false;     // a "?" is present (even with nothing after it)
  std::string RawQuery;
  bool HasFragment = false;  // a "#" is present (even with nothing after it)
  std::string Fragment;
};

// Parses text as an absolute URL. Fails with "invalid URL" for a missing or
// malformed scheme, control or white-space characters, bad percent escapes,
// a malformed host or IPv6 literal, or a port that is not a number up to 65535.
base::Result<URL> ParseURL(std::string_view text);

}  // namespace krv::config
