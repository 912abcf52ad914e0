/*
 * Shared steps for bringing an installation to rest and back. Docker calls go through RunDocker,
 * whose failures carry only the operation name and exit status. ParseJSONRows normalises Compose's
 * JSON output, and ParseRunningState then checks that every service is quiesced. DrainSessions
 * polls the operator session inventory. Restart regenerates model projections before `compose
 * start` and a health wait, and BoundedRetry runs an action at most twice on fresh contexts. None
 * of these functions keeps state between calls.
 */
#include "backup/quiesce.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "jsonutil/json.h"
#include "jsonutil/leading.h"
#include "modelprojection/projection.h"
#include "operatorcmd/operatorcmd.h"
#include "pi/probes.h"

namespace krv::backup {
namespace {

std::string Trim(std::string_view s) { return base::TrimSpace(s); }

// Each byte passes through unsigned char, so bytes above 127 are valid arguments to std::tolower.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// A function-local static gives one shared instance, so callers can recognise it with Is after it
// has been wrapped.
const base::Error& ErrActiveSessionsRequireDrain() {
  static const base::Error e("active sessions require --drain before backup");
  return e;
}

base::Error DockerError(std::string_view operation, const compose::Outcome& outcome) {
  // A non-zero exit takes precedence over a runner error, so an outcome that holds both reports
  // only the status.
  if (outcome.result.ExitCode != 0) {
    return base::Error(
        base::Sprintf("%s: Docker exited with status %d", operation, outcome.result.ExitCode));
  }
  if (outcome.error) return base::Errorf("%s: %w", operation, *outcome.error);
  return base::Error(base::Sprintf("%s failed", operation));
}

base::Result<compose::Result> RunDocker(const base::Context& ctx, compose::Runner& runner,
                                        std::string_view operation,
                                        const std::vector<std::string>& args) {
  compose::Outcome outcome = runner.Run(ctx, args, std::nullopt);
  // A non-zero exit counts as a failure even when the runner itself reports success.
  if (!outcome.ok() || outcome.result.ExitCode != 0) {
    return base::Fail(DockerError(operation, outcome));
  }
  return outcome.result;
}

base::Result<std::vector<nlohmann::json>> ParseJSONRows(std::string_view text) {
  std::vector<nlohmann::json> rows;
  const std::string trimmed = Trim(text);
  // Empty output and the literal "null" both mean zero rows, not an error.
  if (trimmed.empty() || trimmed == "null") return rows;
  // A leading bracket selects whole-array parsing. Its elements are returned unchecked, so
  // non-object elements pass here, and callers must test each row.
  if (trimmed.front() == '[') {
    auto doc = jsonutil::Parse(trimmed);
    if (!doc || !doc->is_array()) return base::Fail("invalid JSON rows");
    for (auto& row : *doc) rows.push_back(row);
    return rows;
  }
  // Otherwise the text is read as concatenated objects. LeadingObjectEnd finds where the first
  // object ends, that slice must parse as an object, and the loop continues until only whitespace
  // remains. For example, "{\"a\":1}\n{\"b\":2}" yields two rows.
  std::string_view rest = trimmed;
  while (!jsonutil::OnlyWhiteSpace(rest)) {
    auto end = jsonutil::LeadingObjectEnd(rest);
    if (!end) return base::Fail("invalid JSON rows");
    auto doc = jsonutil::Parse(rest.substr(0, *end));
    if (!doc || !doc->is_object()) return base::Fail("invalid JSON rows");
    rows.push_back(std::move(*doc));
    rest.remove_prefix(*end);
  }
  return rows;
}

base::Result<bool> ParseRunningState(std::string_view ps_json) {
  // Malformed rows of any kind all report this one error rather than the parse detail.
  const base::Error invalid("Docker Compose returned invalid service states");
  auto rows = ParseJSONRows(ps_json);
  if (!rows) return base::Fail(invalid);
  bool any_running = false;
  bool core_running = false;
  for (const auto& row : *rows) {
    if (!row.is_object()) return base::Fail(invalid);
    auto service = row.find("Service");
    auto state = row.find("State");
    if (service == row.end() || state == row.end() || !service->is_string() ||
        !state->is_string()) {
      return base::Fail(invalid);
    }
    const std::string name = Trim(service->get<std::string>());
    const std::string st = Lower(Trim(state->get<std::string>()));
    if (name.empty() || st.empty()) return base::Fail(invalid);
    // States are trimmed and lowercased first, so " Running " counts as running. Any state other
    // than running, exited or dead is refused, because that service is neither stopped nor steady.
    if (st != "running" && st != "exited" && st != "dead") {
      return base::Fail(base::Sprintf(
          "service %q is %q and is not safely quiesced; stop the installation before backup", name,
          st));
    }
    if (st == "running") {
      any_running = true;
      if (name == "core") core_running = true;
    }
  }
  // Running services without core mean a partial stack. When no service runs, the result is false,
  // and empty ps output also yields false.
  if (any_running && !core_running) {
    return base::Fail(
        "core is not running while other services are active; stop the installation before backup");
  }
  return any_running;
}

base::Result<bool> InspectRunning(const base::Context& ctx, compose::Runner& runner) {
  auto out = RunDocker(ctx, runner, "inspect service states",
                       {"compose", "ps", "--all", "--format", "json"});
  if (!out) return base::Fail(out.error());
  return ParseRunningState(out->Stdout);
}

base::Result<bool> GateAlreadyClosed(const base::Context& ctx, compose::Runner& runner) {
  auto state = pi::MaintenanceStatus(ctx, runner);
  if (!state) return base::Fail(base::Wrap("read maintenance admissions", state.error()));
  return state->Active;
}

base::Status DrainSessions(const base::Context& ctx, compose::Runner& runner,
                           const std::string& scope, bool drain,
                           const std::function<void(std::chrono::seconds)>& sleep) {
  // At most 300 polls with a one-second sleep between them bound the wait to about five minutes
  // plus command time. The loop ends early when ctx is cancelled.
  for (int poll = 0; poll < 300; ++poll) {
    compose::Outcome outcome =
        operatorcmd::Run(ctx, runner, operatorcmd::Request("session-inventory", scope));
    if (!outcome.ok() || outcome.result.ExitCode != 0) {
      return base::Fail(DockerError("inspect active sessions", outcome));
    }
    auto doc = jsonutil::Parse(outcome.result.Stdout);
    if (!doc || !doc->is_array()) return base::Fail("session inventory is invalid");
    bool active = false;
    for (const auto& item : *doc) {
      if (!item.is_object()) return base::Fail("session inventory is invalid");
      std::string status;
      bool archived = false;
      if (auto it = item.find("status"); it != item.end()) {
        if (!it->is_string()) return base::Fail("session inventory is invalid");
        status = it->get<std::string>();
      }
      if (auto it = item.find("archived"); it != item.end()) {
        if (!it->is_boolean()) return base::Fail("session inventory is invalid");
        archived = it->get<bool>();
      }
      // An item without a status counts as active unless it is archived, as do "running" and
      // "active". Any other status, or archived set to true, counts as settled.
      if (!archived && (status.empty() || status == "running" || status == "active")) active = true;
    }
    if (!active) return {};
    // Without drain, the first poll that sees an active session fails with the shared error, and
    // no waiting happens.
    if (!drain) return base::Fail(ErrActiveSessionsRequireDrain());
    if (auto err = ctx.Err()) return base::Fail(*err);
    // A null sleep makes the polls run back to back.
    if (sleep) sleep(std::chrono::seconds(1));
  }
  return base::Fail("active sessions did not drain before the backup deadline");
}

base::Status Restart(const base::Context& ctx, compose::Runner& plain,
                     const config::Installation& installation, const RestartOptions& options) {
  base::Status regenerated;
  // A supplied regenerate hook replaces the module. Otherwise Generate uses options.random,
  // falling back to a system random source local to this call.
  if (options.regenerate) {
    regenerated = options.regenerate(installation);
  } else {
    base::SystemRandom system;
    regenerated = modelprojection::Generate(
        installation, options.random != nullptr ? *options.random : system);
  }
  if (!regenerated) return base::Fail(base::Wrap("regenerate model projections", regenerated.error()));
  // Projections are regenerated before the start, so a failed regeneration never starts the stack.
  auto started = RunDocker(ctx, plain, "run Docker Compose", installation.ComposeArgs({"start"}));
  if (!started) return base::Fail(started.error());
  return service::WaitForHealthy(ctx, plain, installation, options.health);
}

RetryOutcome BoundedRetry(const std::function<base::Status(const base::Context&)>& action) {
  std::vector<base::Error> errors;
  // Each attempt gets its own 300-second context derived from Background, not from any caller's
  // context, so the action still runs after the caller was cancelled. Errors of failed attempts
  // are kept: success on the second attempt returns succeeded together with the first error, and
  // two failures return both errors joined.
  for (int attempt = 0; attempt < 2; ++attempt) {
    base::Context fresh = base::Context::Background().WithTimeout(std::chrono::seconds(300));
    base::Status status = action(fresh);
    if (status) {
      RetryOutcome out;
      out.succeeded = true;
      if (!errors.empty()) out.error = base::Join(errors);
      return out;
    }
    errors.push_back(status.error());
  }
  return RetryOutcome{base::Join(errors), false};
}

}  // namespace krv::backup
