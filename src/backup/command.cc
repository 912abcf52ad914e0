/*
 * Turns the `backup` command line into a CreateRequest, builds the production collaborators that
 * Create needs for one invocation, and maps Create's outcome to an exit code and output. Command
 * runs ParseArgs, then ProductionDependencies, then Create, in that order. The dependency hooks
 * capture pointers into the invocation's host, streams and context, so the Dependencies value is
 * only usable while the invocation lives.
 */
#include "backup/command.h"

#include "backup/writer.h"

#include <ostream>

#include "base/format.h"
#include "lifecycle/holder.h"
#include "lifecycle/lock.h"
#include "output/sanitize.h"

namespace krv::backup {

// Each flag may appear once. A repeat or any unrecognised argument fails at once, before the
// checks that relate flags to each other: --include-secrets without --yes yields
// ErrIncludeSecretsRequiresYes, and --yes without --include-secrets is a plain error.
base::Result<CreateRequest> ParseArgs(const std::vector<std::string>& args) {
  CreateRequest request;
  bool yes = false, drain = false, secrets = false, output = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto flag = [&](bool& seen, const char* message) -> base::Status {
      if (seen) return base::Fail(message);
      seen = true;
      return {};
    };
    base::Status st;
    if (arg == "--yes") {
      st = flag(yes, "--yes may be supplied once");
    } else if (arg == "--drain") {
      st = flag(drain, "--drain may be supplied once");
    } else if (arg == "--include-secrets") {
      st = flag(secrets, "--include-secrets may be supplied once");
    } else if (arg == "--output") {
      if (output) return base::Fail("--output may be supplied once");
      output = true;
      // --output takes the next argument as its path, and i is advanced past it so the path is
      // never parsed as an option. A trailing "--output" or an empty next argument fails, while
      // "--output --yes" takes "--yes" as the path.
      if (i + 1 >= args.size() || args[i + 1].empty()) return base::Fail("--output requires a path");
      request.Output = args[++i];
    } else {
      return base::Fail(base::Sprintf("unknown backup option %q", arg));
    }
    // The failure from the flag lambda is reported with its own message, which names the repeated
    // flag.
    if (!st) return base::Fail(st.error());
  }
  if (secrets && !yes) return base::Fail(ErrIncludeSecretsRequiresYes());
  if (yes && !secrets) return base::Fail("--yes is only valid with --include-secrets");
  request.IncludeSecrets = secrets;
  request.Confirm = yes;
  request.Drain = drain;
  return request;
}

Dependencies ProductionDependencies(const command::Invocation& inv, Streamer& streamer,
                                    const std::string& progress_label) {
  Dependencies deps;
  deps.runner = &inv.runner;
  deps.streamer = &streamer;
  base::Clock* clock = inv.host.clock;
  base::RandomSource* random = inv.host.random;
  // Each hook captures raw pointers to the invocation's clock, random source, host, context or
  // error stream rather than copies, so the hooks are valid only while inv is.
  deps.now = [clock] { return clock->Now(); };
  const command::Host* host = &inv.host;
  // A host without getenv gives no home rather than an error. A host without getcwd, by contrast,
  // makes the hook fail.
  deps.home = [host]() -> std::optional<std::string> {
    if (!host->getenv) return std::nullopt;
    return host->getenv("HOME");
  };
  deps.getcwd = [host]() -> base::Result<std::string> {
    if (!host->getcwd) return base::Fail("working directory is unavailable");
    return host->getcwd();
  };
  deps.sourceRevision = GitRevision;
  const base::Context* ctx = &inv.ctx;
  deps.sleep = [clock, ctx](std::chrono::seconds d) { clock->Sleep(*ctx, d); };
  deps.reserve = ReserveOutput;
  deps.publish = PublishReserved;
  std::ostream* err = &inv.streams.err;
  // Progress is drawn as a terminal line only when the host can test for a terminal and file
  // descriptor 2 is one. An absent is_terminal counts as no terminal.
  const bool terminal = inv.host.is_terminal && inv.host.is_terminal(2);
  deps.writeArchive = [err, terminal, progress_label](const base::Context& c,
                                                      const config::Installation& installation,
                                                      ArchiveInputs& inputs) {
    // The line ends when progress goes out of scope.
    zip::Progress progress(*err, terminal, progress_label);
    return WriteArchive(c, installation, inputs, &progress);
  };
  deps.authenticationFiles = backupwriter::AuthenticationConfigFiles;
  deps.acquire = [random, clock](const config::Installation& installation) {
    return lifecycle::AcquireTransaction(installation, *random, *clock);
  };
  // One hook both writes and removes the backup journal. A null record removes it; any other
  // record is written under control as lifecycle::kBackupJournal.
  deps.journal = [](const std::string& control, const nlohmann::json* record) -> base::Status {
    if (record == nullptr) return lifecycle::RemoveJournal(control, lifecycle::kBackupJournal);
    return lifecycle::WriteJournal(control, lifecycle::kBackupJournal, *record);
  };
  deps.restart.random = random;
  deps.restart.health.Clock = clock;
  return deps;
}

int Command(const command::Invocation& inv, const std::vector<std::string>& args) {
  auto request = ParseArgs(args);
  if (!request) return command::UsageError(inv.streams.err, request.error().Message());
  ExecStreamer streamer;
  Dependencies deps = ProductionDependencies(inv, streamer);
  // The notice is printed, and the same callback is handed to the restart health wait, only when
  // ProgressOn yields a callback.
  if (command::Progress tell = command::ProgressOn(inv.host, inv.streams.err)) {
    tell("backup: the services are stopped while the backup is taken and started again at the end");
    deps.restart.health.Progress = tell;
  }
  auto result = Create(inv.ctx, inv.installation, *request, deps);
  if (!result) {
    const base::Error& err = result.error();
    command::Diagnostic(inv.streams.err, err.Message(), inv.secrets);
    command::LockHolderHints(inv, err);
    // A missing --yes, active sessions without --drain and a busy lock return 2. Every other
    // failure returns 1. Both follow the sanitized diagnostic and any lock-holder hints.
    if (err.Is(ErrIncludeSecretsRequiresYes()) || err.Is(ErrActiveSessionsRequireDrain()) ||
        err.Is(lifecycle::ErrLockBusy())) {
      return 2;
    }
    return 1;
  }
  // The path goes to stdout and is flushed before any warning is written to stderr, so the success
  // line comes first when both streams share a terminal.
  inv.streams.out << "Backup created: " << result->Path << "\n";
  inv.streams.out.flush();
  if (!result->Warning.empty()) {
    inv.streams.err << output::Sanitize(result->Warning, inv.secrets) << "\n";
    inv.streams.err.flush();
  }
  return 0;
}

}  // namespace krv::backup
