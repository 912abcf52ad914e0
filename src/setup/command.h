#pragma once

// The "setup" command: it runs before any installation descriptor exists, so
// it receives the raw arguments and the global --installation value.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "command/command.h"
#include "setup/setup.h"

namespace krv::setup {

// The procedure the command runs; replaceable in tests.
using Procedure = std::function<base::Result<Outcome>(const base::Context&, compose::Runner*,
                                                      std::istream&, std::ostream&, Request)>;

// Parses, settles the installation ID and runs the procedure. Failures print
// "krv: <message>" on err and give exit code 2.
int CommandWith(const base::Context& ctx, const std::string& installation_flag,
                const std::vector<std::string>& args, command::Streams streams,
                const command::Host& host, compose::Runner* runner, const Procedure& procedure);

// The route handler of "setup".
int Command(const command::BootstrapInvocation& invocation, const std::vector<std::string>& args);

}  // namespace krv::setup
