#pragma once

// What every command handler receives, and the shared ways a handler reports
// its outcome. Each command family implements handlers of these shapes in its
// own module; the dispatcher only parses and routes to them.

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
#include "compose/runner.h"
#include "config/installation.h"
#include "output/hint.h"

namespace krv::command {

// The standard streams of one run.
struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// Everything a run takes from the process and the host, replaceable in tests.
struct Host {
  // Reads one variable of the process environment.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // The current working directory.
  std::function<base::Result<std::string>()> getcwd;
  // Builds the Compose runner bound to the docker binary.
  std::function<std::unique_ptr<compose::Runner>()> new_runner;
  // Whether the given descriptor (0, 1, 2) is a terminal. Unset means never.
  std::function<bool(int fd)> is_terminal;
  base::RandomSource* random = nullptr;
  base::Clock* clock = nullptr;
};

// A command that runs without a loaded installation.
struct BootstrapInvocation {
  const base::Context& ctx;
  Streams streams;
  const Host& host;
  // The value of --installation, empty when absent.
  std::string installation_flag;
};

// A command that runs against a resolved, loaded and checked installation.
struct Invocation {
  const base::Context& ctx;
  Streams streams;
  const Host& host;
  const config::Installation& installation;
  // The plain docker runner; InstallationRunner adds the Compose prefix.
  compose::Runner& runner;
  // Every declared secret value, for redaction.
  const std::vector<std::string>& secrets;
};

// Handlers receive the words after the routed command (and subcommand, where
// the route names one) and return the process exit code.
using Handler = int (*)(const Invocation&, const std::vector<std::string>& args);
using BootstrapHandler = int (*)(const BootstrapInvocation&, const std::vector<std::string>& args);

// Prints "krv: <message>" and returns 2.
int UsageError(std::ostream& err, const std::string& message);

// Prints "krv: <sanitized message>" and returns 1.
int Failure(std::ostream& err, const base::Error& error, const std::vector<std::string>& secrets);

// Prints a Compose call's captured output, sanitized, each stream to its own
// writer exactly as captured; then the exit code: 0 without error, else the
// child's exit code or 1 (127 when docker is missing, with a notice).
int WriteResult(const std::string& stdout_text, const std::string& stderr_text, int exit_code,
                const std::optional<base::Error>& error, std::ostream& out,
                const std::vector<std::string>& secrets, std::ostream& err);

// Prints "krv: <sanitized text>" (no exit code implied).
void Diagnostic(std::ostream& err, const std::string& text, const std::vector<std::string>& secrets);

// Whether standard error is a terminal. What is added for people (hints,
// progress) goes there only then, so scripts see the same bytes as ever.
bool ErrIsTerminal(const Host& host);

// Prints the hint lines as "hint: <line>", redacted, when standard error is a terminal.
void Hint(const Host& host, std::ostream& err, const output::Hints& hints,
          const std::vector<std::string>& secrets = {});

// Receives one progress line at a time while a long step runs.
using Progress = std::function<void(const std::string&)>;

// A progress reporter that writes each line to err when standard error is a
// terminal; an empty function otherwise.
Progress ProgressOn(const Host& host, std::ostream& err);

// Failure, then the error's hints on a terminal.
int FailureWithHints(const Host& host, std::ostream& err, const base::Error& error,
                     const std::vector<std::string>& secrets);

// After a refusal because the lifecycle lock is held: hints naming the holder
// of the installation's lock and the way out when it is dead.
void LockHolderHints(const Invocation& inv, const base::Error& error);

}  // namespace krv::command
