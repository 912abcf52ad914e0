#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "command/command.h"
#include "compose/runner.h"

namespace krv::cli {

using Streams = command::Streams;
using Host = command::Host;

// The real process environment, working directory and docker runner, with the given
// random source and clock (both must outlive the host).
Host SystemHost(base::RandomSource& random, base::Clock& clock);

struct ParsedArgs {
  std::string installation;  // value of --installation, empty when absent
  std::string command;
  std::vector<std::string> rest;
};

// Separates the global --installation option from the command and its arguments.
base::Result<ParsedArgs> parseArgs(const std::vector<std::string>& args);

// The dispatcher: runs one command and returns the process exit code.
int run(const base::Context& ctx, const std::vector<std::string>& args, Streams streams,
        const Host& host);

// Prints a Compose result (sanitized) and turns its error into an exit code.
int writeResult(const std::string& stdout_text, const std::string& stderr_text, int exit_code,
                const std::optional<base::Error>& error, std::ostream& out,
                const std::vector<std::string>& secrets, std::ostream& err);

// Prints "krv: <sanitized error>" and returns 1.
int lifecycleFailure(std::ostream& err, const base::Error& error,
                     const std::vector<std::string>& secrets);

// Commands that run without an installation.
bool isBootstrapCommand(const std::string& command);

// Prints "krv: <message>" and returns 2.
int commandUsageError(std::ostream& err, const std::string& message);

// One row of the route tables: a command word and the subcommand the row is
// limited to (empty when it takes any). Documentation and shell completion are
// generated from these rows, so a new row shows up there by itself.
struct RouteName {
  std::string command;
  std::string subcommand;
};

// Every routed command: the inline help command, then the rows of the
// bootstrap and installation route tables, in table order.
std::vector<RouteName> RouteNames();

// The version command: text, or JSON with exactly --json.
int versionCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace krv::cli
