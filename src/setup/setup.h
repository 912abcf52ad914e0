#pragma once

// The setup procedure: host checks, the installation files, authentication,
// model projections and the Compose check; then, by mode, nothing more
// (configure-only), starting the stack (default) or the whole first-time
// sequence (complete). Nothing is stopped or removed on failure.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "compose/runner.h"
#include "config/installation.h"
#include "doctor/doctor.h"
#include "operatorcmd/operatorcmd.h"
#include "setup/answers.h"
#include "setup/files.h"

namespace krv::setup {

// The collaborators of the procedure; DefaultDeps() wires the production ones.
struct Deps {
  FileDeps files;
  // Whether the authentication configuration in directory loads.
  std::function<bool(const std::string& directory)> auth_configured;
  // Runs "auth <args...>" for the installation with in as its input, its
  // normal output discarded and its error output on err; the exit code.
  std::function<int(const base::Context&, std::istream& in, std::ostream& err,
                    const config::Installation&, compose::Runner&,
                    const std::vector<std::string>& args)>
      run_auth;
  // Publishes the canonical authentication configuration to the runtime
  // projection and verifies it (server installations).
  std::function<base::Status(const base::Context&, const config::Installation&)> publish_auth;
  // Publishes the generated model projections.
  std::function<base::Status(const config::Installation&)> generate_projections;
  // Starts the stack and waits for health; runner takes plain docker vectors.
  std::function<base::Status(const base::Context&, compose::Runner&, bool build,
                             const config::Installation&)>
      start;
  // The doctor report over the running stack.
  std::function<base::Result<doctor::Report>(const base::Context&, compose::Runner&,
                                             const config::Installation&)>
      doctor;
  // Told each phase as it begins and, at the end, the secret templates still
  // empty; empty: nobody is told. Set only for a person at a terminal.
  std::function<void(const std::string&)> progress = {};
};

// stdin_is_terminal tells the authentication prompts whether standard input
// is a terminal; isatty when unset.
Deps DefaultDeps(std::function<bool()> stdin_is_terminal = nullptr);

struct Outcome {
  std::string DescriptorPath;
  std::string ProjectName;
};

// runner receives plain docker argument vectors. Progress and the final
// message go to out; prompts read from in.
base::Result<Outcome> Run(const base::Context& ctx, compose::Runner* runner, std::istream& in,
                          std::ostream& out, Request request, const Deps& deps);

base::Status CheckHost(const base::Context& ctx, compose::Runner& runner, const std::string& root);
bool SupportedArchitecture(std::string_view text);

// "Docker exited with status N" for a non-zero exit, else the runner's error.
base::Error ComposeFailure(const compose::Outcome& outcome);
// Runs `<compose> args...` with no input.
base::Status RunCompose(const base::Context& ctx, compose::Runner& runner,
                        const std::vector<std::string>& args, const config::Installation& installation);
// Runs an operator verb inside core; its reply must be ready.
base::Status RunOperator(const base::Context& ctx, compose::Runner& runner, const std::string& verb,
                         const config::Installation& installation);
base::Error WithStartupRecovery(const base::Error& error, const std::string& service);
std::string FrontendURL(const config::Installation& installation);

base::Result<std::vector<std::string>> AuthenticationConfigureArgs(const Request& request);
base::Status ConfigureAuthentication(const base::Context& ctx, compose::Runner& runner,
                                     std::istream& in, std::ostream& out,
                                     const config::Installation& installation,
                                     const Request& request, const Deps& deps);

// The doctor's verdict for setup: the failures that count, given whether the
// installation still waits for its first workspace pull.
base::Status JudgeDoctorReport(const base::Context& ctx, compose::Runner& runner, std::ostream& out,
                               const doctor::Report& report,
                               const config::Installation& installation);

}  // namespace krv::setup
