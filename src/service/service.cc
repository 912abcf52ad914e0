/*
 * Decides from `compose ps --all --format json` output whether the installation's stack is up, and
 * starts that stack. Raw output goes through parseStatuses, which accepts one JSON array or a run
 * of JSON objects and decodes each element into a ServiceStatus. healthy checks those statuses
 * against the fixed required list, and Healthy, CoreRunning and CoreHealthy each parse the text
 * again and give their own view of it. WaitForHealthy repeats that poll through a compose::Runner
 * until the stack is healthy or its context ends, and it keeps the last service and state it
 * judged for the HealthFailure error. Start runs its phases in a fixed order: the authentication
 * check, model projection, an optional build, up, then the health wait.
 */
#include "service/service.h"

#include <array>
#include <cctype>

#include <nlohmann/json.hpp>

#include "authconfig/readiness.h"
#include "base/format.h"
#include "jsonutil/json.h"
#include "jsonutil/leading.h"
#include "modelprojection/projection.h"
#include "output/hint.h"

namespace krv::service {

namespace {

using nlohmann::json;

// Required services in their fixed order; the last one is the one-time initialiser.
constexpr std::array<std::string_view, 5> kRequired = {"core", "frontend", "qdrant", "embedding",
                                                       "embedding-model-init"};
// Must equal the last entry of kRequired; healthy judges this service by a zero exit, not by
// running and healthy.
constexpr std::string_view kInitService = "embedding-model-init";

// Shared by every parse failure and reused as WaitForHealthy's state text, so a time-out after bad
// output carries the same words.
const char* const kInvalidStatus = "Compose returned invalid service status";

// Lengths must match first. Each byte is then lowered through unsigned char, so bytes above 127
// never reach tolower as negative values. For example, "RUNNING" against "running" is true, and
// "run" against "running" fails on length.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Strips std::isspace characters from both ends only, so an all-space string becomes empty. This
// is what lets a string exit code of " 0 " count as zero.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A string member, or empty when absent or null; false for any other type.
bool StringMember(const json& object, const char* name, std::string& out) {
  // When the member is absent or null, out keeps its prior value (empty on a fresh ServiceStatus)
  // and the result is still true. Only a member that is present but not a string, such as
  // "Service":1, fails the whole status.
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A null element decodes to an all-default status with an empty Service, which healthy then skips
// as not required. Any other non-object value refuses the output.
std::optional<detail::ServiceStatus> DecodeStatus(const json& value) {
  detail::ServiceStatus status;
  if (value.is_null()) return status;
  if (!value.is_object()) return std::nullopt;
  if (!StringMember(value, "ID", status.ID) || !StringMember(value, "Name", status.Name) ||
      !StringMember(value, "Service", status.Service) ||
      !StringMember(value, "State", status.State) ||
      !StringMember(value, "Health", status.Health)) {
    return std::nullopt;
  }
  // Compose prints the labels as one "key=value,key=value" string.
  std::string labels;
  // A Labels member of any type other than string is ignored rather than refused.
  if (auto it = value.find("Labels"); it != value.end() && it->is_string()) labels = it->get<std::string>();
  // The loop runs while start <= size, so the final piece is still checked, even an empty one
  // after a trailing comma; start = end + 1 then passes size and ends the loop. Only an exact
  // piece sets OneOff: "a=b,com.docker.compose.oneoff=True" sets it, and "...oneoff=False" does
  // not.
  for (std::size_t start = 0; start <= labels.size();) {
    std::size_t end = labels.find(',', start);
    if (end == std::string::npos) end = labels.size();
    if (std::string_view(labels).substr(start, end - start) == "com.docker.compose.oneoff=True") {
      status.OneOff = true;
    }
    start = end + 1;
  }
  if (auto it = value.find("ExitCode"); it != value.end()) {
    // Keeps ExitCode as compact JSON text of whatever type it has, for exitCodeZero to parse again
    // later. Invalid UTF-8 is replaced instead of throwing. The number 0 becomes "0", the string
    // "0" becomes "\"0\"", and null becomes "null".
    status.ExitCode = it->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return status;
}

// Only the four whitespace characters JSON allows between values are skipped; any other byte, NUL
// included, must begin an object.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

base::Error HealthError(std::string service, std::string state) {
  HealthFailure failure{std::move(service), std::move(state)};
  // The message is built before failure is moved into the payload, so the text and the payload
  // agree.
  std::string message = failure.Message();
  return base::Error::WithPayload(std::move(message), std::move(failure));
}

}  // namespace

std::string HealthFailure::Message() const {
  return base::Sprintf("service health timed out waiting for %s (last state: %s)", Service, State);
}

namespace detail {

// An empty list is refused here, so "", whitespace-only text and "[]" all fail: a status check
// with no containers cannot pass.
base::Result<std::vector<ServiceStatus>> parseStatuses(std::string_view text) {
  auto statuses = parseContainerList(text);
  if (statuses && statuses->empty()) return base::Fail(kInvalidStatus);
  return statuses;
}

base::Result<std::vector<ServiceStatus>> parseContainerList(std::string_view text) {
  // Older Compose versions print one JSON array.
  auto whole = jsonutil::Parse(text);
  // A whole-text array succeeds only if every element decodes. A bad element, or a whole value
  // that is not an array, falls through to the line scan below and does not return an error here.
  if (whole && whole->is_array()) {
    std::vector<ServiceStatus> statuses;
    bool ok = true;
    for (const json& item : *whole) {
      auto status = DecodeStatus(item);
      if (!status) {
        ok = false;
        break;
      }
      statuses.push_back(std::move(*status));
    }
    if (ok) return statuses;
  }
  // Newer versions print one JSON object per line.
  std::vector<ServiceStatus> statuses;
  // Each pass skips JSON whitespace, asks LeadingObjectEnd for the length of the object at pos,
  // then parses and decodes just that slice. Text that does not start an object, or a slice that
  // fails, fails everything, so "{"Service":"core"} x" fails at the x. Empty text leaves the loop
  // at once with an empty list.
  std::size_t pos = 0;
  while (true) {
    while (pos < text.size() && IsJSONSpace(text[pos])) ++pos;
    if (pos == text.size()) break;
    const std::optional<std::size_t> length = jsonutil::LeadingObjectEnd(text.substr(pos));
    if (!length) return base::Fail(kInvalidStatus);
    const std::size_t end = pos + *length;
    std::string_view piece = text.substr(pos, *length);
    auto value = jsonutil::Parse(piece);
    if (!value) return base::Fail(kInvalidStatus);
    auto status = DecodeStatus(*value);
    if (!status) return base::Fail(kInvalidStatus);
    statuses.push_back(std::move(*status));
    pos = end;
  }
  return statuses;
}

// Parses raw again. An integer must equal 0. A string is trimmed and must then be exactly "0", so
// "\" 0 \"" gives true and "\"00\"" gives false. Null, floats such as 0.0, booleans, empty text
// and unparsable text all give false.
bool exitCodeZero(std::string_view raw) {
  if (raw.empty()) return false;
  auto value = jsonutil::Parse(raw);
  if (!value || value->is_null()) return false;
  if (value->is_number_integer()) return value->get<std::int64_t>() == 0;
  if (value->is_string()) return TrimSpace(value->get_ref<const std::string&>()) == "0";
  return false;
}

std::optional<Unhealthy> healthy(const std::vector<ServiceStatus>& statuses) {
  // seen marks each required service that passed. index stays at kRequired.size() when no name
  // matches. Order of the output decides which failure is reported: the first failing required
  // container returns at once, and a missing service is reported only after every listed container
  // passes, in kRequired order. Duplicate containers of a service must each pass.
  std::array<bool, kRequired.size()> seen{};
  for (const ServiceStatus& status : statuses) {
    if (status.OneOff) continue;
    std::size_t index = kRequired.size();
    for (std::size_t i = 0; i < kRequired.size(); ++i) {
      if (status.Service == kRequired[i]) index = i;
    }
    if (index == kRequired.size()) continue;  // not a required service
    if (status.Service == kInitService) {
      // The initialiser must be finished: its state must be exited (any case) and its exit code
      // zero. Its reported state is State alone, for example "running".
      if (!EqualFold(status.State, "exited") || !exitCodeZero(status.ExitCode)) {
        return Unhealthy{status.Service, status.State};
      }
    } else if (!EqualFold(status.State, "running") || !EqualFold(status.Health, "healthy")) {
      // The reported state is State/Health, trimmed at both ends, so a container that is running
      // with no health check reads "running/".
      return Unhealthy{status.Service, std::string(TrimSpace(status.State + "/" + status.Health))};
    }
    seen[index] = true;
  }
  for (std::size_t i = 0; i < kRequired.size(); ++i) {
    if (!seen[i]) return Unhealthy{std::string(kRequired[i]), "not reported by Docker Compose"};
  }
  return std::nullopt;
}

// A missing executable gets a fixed hint; any other failure gets a hint built from the child's
// standard error.
static output::Hints RunHints(const compose::Outcome& outcome) {
  if (outcome.error && outcome.error->Is(compose::ErrExecutableNotFound())) {
    return {"docker is not installed or not on PATH"};
  }
  return output::DockerSaid(outcome.result.Stderr);
}

base::Status runCompose(const base::Context& ctx, compose::Runner& runner,
                        const config::Installation& installation,
                        const std::vector<std::string>& args) {
  // No standard input is passed. An outcome with no error is success, whatever the child printed.
  compose::Outcome outcome = runner.Run(ctx, installation.ComposeArgs(args), std::nullopt);
  if (!outcome.error) return {};
  // A non-zero exit is rewrapped with its status and keeps the runner's error as its cause. An
  // error that comes with exit code 0 is returned as it is, with hints added.
  if (outcome.result.ExitCode != 0) {
    // Compose's own output is shown only as a hint; the cause stays in the chain.
    return base::Fail(output::WithHints(
        base::Error::Compose(base::Sprintf("Docker exited with status %d", outcome.result.ExitCode),
                             {*outcome.error}),
        RunHints(outcome)));
  }
  return base::Fail(output::WithHints(*outcome.error, RunHints(outcome)));
}

}  // namespace detail

base::Status Healthy(std::string_view ps_json) {
  auto statuses = detail::parseStatuses(ps_json);
  if (!statuses) return base::Fail(statuses.error());
  if (auto bad = detail::healthy(*statuses)) {
    return base::Fail(base::Sprintf("%s is not healthy (%s)", bad->Service, bad->State));
  }
  return {};
}

base::Result<bool> CoreRunning(std::string_view ps_json) {
  auto statuses = detail::parseStatuses(ps_json);
  if (!statuses) return base::Fail(statuses.error());
  for (const auto& status : *statuses) {
    // One non-one-off core container in state running is enough; its health is not looked at.
    if (!status.OneOff && status.Service == "core" && EqualFold(status.State, "running")) return true;
  }
  return false;
}

base::Result<bool> CoreHealthy(std::string_view ps_json) {
  auto statuses = detail::parseStatuses(ps_json);
  if (!statuses) return base::Fail(statuses.error());
  for (const auto& status : *statuses) {
    // Running and healthy must hold for the same container, so a true CoreHealthy implies a true
    // CoreRunning on the same text.
    if (!status.OneOff && status.Service == "core" && EqualFold(status.State, "running") &&
        EqualFold(status.Health, "healthy")) {
      return true;
    }
  }
  return false;
}

base::Status WaitForHealthy(const base::Context& ctx, compose::Runner& runner,
                            const config::Installation& installation,
                            const HealthOptions& options) {
  base::SystemClock system_clock;
  // system_clock lives for the whole call, so clock can refer to it. wait ends at Deadline or when
  // ctx ends, whichever comes first.
  base::Clock& clock = options.Clock != nullptr ? *options.Clock : system_clock;
  base::Context wait = ctx.WithTimeout(options.Deadline);
  // Cancels wait on every return path, the early returns inside the loop included.
  struct CancelOnExit {
    const base::Context& ctx;
    ~CancelOnExit() { ctx.Cancel(); }
  } cancel_on_exit{wait};

  const std::vector<std::string> args =
      installation.ComposeArgs({"ps", "--all", "--format", "json"});
  // service starts as core, so a failure before any judged poll names core; state stays empty
  // until the first poll sets it.
  std::string service = "core";
  std::string state;
  const auto started = clock.Now();
  // Holds the last progress line sent and the time it was sent. Because told starts empty, the
  // first poll always reports.
  std::string told;
  auto told_at = started;
  while (true) {
    compose::Outcome outcome = runner.Run(wait, args, std::nullopt);
    if (outcome.error && wait.Done()) {
      // The wait's own deadline or the caller's cancellation cut this poll
      // short: what it saw says nothing about the services (a child stopped
      // by a signal reports -1), so the last completed poll's state stands.
      return base::Fail(HealthError(std::move(service), std::move(state)));
    }
    // A runner error while wait is still live counts as a judged poll. Only state changes; service
    // keeps its earlier value, so a frontend named by an earlier poll stays named.
    if (outcome.error) {
      state = outcome.result.ExitCode != 0
                  ? base::Sprintf("Compose exited with status %d", outcome.result.ExitCode)
                  : std::string("Compose status command failed");
    } else if (auto statuses = detail::parseStatuses(outcome.result.Stdout); !statuses) {
      state = kInvalidStatus;
    } else if (auto bad = detail::healthy(*statuses)) {
      service = std::move(bad->Service);
      state = std::move(bad->State);
    } else {
      return {};
    }
    if (options.Progress) {
      const auto now = clock.Now();
      const std::string line = base::Sprintf("waiting for %s (%s)", service, state);
      // A line is sent when its text changes or when ten seconds have passed since the last one.
      // The seconds value is truncated, so 900ms shows as 0s.
      if (line != told || now - told_at >= std::chrono::seconds(10)) {
        const auto seconds = [](auto d) {
          return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        };
        options.Progress(base::Sprintf("%s: %ds of %ds", line, seconds(now - started),
                                       seconds(options.Deadline)));
        told = line;
        told_at = now;
      }
    }
    // A false result from Sleep ends the wait; the last judged service and state go into the
    // error.
    if (!clock.Sleep(wait, options.PollInterval)) {
      return base::Fail(HealthError(std::move(service), std::move(state)));
    }
  }
}

base::Status Start(const base::Context& ctx, compose::Runner* runner, bool build,
                   const config::Installation& installation, const StartDeps& deps) {
  if (runner == nullptr) return base::Fail("start requires a Docker command runner");

  // When AuthReady is set it replaces the default check. A failure keeps ready.error() as the
  // cause but shows only the fixed message.
  base::Status ready = deps.AuthReady ? deps.AuthReady(installation)
                                      : authconfig::RequireRuntimeAuthProjectionReady(installation);
  if (!ready) {
    // The cause is kept for identity but not shown.
    return base::Fail(
        base::Error::Compose("runtime authentication projection is unavailable", {ready.error()}));
  }

  base::SystemRandom system_random;
  base::RandomSource& random = deps.Random != nullptr ? *deps.Random : system_random;
  // Projections are generated before any Docker command, so a failure here means the runner is
  // never called.
  if (auto generated = modelprojection::Generate(installation, random); !generated) {
    return base::Fail(base::Errorf("model runtime projection: %w", generated.error()));
  }

  const auto tell = [&deps](const char* line) {
    if (deps.Progress) deps.Progress(line);
  };
  // The build runs before up. Each failure is prefixed with its phase, for example "image build:
  // Docker exited with status 17".
  if (build) {
    tell("building images (docker compose build)");
    if (auto built = detail::runCompose(ctx, *runner, installation, {"build"}); !built) {
      return base::Fail(base::Errorf("image build: %w", built.error()));
    }
  }
  tell("starting services");
  if (auto up = detail::runCompose(ctx, *runner, installation, {"up", "--detach", "--remove-orphans"});
      !up) {
    return base::Fail(base::Errorf("stack start: %w", up.error()));
  }
  tell("waiting for services to become healthy");
  return WaitForHealthy(ctx, *runner, installation, deps.Health);
}

}  // namespace krv::service
