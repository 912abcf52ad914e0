#pragma once

#include <string>
#include <vector>

#include "command/command.h"

namespace krv::workspace {

// "workspace pull|test [--json]" through the operator command in the running
// core, and the maintenance requests (inspect, evidence, preprocess). Exit
// codes: 0 usable, 1 failed, 2 bad command line, 3 blocked; pull and test
// pass Docker's own exit code through.
int Command(const command::Invocation& invocation, const std::vector<std::string>& args);

}  // namespace krv::workspace
