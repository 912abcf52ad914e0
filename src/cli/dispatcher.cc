/*
 * Turns one command line into one command run and an exit code. run checks these in order: the
 * hidden storage command, a lone --help, the parsed arguments, help requests, version, and the
 * bootstrap route table. Anything else goes through runInstallationCommand, which resolves and
 * loads the installation, checks its authentication directory, reads the declared secrets and then
 * looks the command up in the installation route table. FindRoute searches both tables, and
 * RouteNames lists their rows for help and completion. Exit code 2 marks usage and loading errors;
 * handlers choose their own codes.
 */
#include "cli/dispatcher.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <iterator>
#include <ostream>

#include "auth/command.h"
#include "authconfig/readiness.h"
#include "authstorage/storage.h"
#include "backup/command.h"
#include "base/format.h"
#include "cli/help.h"
#include "cli/usage.h"
#include "clidoc/help.h"
#include "compose/exec_runner.h"
#include "compose/installation_runner.h"
#include "config/discovery.h"
#include "config/installation.h"
#include "doctor/command.h"
#include "documents/command.h"
#include "migrate/command.h"
#include "modelprojection/projection.h"
#include "output/sanitize.h"
#include "pi/command.h"
#include "pi/probes.h"
#include "lifecycle/lock.h"
#include "restore/command.h"
#include "preflight/command.h"
#include "safeio/files.h"
#include "serverops/command.h"
#include "setup/command.h"
#include "service/service.h"
#include "version/info.h"
#include "workspace/command.h"

namespace krv::cli {
namespace {

// Empty redaction list, used for diagnostics printed before the installation's secret values have
// been read.
const std::vector<std::string> kNoSecrets;

void PrintDiagnostic(std::ostream& err, const std::string& text,
                     const std::vector<std::string>& secrets) {
  command::Diagnostic(err, text, secrets);
}

using InstallationContext = command::Invocation;

// Runs one of the pass-through Compose commands and reports its result.
int passThrough(const InstallationContext& ic, std::vector<std::string> words) {
  // The words become Compose arguments for this installation. Compose's stdout, stderr and exit
  // code, plus any run error, are printed through writeResult, which redacts the installation's
  // secrets.
  compose::Outcome outcome =
      ic.runner.Run(ic.ctx, ic.installation.ComposeArgs(words), std::nullopt);
  return writeResult(outcome.result.Stdout, outcome.result.Stderr, outcome.result.ExitCode,
                     outcome.error, ic.streams.out, ic.secrets, ic.streams.err);
}

int logsCommand(const InstallationContext& ic, const std::vector<std::string>& args) {
  // Only a bounded snapshot of the last 200 lines is offered. Any argument, including a follow or
  // tail option, is a usage error with exit 2.
  if (!args.empty()) {
    return commandUsageError(ic.streams.err, "logs does not accept arguments; use bounded snapshots");
  }
  return passThrough(ic, {"logs", "--tail", "200"});
}

// Start and stop hold the lifecycle lock while they run, so they never
// overlap a backup, a restore or a Pi operation.
base::Result<std::shared_ptr<lifecycle::Lock>> holdLifecycle(const InstallationContext& ic) {
  // Dereferences the host's random source and clock, so both must be set for start and stop.
  return lifecycle::Acquire(ic.installation, *ic.host.random, *ic.host.clock);
}

// Prints the refusal as a failure, then the hints about who holds the lock, and returns the
// failure's code unchanged.
int lockRefused(const InstallationContext& ic, const base::Error& error) {
  const int code = lifecycleFailure(ic.streams.err, error, ic.secrets);
  command::LockHolderHints(ic, error);
  return code;
}

int stopCommand(const InstallationContext& ic, const std::vector<std::string>& args) {
  if (!args.empty()) return commandUsageError(ic.streams.err, "stop does not accept arguments");
  auto lock = holdLifecycle(ic);
  // A refused lock means stop never reaches Compose.
  if (!lock) return lockRefused(ic, lock.error());
  const int code = passThrough(ic, {"stop"});
  // The lock is released after Compose finishes. A failed release replaces the stop's exit code
  // with the lifecycle failure code.
  if (auto released = (*lock)->Release(); !released) {
    return lifecycleFailure(ic.streams.err, released.error(), ic.secrets);
  }
  return code;
}

int statusCommand(const InstallationContext& ic, const std::vector<std::string>& args) {
  if (!args.empty()) return commandUsageError(ic.streams.err, "status does not accept arguments");
  // Compose lists the services as JSON, and the output is passed through after redaction.
  return passThrough(ic, {"ps", "--format", "json"});
}

int updateCommand(const InstallationContext& ic, const std::vector<std::string>& args) {
  // Only the single argument --check-only is accepted; a bare update or any extra word is a usage
  // error.
  if (args.size() != 1 || args[0] != "--check-only") {
    return commandUsageError(ic.streams.err, "update currently requires --check-only");
  }
  // The runtime auth projection must be ready before Compose checks the configuration quietly.
  // Otherwise the command fails with exit 1 and Compose never runs.
  if (!authconfig::RequireRuntimeAuthProjectionReady(ic.installation)) {
    return lifecycleFailure(ic.streams.err,
                            base::Error("runtime authentication projection is unavailable"),
                            ic.secrets);
  }
  return passThrough(ic, {"config", "--quiet"});
}

// The argument check of start: nothing, or exactly --build.
std::optional<bool> startArgs(const std::vector<std::string>& args) {
  // Example: {} gives false and {--build} gives true, while {--build, x} or {-b} gives nullopt,
  // which the caller reports as a usage error.
  if (args.empty()) return false;
  if (args.size() == 1 && args[0] == "--build") return true;
  return std::nullopt;
}

int startCommand(const InstallationContext& ic, const std::vector<std::string>& args) {
  std::optional<bool> build = startArgs(args);
  if (!build) return commandUsageError(ic.streams.err, "start accepts only --build");
  auto lock = holdLifecycle(ic);
  if (!lock) return lockRefused(ic, lock.error());
  // Start uses the host's random source and clock, and one progress reporter serves both the start
  // steps and the health wait.
  service::StartDeps deps;
  deps.Random = ic.host.random;
  deps.Health.Clock = ic.host.clock;
  deps.Progress = command::ProgressOn(ic.host, ic.streams.err);
  deps.Health.Progress = deps.Progress;
  auto started = service::Start(ic.ctx, &ic.runner, *build, ic.installation, deps);
  // The lock is released before the start result is examined. A release failure is reported only
  // when start succeeded; when start failed, its own error and hints are reported and the release
  // error is dropped.
  if (auto released = (*lock)->Release(); !released) {
    if (started) return lifecycleFailure(ic.streams.err, released.error(), ic.secrets);
  }
  if (!started) {
    return command::FailureWithHints(ic.host, ic.streams.err, started.error(), ic.secrets);
  }
  // The success line is flushed so it reaches stdout before any admission diagnostic on stderr.
  ic.streams.out << "Korvane services are healthy.\n";
  ic.streams.out.flush();
  // Healthy services still admit nobody while a dead operation's gate stays closed.
  compose::InstallationRunner compose_runner(ic.installation, ic.runner);
  // A closed admission gate is only reported; start still exits 0 because the services themselves
  // are healthy.
  if (auto open = pi::CheckAdmissionsOpenWhenIdle(ic.ctx, compose_runner,
                                                   ic.installation.ControlDirectory());
      !open) {
    PrintDiagnostic(ic.streams.err, open.error().Message(), ic.secrets);
  }
  return 0;
}

// One row per routed command. A row with a subcommand matches only when the
// first argument is that word, and its handler receives the words after it;
// rows with a subcommand come before the row of their command.
struct Route {
  const char* command;
  const char* subcommand;  // nullptr: any
  command::Handler handler;
};

// Every installation row takes any subcommand, so each handler receives all the words after the
// command word.
constexpr Route kRoutes[] = {
    {"logs", nullptr, logsCommand},     {"stop", nullptr, stopCommand},
    {"start", nullptr, startCommand},   {"status", nullptr, statusCommand},
    {"update", nullptr, updateCommand},
    {"auth", nullptr, auth::Command},
    {"pi", nullptr, pi::Command},
    {"doctor", nullptr, doctor::Command},
    {"workspace", nullptr, workspace::Command},
    {"backup", nullptr, backup::Command},
    {"restore", nullptr, restore::Command},
    {"unlock", nullptr, restore::UnlockCommand},
    {"remove", nullptr, serverops::RemoveCommand},
    {"sessions", nullptr, serverops::SessionsCommand},
};

struct BootstrapRoute {
  const char* command;
  const char* subcommand;  // nullptr: any
  command::BootstrapHandler handler;
};

// Bootstrap commands run before any installation is loaded, so this handler gets the raw
// --installation value, the environment and the working directory instead.
int installationGenerate(const command::BootstrapInvocation& bi,
                         const std::vector<std::string>& args) {
  // The command reports an unavailable working directory itself.
  base::Result<std::string> cwd = bi.host.getcwd();
  // A failed getcwd is passed on as an empty directory rather than stopping here.
  return modelprojection::installationGenerationCommand(bi.installation_flag, args, bi.streams.out,
                                                        bi.streams.err, bi.host.getenv,
                                                        cwd ? *cwd : std::string(),
                                                        *bi.host.random);
}

// Row order does not decide matching, because FindRoute prefers a row naming the subcommand
// wherever it stands. Example: installation prepare x reaches documents::PrepareCommand with {x},
// while installation migrate falls to the any-subcommand row, so migrate::Command receives
// {migrate}.
constexpr BootstrapRoute kBootstrapRoutes[] = {
    {"installation", "generate", installationGenerate},
    {"installation", "prepare", documents::PrepareCommand},
    {"installation", "credentials", documents::CredentialsCommand},
    {"installation", "validate", documents::ValidateCommand},
    {"workspace", "prepare", documents::WorkspacePrepareCommand},
    {"workspace", "validate", documents::WorkspaceValidateCommand},
    {"installation", "preflight", preflight::PreflightCommand},
    {"installation", "plan", preflight::PlanCommand},
    // Every other installation subcommand, and none at all, is the legacy
    // migration, which names the subcommand it expects.
    {"installation", nullptr, migrate::Command},
    {"setup", nullptr, setup::Command},
};

// A row naming the subcommand wins over a row for any subcommand of the same
// command, wherever the two stand in the table.
template <typename Row>
const Row* FindRoute(const Row* begin, const Row* end, const std::string& cmd,
                     const std::vector<std::string>& rest) {
  // The first any-subcommand row is remembered rather than returned, because a later row may still
  // name the typed subcommand.
  const Row* any = nullptr;
  for (const Row* row = begin; row != end; ++row) {
    if (cmd != row->command) continue;
    if (row->subcommand == nullptr) {
      if (any == nullptr) any = row;
    } else if (!rest.empty() && rest[0] == row->subcommand) {
      return row;
    }
  }
  // nullptr when the command word matches no row.
  return any;
}

template <typename Row>
std::vector<std::string> RouteArgs(const Row& row, const std::vector<std::string>& rest) {
  // An any-subcommand row keeps the subcommand word. A matched subcommand row drops it, since
  // FindRoute only picks that row when rest[0] equals its subcommand.
  if (row.subcommand == nullptr) return rest;
  return std::vector<std::string>(rest.begin() + 1, rest.end());
}

// Every command word a person may type.
std::vector<std::string> CommandWords() {
  // RouteNames repeats a command once per row, installation among them. Only the first occurrence
  // is kept, so the words stay in table order without duplicates.
  std::vector<std::string> words;
  for (const RouteName& name : RouteNames()) {
    if (std::find(words.begin(), words.end(), name.command) == words.end()) {
      words.push_back(name.command);
    }
  }
  return words;
}

// On a terminal, after a word that names no command: the likely one.
void SuggestCommand(const Host& host, std::ostream& err, const std::string& word) {
  const std::vector<std::string> words = CommandWords();
  // A real command word means the failure concerned the installation rather than a typo, so no
  // hint is printed.
  if (std::find(words.begin(), words.end(), word) != words.end()) return;
  // When ClosestWord finds no candidate it returns empty, and the general pointer to the command
  // list is printed instead.
  if (std::string near = output::ClosestWord(word, words); !near.empty()) {
    command::Hint(host, err, {"did you mean `krv " + near + "`?"});
  } else {
    command::Hint(host, err, {"run `krv --help` for the list of commands"});
  }
}

// The help that the words ask for: a command's own, or a group's list of
// subcommands. The longest leading run of words that names one wins.
std::optional<std::string> HelpFor(const std::vector<std::string>& typed) {
  // Only the words before the first option count, so auth status --json looks up auth status.
  std::vector<std::string> words;
  for (const std::string& word : typed) {
    if (word.starts_with("-")) break;
    words.push_back(word);
  }
  const std::vector<clidoc::CommandHelp>& table = HelpTable();
  // Tries the longest run first and drops the last word after each miss, so {auth, nosuch} tries
  // auth nosuch and then auth. At the same length, an exact entry beats a group list. Empty or
  // all-option input yields nullopt.
  for (; !words.empty(); words.pop_back()) {
    if (const clidoc::CommandHelp* help = clidoc::FindHelp(table, words)) {
      return clidoc::RenderHelp(*help);
    }
    if (auto below = clidoc::HelpBelow(table, words); !below.empty()) {
      return clidoc::RenderGroupHelp(words, below);
    }
  }
  return std::nullopt;
}

// The flag counts in any position, so krv start --build -h asks for help too. When HelpFor finds
// nothing, the command still runs with the flag among its arguments.
bool AsksForHelp(const std::vector<std::string>& rest) {
  return std::any_of(rest.begin(), rest.end(),
                     [](const std::string& arg) { return arg == "--help" || arg == "-h"; });
}

// Resolves, loads and checks the installation, then routes the command.
int runInstallationCommand(const base::Context& ctx, const ParsedArgs& parsed, Streams streams,
                           const Host& host) {
  // Every failure before routing returns 2 and prints with the empty redaction list, since no
  // secrets are known yet.
  base::Result<std::string> cwd = host.getcwd();
  if (!cwd) {
    PrintDiagnostic(streams.err, "current directory is unavailable: " + cwd.error().Message(),
                    kNoSecrets);
    return 2;
  }
  base::Result<std::string> path = config::Resolve(parsed.installation, host.getenv, *cwd);
  if (!path) {
    PrintDiagnostic(streams.err, path.error().Message(), kNoSecrets);
    // A failed resolve or load may come from a mistyped command word, so a suggestion follows the
    // diagnostic.
    SuggestCommand(host, streams.err, parsed.command);
    return 2;
  }
  base::Result<config::Installation> installation = config::Load(*path);
  if (!installation) {
    PrintDiagnostic(streams.err, installation.error().Message(), kNoSecrets);
    SuggestCommand(host, streams.err, parsed.command);
    return 2;
  }
  // auth configure is the only command allowed to continue when the authentication directory fails
  // the private-directory check.
  const bool configuring = parsed.command == "auth" && !parsed.rest.empty() &&
                           parsed.rest[0] == "configure";
  if (!configuring && !safeio::ValidatePrivateDirectory(installation->AuthenticationDirectory())) {
    PrintDiagnostic(streams.err, "authentication configuration directory is unavailable or unsafe",
                    kNoSecrets);
    return 2;
  }
  // Secret values are read from the declared files before any handler runs, so every handler can
  // redact them from its output.
  base::Result<std::vector<std::string>> secret_files = installation->SecretFiles();
  if (!secret_files) {
    PrintDiagnostic(streams.err, "installation secret declarations could not be read", kNoSecrets);
    return 2;
  }
  base::Result<std::vector<std::string>> secrets = output::SecretValuesFromFiles(*secret_files);
  if (!secrets) {
    PrintDiagnostic(streams.err, "declared secret file could not be read", kNoSecrets);
    return 2;
  }
  // One Compose runner is made per command; the context holds a reference to it, and it lives
  // until this function returns.
  std::unique_ptr<compose::Runner> docker = host.new_runner();
  if (const Route* route = FindRoute(std::begin(kRoutes), std::end(kRoutes), parsed.command,
                                     parsed.rest)) {
    InstallationContext ic{ctx, streams, host, *installation, *docker, *secrets};
    return route->handler(ic, RouteArgs(*route, parsed.rest));
  }
  // An unknown command prints a usage error plus a suggestion, and keeps that error's code.
  const int code =
      commandUsageError(streams.err, base::Sprintf("unknown command %q", parsed.command));
  SuggestCommand(host, streams.err, parsed.command);
  return code;
}

}  // namespace

// Example: pi --installation /a update --yes gives installation /a, command pi and rest {update,
// --yes}. The option may stand anywhere, even after the command; --installation=/a is not
// recognised and is kept as an ordinary word.
base::Result<ParsedArgs> parseArgs(const std::vector<std::string>& args) {
  ParsedArgs parsed;
  bool have_installation = false;
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--installation") {
      kept.push_back(args[i]);
      continue;
    }
    // The missing value is checked before the duplicate, so --installation /a --installation
    // reports the missing path.
    if (i + 1 >= args.size()) return base::Fail("--installation requires an absolute path");
    if (have_installation) return base::Fail("--installation may be supplied once");
    const std::string& value = args[++i];
    // Only the leading slash is checked; the path is neither normalised nor tested for existence
    // here.
    if (value.empty() || value[0] != '/') {
      return base::Fail("--installation must be an absolute path");
    }
    parsed.installation = value;
    have_installation = true;
  }
  // Options alone, as in --installation /a, leave no command and fail.
  if (kept.empty()) return base::Fail("a command is required");
  parsed.command = kept.front();
  parsed.rest.assign(kept.begin() + 1, kept.end());
  return parsed;
}

// help and version are handled inline in run, while setup and installation also have rows in the
// bootstrap table.
bool isBootstrapCommand(const std::string& command) {
  return command == "help" || command == "setup" || command == "version" ||
         command == "installation";
}

int commandUsageError(std::ostream& err, const std::string& message) {
  return command::UsageError(err, message);
}

int lifecycleFailure(std::ostream& err, const base::Error& error,
                     const std::vector<std::string>& secrets) {
  return command::Failure(err, error, secrets);
}

int writeResult(const std::string& stdout_text, const std::string& stderr_text, int exit_code,
                const std::optional<base::Error>& error, std::ostream& out,
                const std::vector<std::string>& secrets, std::ostream& err) {
  return command::WriteResult(stdout_text, stderr_text, exit_code, error, out, secrets, err);
}

int versionCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // JSON is chosen only when --json is the single argument; --json --json, -j or --json x is a
  // usage error.
  const bool json = args.size() == 1 && args[0] == "--json";
  if (!args.empty() && !json) return commandUsageError(err, "version accepts only --json");
  const version::Info info = version::Current();
  // The JSON form checks the stream after flushing and returns 1 when writing failed; the text
  // form returns 0 regardless.
  if (json) {
    out << version::ToJSON(info) << "\n";
    out.flush();
    if (!out) {
      err << "krv: version output could not be written\n";
      return 1;
    }
    return 0;
  }
  out << "krv " << info.Version << "\ncommit: " << info.Commit << "\nbuilt: " << info.BuildTime
      << "\nplatform: " << info.OS << "/" << info.Arch << "\n";
  out.flush();
  return 0;
}

std::vector<RouteName> RouteNames() {
  // help and version are listed by hand because run handles them inline rather than through a
  // table.
  std::vector<RouteName> names{{"help", ""}, {"version", ""}};
  for (const BootstrapRoute& row : kBootstrapRoutes) {
    names.push_back({row.command, row.subcommand != nullptr ? row.subcommand : ""});
  }
  for (const Route& row : kRoutes) {
    names.push_back({row.command, row.subcommand != nullptr ? row.subcommand : ""});
  }
  return names;
}

int run(const base::Context& ctx, const std::vector<std::string>& args, Streams streams,
        const Host& host) {
  // The hidden storage command is recognised before anything else is parsed or loaded.
  if (!args.empty() && args[0] == "_auth-storage") {
    // The storage command gets only the host's random source and all three streams. Its arguments
    // are everything after its own word, so global options are never parsed for it.
    authstorage::Options options;
    options.random = host.random;
    return authstorage::Run(ctx, std::vector<std::string>(args.begin() + 1, args.end()),
                            streams.in, streams.out, streams.err, options);
  }
  // A lone --help or -h prints the usage. When other words are present, --help is handled further
  // down, per command.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    streams.out << kUsage;
    streams.out.flush();
    return 0;
  }
  base::Result<ParsedArgs> parsed = parseArgs(args);
  if (!parsed) {
    // Parse errors print the message, a blank line and the full usage on stderr.
    streams.err << "krv: " << parsed.error().Message() << "\n\n" << kUsage;
    streams.err.flush();
    return 2;
  }
  const std::string& command = parsed->command;
  if (command == "help") {
    // `help COMMAND` gives that command's help; anything else the usage text.
    streams.out << HelpFor(parsed->rest).value_or(kUsage);
    streams.out.flush();
    return 0;
  }
  // For krv auth status --help, typed becomes {auth, status, --help}, and HelpFor looks up auth
  // status.
  if (AsksForHelp(parsed->rest)) {
    std::vector<std::string> typed{command};
    typed.insert(typed.end(), parsed->rest.begin(), parsed->rest.end());
    if (std::optional<std::string> help = HelpFor(typed)) {
      streams.out << *help;
      streams.out.flush();
      return 0;
    }
  }
  if (command == "version" || command == "--version") {
    return versionCommand(parsed->rest, streams.out, streams.err);
  }
  if (const BootstrapRoute* route = FindRoute(std::begin(kBootstrapRoutes),
                                              std::end(kBootstrapRoutes), command, parsed->rest)) {
    // parsed->installation is empty when --installation was absent.
    command::BootstrapInvocation bi{ctx, streams, host, parsed->installation};
    return route->handler(bi, RouteArgs(*route, parsed->rest));
  }
  // The remaining bootstrap commands run without an installation; their
  // handlers are not part of this build.
  if (isBootstrapCommand(command)) {
    std::string word = command;
    // setup keeps its bare word, while other commands add their first argument, so installation
    // foo is reported as unknown command installation foo.
    if (!parsed->rest.empty() && command != "setup") word += " " + parsed->rest[0];
    return commandUsageError(streams.err, base::Sprintf("unknown command %q", word));
  }
  // Only commands reaching this point require an installation.
  return runInstallationCommand(ctx, *parsed, streams, host);
}

Host SystemHost(base::RandomSource& random, base::Clock& clock) {
  Host host;
  host.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  // Doubles the buffer while getcwd reports ERANGE, trying 4096, 8192 and so on up to 2097152
  // bytes. A further ERANGE, or any other error, fails with the strerror text.
  host.getcwd = []() -> base::Result<std::string> {
    std::string buffer(4096, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE || buffer.size() > (1u << 20)) {
        return base::Fail(base::Sprintf("getwd: %s", std::strerror(errno)));
      }
      buffer.resize(buffer.size() * 2);
    }
    // Cuts the buffer at the terminating NUL that getcwd wrote.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
  };
  // Captures the random source by reference, which is why it must outlive the host.
  host.new_runner = [&random] { return compose::NewRunner(random); };
  // isatty returns 1 only for a terminal.
  host.is_terminal = [](int fd) { return ::isatty(fd) == 1; };
  host.random = &random;
  host.clock = &clock;
  return host;
}

}  // namespace krv::cli
