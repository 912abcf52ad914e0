/*
 * Implements the shared pieces behind every docker child: the fixed error objects, checks on
 * capture limits, fallbacks that bound or stream output over any Runner, detection of one-shot
 * "run --rm --name" argument vectors, marking and stopping of a waiting "compose exec", and the
 * environment of a Compose child. The package RunBounded and RunBoundedStreaming use a runner's
 * own bounded or streaming form when its dynamic type has one, and otherwise emulate it over plain
 * Run after the child ends. The argument scanners read word vectors as given, with no shell, and
 * decide which options consume the next word from fixed option tables. Beyond the function-local
 * static errors, no state is shared between calls.
 */
#include "compose/runner.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "config/installation.h"
#include "dotenv/dotenv.h"
#include "safeio/files.h"

namespace krv::compose {

// Each condition is a function-local static, so every call returns the same object; callers match
// errors by identity with Is, and a new Error with the same text would not match.
const base::Error& ErrOutputLimitExceeded() {
  static const base::Error e("Docker command output limit exceeded");
  return e;
}

const base::Error& ErrProcessNotReaped() {
  static const base::Error e("Docker command process could not be reaped");
  return e;
}

const base::Error& ErrOneShotCleanupFailed() {
  static const base::Error e("Docker one-shot container cleanup failed");
  return e;
}

const base::Error& ErrExecutableNotFound() {
  static const base::Error e("executable file not found in $PATH");
  return e;
}

const base::Error& ErrCaptureLimitsInvalid() {
  static const base::Error e("Docker command capture limits are invalid");
  return e;
}

const base::Error& ErrOneShotNameInvalid() {
  static const base::Error e("Docker one-shot container name is invalid");
  return e;
}

const base::Error& ErrOneShotNameUnavailable() {
  static const base::Error e("Docker one-shot container name is unavailable");
  return e;
}

base::Status ValidateCaptureLimits(CaptureLimits limits) {
  // Both limits must lie in 1..kMaxCaptureBytes inclusive, so zero or a negative value is rejected
  // and can never mean "unlimited": {64 MiB, 1} passes, while {64 MiB + 1, 1}, {0, 1} and {-1, 1}
  // fail.
  auto valid = [](std::int64_t n) { return n >= 1 && n <= kMaxCaptureBytes; };
  if (!valid(limits.StdoutBytes) || !valid(limits.StderrBytes)) {
    return base::Fail(ErrCaptureLimitsInvalid());
  }
  return {};
}

Outcome RunBounded(Runner& runner, const base::Context& ctx, const std::vector<std::string>& args,
                   const std::optional<std::string>& stdin_data, std::int64_t stdout_limit,
                   std::int64_t stderr_limit) {
  CaptureLimits limits{stdout_limit, stderr_limit};
  // Validation comes before any dispatch, so an invalid limit starts no child even on a runner
  // with its own bounded form; the outcome then carries an empty Result.
  if (auto ok = ValidateCaptureLimits(limits); !ok) return Outcome{Result{}, ok.error()};
  // Runner and BoundedRunner are unrelated bases, so this cross-cast succeeds only when the
  // runner's dynamic type derives from both, as InstallationRunner does.
  if (auto* bounded = dynamic_cast<BoundedRunner*>(&runner)) {
    return bounded->RunBounded(ctx, args, stdin_data, limits);
  }
  // Fallback path: the child's output is captured without a bound, held whole in memory, and only
  // cut afterwards.
  Outcome outcome = runner.Run(ctx, args, stdin_data);
  // The casts cannot wrap, because validation has already confined both limits to 1..64 MiB.
  const auto out_max = static_cast<std::size_t>(stdout_limit);
  const auto err_max = static_cast<std::size_t>(stderr_limit);
  if (outcome.result.Stdout.size() > out_max || outcome.result.Stderr.size() > err_max) {
    if (outcome.result.Stdout.size() > out_max) outcome.result.Stdout.resize(out_max);
    if (outcome.result.Stderr.size() > err_max) outcome.result.Stderr.resize(err_max);
    // The call's own error, such as "exit status 1", is replaced while the exit code stays.
    // Example: stdout "0123456789" with a limit of 4 becomes "0123" and reports
    // ErrOutputLimitExceeded; output that fits keeps the original error.
    outcome.error = ErrOutputLimitExceeded();
  }
  return outcome;
}

Outcome RunBoundedStreaming(Runner& runner, const base::Context& ctx,
                            const std::vector<std::string>& args,
                            const std::optional<std::string>& stdin_data, std::int64_t stdout_limit,
                            std::int64_t stderr_limit, const Observer& observer) {
  CaptureLimits limits{stdout_limit, stderr_limit};
  if (auto ok = ValidateCaptureLimits(limits); !ok) return Outcome{Result{}, ok.error()};
  // Same cross-cast as in RunBounded: it succeeds only if the dynamic type also derives from
  // BoundedStreamingRunner.
  if (auto* streaming = dynamic_cast<BoundedStreamingRunner*>(&runner)) {
    return streaming->RunBoundedStreaming(ctx, args, stdin_data, limits, observer);
  }
  // RunBounded validates again and may still use the runner's own bounded capture; either way,
  // standard error reaches the observer only after the child has ended.
  Outcome outcome = RunBounded(runner, ctx, args, stdin_data, stdout_limit, stderr_limit);
  // Standard error is already cut to stderr_limit here, so the observer never sees more than the
  // accepted bytes; a null observer or empty output means no call.
  if (observer && !outcome.result.Stderr.empty()) observer(outcome.result.Stderr);
  return outcome;
}

namespace {

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsNameChar(char c) { return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_'; }

// The first character must be an ASCII letter or digit, and the rest may also be '-', '.' or '_'.
// "-x" and ".x" fail on their first character, "a/b" fails on '/', and an empty name fails.
bool FollowsNameRule(std::string_view name) {
  if (name.empty() || !IsAsciiAlnum(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// Options of "run" that take the next argument as their value.
constexpr std::array<std::string_view, 17> kValueOptions = {
    "--name",  "--entrypoint", "--network", "--mount",   "--env",     "-e",
    "--user",  "-u",           "--volume",  "-v",        "--workdir", "-w",
    "--label", "-l",           "--pull",    "--cap-add", "--cap-drop"};

// Only exact words match, so the "--name=value" spelling is handled separately by ScanRunOptions.
bool TakesValue(std::string_view arg) {
  for (std::string_view option : kValueOptions) {
    if (arg == option) return true;
  }
  return false;
}

struct RunOptions {
  bool valid = true;  // false: a value is missing or the name is not a valid container name
  bool remove = false;
  std::optional<std::string> name;
};

// Scans the options after one "run" up to the service or image.
RunOptions ScanRunOptions(const std::vector<std::string>& args, std::size_t first) {
  RunOptions options;
  // Options may come in any order; the scan stops at the first word that does not start with '-',
  // the service or image. A "--name" placed after it is therefore not seen:
  // {"run","--rm","svc","--name","late"} stops at "svc" with no name.
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--rm") {
      options.remove = true;
    } else if (TakesValue(arg)) {
      // A value option as the last word marks the scan invalid and returns at once.
      if (i + 1 >= args.size()) {
        options.valid = false;
        return options;
      }
      // Only the value of --name is kept; the ++i skips every option value, so words like
      // "vol:/data" or "0" are not taken for options or the service. If --name repeats, the last
      // one wins.
      if (arg == "--name") options.name = args[i + 1];
      ++i;
    } else if (arg.starts_with("--name=")) {
      options.name = arg.substr(7);
    } else if (!arg.starts_with("-")) {
      break;
    }
  }
  // The name is checked after the scan, so an invalid name makes the whole run invalid even when
  // --rm is present.
  if (options.name && !IsValidContainerName(*options.name)) options.valid = false;
  return options;
}

}  // namespace

bool IsValidContainerName(std::string_view name) {
  // A name of 129 'a' characters obeys the character rule but fails this length check.
  return name.size() <= 128 && FollowsNameRule(name);
}

base::Result<std::string> NewOneShotContainerName(std::string_view prefix,
                                                  base::RandomSource& random) {
  // A prefix of at most 96 characters keeps the result within 128: 96 + 1 for '-' + 24 hex digits
  // = 121.
  if (prefix.size() > 96 || !FollowsNameRule(prefix)) return base::Fail(ErrOneShotNameInvalid());
  // Twelve random bytes give 24 hex digits. A failing random source, or a suffix of any other
  // length, is reported as Unavailable rather than with the source's own error.
  auto suffix = base::RandomHex(random, 12);
  if (!suffix || suffix->size() != 24) return base::Fail(ErrOneShotNameUnavailable());
  std::string name(prefix);
  name += '-';
  name += *suffix;
  return name;
}

std::optional<std::string> OneShotContainerName(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  // For a plain "docker run", only args[0] is tested, so "exec run --rm --name x img" yields
  // nothing.
  std::size_t last = 0;  // the only candidate for a plain "docker run"
  if (args.front() == "compose") {
    // After "compose", every word is a candidate, so a "run" is found behind any number of global
    // options such as "-p k".
    last = args.size() - 1;
  } else if (args.front() != "run") {
    return std::nullopt;
  }
  for (std::size_t i = 0; i <= last; ++i) {
    if (args[i] != "run") continue;
    RunOptions options = ScanRunOptions(args, i + 1);
    // Example: in "compose run --name a/b x run --rm --name ok2 s", the first run is invalid and
    // skipped, and the second yields "ok2".
    if (!options.valid) continue;  // a later "run" may still be one-shot
    if (options.remove && options.name) return options.name;
    // The first valid run with --rm decides the result, so in "compose run --rm svc run --rm
    // --name x i" the later named run is never considered. A valid run without --rm does not
    // decide, and the search goes on.
    if (options.remove) return std::nullopt;  // unnamed: nothing to track
  }
  return std::nullopt;
}

namespace {

// Compose's global options and the exec options that take a value.
constexpr std::array<std::string_view, 10> kComposeValued = {
    "-p",        "--project-name", "--project-directory", "--env-file", "-f",
    "--file",    "--profile",      "--ansi",              "--progress", "--parallel"};
// These tables list only options that consume the following word; flags such as "-T" or "-d" are
// stepped over one word at a time.
constexpr std::array<std::string_view, 7> kExecValued = {"-e",      "--env",     "-u", "--user",
                                                         "-w",      "--workdir", "--index"};

// The index of the first word from start that is not an option (nor an
// option's value), or args.size().
template <std::size_t N>
std::size_t SkipOptions(const std::vector<std::string>& args, std::size_t start,
                        const std::array<std::string_view, N>& valued, bool* detach = nullptr) {
  std::size_t i = start;
  // A lone "-" is not treated as an option. A "--opt=value" word not in the table counts as one
  // word, as "--env-file=e" does.
  while (i < args.size() && args[i].size() > 1 && args[i].front() == '-') {
    // "--" ends the options, and the word after it is the first operand.
    if (args[i] == "--") return i + 1;
    if (detach != nullptr && (args[i] == "-d" || args[i] == "--detach")) *detach = true;
    const bool takes_value =
        std::find(valued.begin(), valued.end(), std::string_view(args[i])) != valued.end();
    // A value option as the last word moves i to args.size() + 1, which the min below clamps back.
    // Example: {"compose","-p","exec","ps"} from index 1 consumes "exec" as the value of -p and
    // returns 3.
    i += takes_value ? 2 : 1;
  }
  return std::min(i, args.size());
}

// Ends the processes whose environment holds the marker given as $1.
constexpr std::string_view kStopMarkedScript =
    "m=$1\n"
    "pids() { for f in $(grep -l -s -F \"$m\" /proc/[0-9]*/environ); do f=${f#/proc/}; "
    "echo \"${f%/environ}\"; done; }\n"
    "p=$(pids)\n"
    "[ -n \"$p\" ] || exit 0\n"
    "kill -TERM $p 2>/dev/null\n"
    "n=0\n"
    "while [ $n -lt 20 ]; do p=$(pids); [ -n \"$p\" ] || exit 0; sleep 0.1; n=$((n+1)); done\n"
    "kill -KILL $p 2>/dev/null\n"
    "exit 0\n";

// The same string is passed as the exec's --env value and as the pattern the stop script greps
// for, so both must be built here to stay identical.
std::string Marker(std::string_view id) {
  return std::string(kExecMarkerVariable) + "=" + std::string(id);
}

}  // namespace

std::optional<ComposeExecWords> FindComposeExec(const std::vector<std::string>& args) {
  if (args.empty() || args.front() != "compose") return std::nullopt;
  // For "compose --project-name k -f a.yaml exec …", four global words are skipped, and exec is at
  // index 5.
  const std::size_t exec = SkipOptions(args, 1, kComposeValued);
  if (exec >= args.size() || args[exec] != "exec") return std::nullopt;
  bool detach = false;
  // Exec options are skipped the same way, and -d or --detach is recorded. A detached exec ends
  // its client at once, so it is never marked or stopped.
  const std::size_t service = SkipOptions(args, exec + 1, kExecValued, &detach);
  // A service and a command after it.
  if (detach || service + 1 >= args.size()) return std::nullopt;
  // Example: {"compose","exec","-T","core"} puts the service at 3, and since 3 + 1 is not below 4
  // it has no command and yields nullopt before this point.
  return ComposeExecWords{exec, service};
}

std::vector<std::string> MarkComposeExec(const std::vector<std::string>& args,
                                         const ComposeExecWords& words, std::string_view id) {
  // Everything up to and including "exec" is copied, so the two marker words go right after "exec"
  // and before the caller's own exec options; the rest follows unchanged.
  std::vector<std::string> marked(args.begin(), args.begin() + static_cast<long>(words.exec) + 1);
  marked.push_back("--env");
  marked.push_back(Marker(id));
  marked.insert(marked.end(), args.begin() + static_cast<long>(words.exec) + 1, args.end());
  return marked;
}

std::vector<std::string> StopComposeExec(const std::vector<std::string>& args,
                                         const ComposeExecWords& words, std::string_view id) {
  // The stop keeps "compose", the global options, "exec" and the caller's exec options, but stops
  // before the service, so it reaches the same project and container.
  std::vector<std::string> stop(args.begin(), args.begin() + static_cast<long>(words.service));
  const auto options = std::vector<std::string>(stop.begin() + static_cast<long>(words.exec) + 1, stop.end());
  // "-T" (or "--no-TTY") is added only when the caller did not give it, so the stop exec never
  // asks for a TTY and the option is not repeated.
  if (std::find(options.begin(), options.end(), "-T") == options.end() &&
      std::find(options.begin(), options.end(), "--no-TTY") == options.end()) {
    stop.push_back("-T");
  }
  stop.push_back(args[words.service]);
  // In "sh -c SCRIPT krv-exec-stop MARKER", the shell sees "krv-exec-stop" as $0 and the marker as
  // $1. The stop is built from the unmarked args, so its own processes hold the marker only in
  // their arguments, not in their environment, and the script does not match itself.
  for (std::string_view word : {std::string_view("sh"), std::string_view("-c"), kStopMarkedScript,
                                std::string_view("krv-exec-stop")}) {
    stop.emplace_back(word);
  }
  stop.push_back(Marker(id));
  return stop;
}

std::vector<std::string> ComposeEnvironment(const char* const* environment,
                                            const std::vector<std::string>& args) {
  // The std::less<> comparator allows lookup by string_view later on, without building a
  // std::string for each environment entry.
  std::set<std::string, std::less<>> assigned;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    std::string file;
    if (args[i] == "--env-file") {
      file = args[i + 1];
    } else if (args[i].starts_with("--env-file=")) {
      file = args[i].substr(11);
    } else {
      continue;
    }
    // Reading is bounded by the installation's file limit. A file that cannot be read or parsed is
    // skipped, so only COMPOSE_* variables are removed because of it.
    auto content = safeio::ReadCanonicalRegular(file, config::kEnvironmentFileLimit);
    if (!content) continue;
    auto entries = dotenv::ParseEntries(*content);
    if (!entries) continue;
    for (const dotenv::Entry& entry : *entries) assigned.insert(entry.Key);
  }
  std::vector<std::string> kept;
  // A null environment pointer yields an empty list.
  for (const char* const* e = environment; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry with no '=' is taken whole as its name.
    const std::string_view name = entry.substr(0, entry.find('='));
    // Every COMPOSE_* variable is dropped, COMPOSE_PROFILES included, as is any key that an
    // environment file assigns; all other entries pass in their original order.
    if (name.starts_with("COMPOSE_") || assigned.count(name) != 0) continue;
    kept.emplace_back(entry);
  }
  return kept;
}

}  // namespace krv::compose
