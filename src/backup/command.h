#pragma once
#include <string>
#include <vector>

#include "backup/backup.h"
#include "command/command.h"

namespace krv::backup {

// The parsed `backup` arguments, or the usage error's message.
base::Result<CreateRequest> ParseArgs(const std::vector<std::string>& args);

// The production collaborators of creation for one invocation. The runner
// and the host's clock and random source must outlive the result.
// progress_label names the archive's progress line on a terminal.
Dependencies ProductionDependencies(const command::Invocation& invocation, Streamer& streamer,
                                    const std::string& progress_label = "backup");

// "backup [--output PATH] [--include-secrets --yes] [--drain]".
int Command(const command::Invocation& invocation, const std::vector<std::string>& args);

}  // namespace krv::backup
