/*
 * Parses the `installation migrate` command line, builds a migration Request from it and hands
 * that Request to Run, reporting the outcome on the given streams. Command adapts a routed
 * bootstrap invocation: it copies the host's environment lookup and random source into an
 * Environment and forwards the invocation's streams. Every refusal goes through Refuse, so a
 * failure prints one sanitized "krv: " line on err and yields exit code 2. Success prints the
 * output path on out and returns 0.
 */
#include "migrate/command.h"

#include <array>
#include <map>
#include <ostream>

#include "base/format.h"
#include "output/sanitize.h"

namespace krv::migrate {
namespace {

// No secret values are handed to Sanitize for refusal messages.
const std::vector<std::string> kNoSecrets;

int Refuse(std::ostream& err, const std::string& message) {
  err << "krv: " << output::Sanitize(message, kNoSecrets) << "\n";
  err.flush();
  return 2;
}

}  // namespace

int InstallationMigrationCommand(const std::string& installation_flag,
                                 const std::vector<std::string>& args, std::ostream& out,
                                 std::ostream& err, const Environment& environment) {
  if (installation_flag.empty()) {
    return Refuse(err, "installation migrate requires --installation with the legacy descriptor");
  }
  // args.front() is the subcommand word, so an empty list and any other word are refused alike.
  if (args.empty() || args.front() != "migrate") return Refuse(err, "installation requires migrate");

  std::map<std::string, std::string> flags;
  // Pairs start after the subcommand word, and each step consumes a flag and its value. Only the
  // flag is checked for "--", so a value may itself start with "--". Example: {"migrate",
  // "--output", "x", "--embedding-id"} reaches i = 3, where i + 1 = 4 is not below 4, so it is
  // refused as unpaired.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (!args[i].starts_with("--") || i + 1 >= args.size()) {
      return Refuse(err, "installation migrate requires flag/value pairs");
    }
    // emplace leaves an existing key untouched and reports false, so a repeated flag is refused
    // instead of overwriting the first value.
    if (!flags.emplace(args[i], args[i + 1]).second) {
      return Refuse(err, args[i] + " may be supplied once");
    }
  }
  static constexpr std::array<const char*, 4> kRequired = {"--output", "--session-default",
                                                           "--embedding-id", "--embedding-dimensions"};
  // A missing flag and an empty value are both refused; only the first missing flag in kRequired
  // order is reported.
  for (const char* flag : kRequired) {
    auto found = flags.find(flag);
    if (found == flags.end() || found->second.empty()) {
      return Refuse(err, std::string("installation migrate requires ") + flag);
    }
  }
  // All four required flags are present by this point, so any extra entry must be an unknown flag.
  // Example: five distinct flags give a size of 5, not 4.
  if (flags.size() != kRequired.size()) {
    return Refuse(err, "installation migrate received an unknown option");
  }
  // The four keys are known to exist, so operator[] only reads and never inserts.
  auto dimensions = ParseDimensions(flags["--embedding-dimensions"]);
  if (!dimensions) return Refuse(err, dimensions.error().Message());

  const Request request{installation_flag, flags["--output"], flags["--session-default"],
                        flags["--embedding-id"], *dimensions};
  // Run's error message is also passed through Refuse, so it is sanitized and exits with code 2.
  if (auto done = Run(request, environment); !done) return Refuse(err, done.error().Message());
  out << base::Sprintf("Installation schema-v2 candidate written to %s. Legacy inputs were not changed.\n",
                       request.output_path);
  out.flush();
  return 0;
}

int Command(const command::BootstrapInvocation& invocation, const std::vector<std::string>& args) {
  Environment environment;
  environment.lookup = invocation.host.getenv;
  environment.random = invocation.host.random;
  return InstallationMigrationCommand(invocation.installation_flag, args, invocation.streams.out,
                                      invocation.streams.err, environment);
}

}  // namespace krv::migrate
