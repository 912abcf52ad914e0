#pragma once

#include <string>

namespace krv::version {

// The build identity of this krv binary, fixed when it was built.
struct Info {
  std::string Version;    // semantic version, possibly with a pre-release suffix
  std::string Commit;     // 40 lower-case hexadecimal digits
  std::string BuildTime;  // RFC 3339 with a UTC offset
  std::string OS;         // "linux"
  std::string Arch;       // "amd64", "arm64", ...
};

Info Current();

// Compact JSON object with the keys version, commit, buildTime, os, arch in this order.
std::string ToJSON(const Info& info);

}  // namespace krv::version
