#pragma once

// The auth command family: configure, status, publish, check and the local
// user subcommands. Setup and credential preparation call RunWithRunner with
// a prepared argument list.

#include <cstddef>
#include <functional>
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

// Reads one line from standard input (without its line feed); echo false
// turns terminal echo off while reading.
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

// Reads one line of at most limit bytes from a terminal descriptor, with
// echo turned off when asked (and restored afterwards). End of input ends
// the line; a longer line is an error.
base::Result<std::string> ReadTerminalLine(int fd, bool echo, std::size_t limit = 4096);

}  // namespace krv::auth
