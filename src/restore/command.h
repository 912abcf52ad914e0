#pragma once
#include <string>
#include <vector>

#include "command/command.h"
#include "restore/restore.h"

namespace krv::restore {

struct Arguments {
  std::string Archive;
  bool Confirm = false;
  bool Drain = false;
};

// The parsed `restore` arguments, or the usage error's message.
base::Result<Arguments> ParseArgs(const std::vector<std::string>& args);

// The production collaborators of a restore for one invocation.
Dependencies ProductionDependencies(const command::Invocation& invocation,
                                    backup::Streamer& streamer);

// "restore ARCHIVE --yes [--drain]".
int Command(const command::Invocation& invocation, const std::vector<std::string>& args);

// "unlock": shows the lifecycle lock's holder; for a holder that no longer
// runs, finishes or rolls back what it left, then frees the lock.
int UnlockCommand(const command::Invocation& invocation, const std::vector<std::string>& args);

}  // namespace krv::restore
