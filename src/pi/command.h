#pragma once
// The pi command family: read-only checks of the Pi runtime inside core and
// the mutating lifecycle operations.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "command/command.h"
#include "pi/operations.h"

namespace krv::pi {

// The handler of "pi ...": routed by the dispatcher with the words after "pi".
int Command(const command::Invocation& inv, const std::vector<std::string>& args);

base::Result<UpdateRequest> ParseUpdateArgs(const std::vector<std::string>& args,
                                            const std::string& update_state_path,
                                            const std::string& restart_state_path);

struct RestartRequest {
  std::string RestartStatePath;
  std::string UpdateStatePath;
  bool Confirmed = false;
  bool Drain = false;
};
base::Result<RestartRequest> ParseRestartArgs(const std::vector<std::string>& args,
                                              const std::string& restart_state_path,
                                              const std::string& update_state_path);

// Prints the failure sanitized and returns its exit code: 2 for a refused
// request, the failing Docker command's code where one failed, else 1.
int Failure(std::ostream& err, const base::Error& error, const std::vector<std::string>& secrets);

}  // namespace krv::pi
