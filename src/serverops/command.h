#pragma once

#include <string>
#include <vector>

#include "command/command.h"

namespace krv::serverops {

// "remove" (display only) and "remove --yes ID...".
int RemoveCommand(const command::Invocation& invocation, const std::vector<std::string>& args);
// "sessions migrate --yes".
int SessionsCommand(const command::Invocation& invocation, const std::vector<std::string>& args);

}  // namespace krv::serverops
