#pragma once

#include "base/error.h"

namespace krv::base {

// Makes this process write no core file and keeps other processes of the
// same user out of its memory: RLIMIT_CORE 0 (soft and hard) and
// PR_SET_DUMPABLE 0. Called first thing, before any secret is read; a crash
// or SIGQUIT then leaves nothing of them on disk.
Status DisableCoreDumps();

}  // namespace krv::base
