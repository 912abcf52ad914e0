#include "base/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace krv::base {
namespace {

// In a child of its own, so this test program keeps its settings: after the
// call the core limit is 0 and cannot be raised again, and the process is not
// dumpable.
TEST(CoreDumps, OffAndNotDumpable) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1) ::_exit(10);
    if (!DisableCoreDumps()) ::_exit(11);
    rlimit limit{};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != 0) ::_exit(12);
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 10: dumpable before; 11: the call failed; 12: a core limit left; 13: still dumpable.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace krv::base
