#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "command/command.h"
#include "migrate/migration.h"

namespace krv::migrate {

// `installation migrate --output PATH --session-default PROVIDER/MODEL
// --embedding-id PROVIDER/MODEL --embedding-dimensions N` with the legacy
// descriptor given as --installation. args start with the subcommand word.
// Failures are printed sanitized as "krv: %s\n" and give exit code 2.
int InstallationMigrationCommand(const std::string& installation_flag,
                                 const std::vector<std::string>& args, std::ostream& out,
                                 std::ostream& err, const Environment& environment);

// The routed form: every `installation` subcommand without a handler of its own.
int Command(const command::BootstrapInvocation& invocation, const std::vector<std::string>& args);

}  // namespace krv::migrate
