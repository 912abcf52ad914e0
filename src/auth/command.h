#pragma once

// The auth command family: configure, status, publish, check and the local
// user subcommands. Setup and credential preparation call RunWithRunner with
// a prepared argument list.

#include <cstddef>
#include <functional>
#include <ostream>
#include <string_view>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "command/command.h"
#include "compose/runner.h"
#include "config/installation.h"

namespace krv::auth {

// Errors with a message of their own (every other error is reported as
// "authentication configuration is unavailable or invalid").
const base::Error& ErrPasswordFileRequired();
const base::Error& ErrExistingConfiguration();
const base::Error& ErrOIDCUserCommands();
const base::Error& ErrLastAdministrator();
const base::Error& ErrAmbiguousGroups();

// The operator's message for an error of an auth subcommand.
std::string MessageFor(const base::Error& error);

// Reads one answer line (without its line feed) after the prompt has been
// written to standard error; echo false asks for the answer not to be shown.
using LineReader = std::function<base::Result<std::string>(bool echo)>;

struct Request {
  const base::Context& ctx;
  command::Streams streams;
  const config::Installation& installation;
  // The plain docker runner (auth check); may be null for the other subcommands.
  compose::Runner* runner = nullptr;
  const std::vector<std::string>& secrets;
  // Whether standard input is the process's terminal; prompts need it.
  bool stdin_is_terminal = false;
  // Whether standard error is a terminal; refusals then add hint lines.
  bool stderr_is_terminal = false;
  // Reads prompted lines; the terminal on standard input when unset.
  LineReader read_line = nullptr;
  // Source of salts and identifiers; the system's source when null.
  base::RandomSource* random = nullptr;
  // Whether the effective user is root; geteuid() when unset.
  std::function<bool()> is_root = nullptr;
};

// Runs "auth <args...>" and returns the process exit code.
int RunWithRunner(const Request& request, const std::vector<std::string>& args);

// The route handler of "auth".
int Command(const command::Invocation& invocation, const std::vector<std::string>& args);

// Writes prompt to prompt_out and reads one line of at most limit bytes from
// a terminal descriptor. With echo false, echo is turned off before the
// prompt is written (discarding typed-ahead input) and restored afterwards.
// End of input ends the line; a longer line is an error. A cancelled ctx (an
// interrupt) ends the wait with an error, the echo restored.
base::Result<std::string> ReadTerminalLine(const base::Context& ctx, int fd,
                                           std::ostream& prompt_out, std::string_view prompt,
                                           bool echo, std::size_t limit = 4096);

}  // namespace krv::auth
