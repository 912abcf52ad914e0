/*
 * Current packs the KRV_BUILD_* macros set by the build into an Info, and compiling fails without
 * KRV_BUILD_VERSION; ToJSON writes the five fields in a fixed key order.
 */
#include "version/info.h"

#include <nlohmann/json.hpp>

#ifndef KRV_BUILD_VERSION
#error "KRV_BUILD_VERSION must be defined by the build"
#endif

namespace krv::version {

Info Current() {
  return Info{KRV_BUILD_VERSION, KRV_BUILD_COMMIT, KRV_BUILD_TIME, KRV_BUILD_OS, KRV_BUILD_ARCH};
}

std::string ToJSON(const Info& info) {
  nlohmann::ordered_json doc;
  doc["version"] = info.Version;
  doc["commit"] = info.Commit;
  doc["buildTime"] = info.BuildTime;
  doc["os"] = info.OS;
  doc["arch"] = info.Arch;
  return doc.dump();
}

}  // namespace krv::version
