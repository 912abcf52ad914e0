/*
 * Turns off core files and marks the process undumpable; both calls are tried, and either failing
 * yields one error.
 */
#include "base/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace krv::base {

Status DisableCoreDumps() {
  const rlimit no_core{0, 0};
  const bool limited = ::setrlimit(RLIMIT_CORE, &no_core) == 0;
  const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  if (!limited || !undumpable) return Fail("core dumps could not be turned off");
  return {};
}

}  // namespace krv::base
