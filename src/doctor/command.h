#pragma once

#include <string>
#include <vector>

#include "command/command.h"

namespace krv::doctor {

// "doctor [--json]": exit 0 when every check passed, 1 otherwise, 2 for bad arguments.
int Command(const command::Invocation& invocation, const std::vector<std::string>& args);

}  // namespace krv::doctor
