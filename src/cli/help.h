#pragma once

#include <vector>

#include "clidoc/help.h"

namespace krv::cli {

// The help of every command and subcommand, in the order of the usage text:
// `krv help COMMAND`, `krv COMMAND --help`, the manual page's option lists and
// the shell completion are all made from it.
const std::vector<clidoc::CommandHelp>& HelpTable();

}  // namespace krv::cli
