/*
 * Runs the workspace subcommand. pull and test go to OperatorCommand, which runs the operator
 * action workspace-<name> in core and reads its ready reply. Every other subcommand is parsed into
 * a maintenance Request and passed to Execute, and the result is printed as JSON or as human text.
 * Failure output goes through helpers that receive the invocation's secrets.
 */
#include "workspace/command.h"

#include <ostream>

#include "base/format.h"
#include "compose/installation_runner.h"
#include "dockerstep/dockerstep.h"
#include "operatorcmd/operatorcmd.h"
#include "output/sanitize.h"
#include "workspace/workspace.h"

namespace krv::workspace {
namespace {

int OperatorCommand(const command::Invocation& inv, const std::string& subcommand,
                    const std::vector<std::string>& rest) {
  bool json = false;
  for (const std::string& arg : rest) {
    // Only --json is accepted, and only once; a second --json also gives the usage error.
    if (arg != "--json" || json) {
      return command::UsageError(inv.streams.err, "workspace pull/test accepts only --json");
    }
    json = true;
  }
  compose::InstallationRunner runner(inv.installation, inv.runner);
  const compose::Outcome outcome =
      operatorcmd::Run(inv.ctx, runner,
                       operatorcmd::Request("workspace-" + subcommand, std::nullopt,
                                            operatorcmd::kRelativeScript));
  // When the run fails, the raw stdout, stderr, exit code and error go to WriteResult together
  // with the secrets.
  if (outcome.error) {
    return command::WriteResult(outcome.result.Stdout, outcome.result.Stderr,
                                outcome.result.ExitCode, outcome.error, inv.streams.out,
                                inv.secrets, inv.streams.err);
  }
  auto reply = operatorcmd::ParseReadyReply(outcome.result.Stdout);
  // A reply with no Status counts as invalid, just like unparsable output.
  if (!reply || !reply->Status) {
    inv.streams.err << "krv: workspace operator returned invalid JSON\n";
    inv.streams.err.flush();
    return 1;
  }
  const output::Sanitizer sanitizer(inv.secrets);
  if (json) {
    std::string text = sanitizer.Sanitize(outcome.result.Stdout);
    // JSON mode prints the whole sanitized stdout, ending with a newline. Text mode prints the
    // status, or ready/failed when the status sanitizes to empty.
    if (text.empty() || text.back() != '\n') text += "\n";
    inv.streams.out << text;
  } else {
    std::string status = sanitizer.Sanitize(*reply->Status);
    if (status.empty()) status = reply->Ready ? "ready" : "failed";
    inv.streams.out << base::Sprintf("workspace %s: %s\n", subcommand, status);
  }
  inv.streams.out.flush();
  // Exits 0 only when the reply says ready.
  return reply->Ready ? 0 : 1;
}

}  // namespace

int Command(const command::Invocation& inv, const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "pull" || args[0] == "test")) {
    return OperatorCommand(inv, args[0], {args.begin() + 1, args.end()});
  }
  auto request = Parse(args);
  if (!request) return command::UsageError(inv.streams.err, request.error().Message());

  ExecuteDeps deps;
  deps.Random = inv.host.random;
  deps.Clock = inv.host.clock;
  auto result = Execute(inv.ctx, inv.runner, *request, inv.installation, deps);
  if (!result) {
    dockerstep::PrintFailure(inv.streams.err, result.error(), inv.secrets);
    return 1;
  }
  if (request->JSON) {
    inv.streams.out << EncodeResult(*result, inv.secrets) << "\n";
    inv.streams.out.flush();
    // Flushing and then testing the stream catches a failed write of the JSON result.
    if (!inv.streams.out) {
      inv.streams.err << "krv: workspace result could not be written\n";
      inv.streams.err.flush();
      return 1;
    }
  } else {
    inv.streams.out << Human(*result, inv.secrets);
    inv.streams.out.flush();
  }
  return ExitCodeOf(*result);
}

}  // namespace krv::workspace
