/*
 * Builds the Pi lifecycle errors that callers recognise. CommandError attaches a CommandFailure
 * payload, which CommandExitCode later reads back through base::Error::As. The refusal errors are
 * function-local statics, so each accessor hands out one shared object per kind for Is checks.
 */
#include "pi/errors.h"

#include <string>

#include "base/format.h"

namespace krv::pi {

base::Error CommandError(std::string_view label, const compose::Outcome& outcome) {
  const int code = outcome.result.ExitCode;
  // A zero code is left out of the text. For example, the label "Pi image build" with code 17
  // gives "Pi image build failed (exit 17)", while a failure that carries code 0 reads just "Pi
  // image build failed".
  std::string message = code != 0 ? base::Sprintf("%s failed (exit %d)", label, code)
                                   : base::Sprintf("%s failed", label);
  // The runner's error stays a cause for identity checks, not part of the text.
  std::vector<base::Error> causes;
  if (outcome.error) causes.push_back(*outcome.error);
  return base::Error::WithPayload(std::move(message), CommandFailure{code}, std::move(causes));
}

std::optional<int> CommandExitCode(const base::Error& err) {
  if (const CommandFailure* failure = err.As<CommandFailure>()) return failure->ExitCode;
  return std::nullopt;
}

const base::Error& ErrInvalidRequest() {
  // A static local is built once, and thread-safely, on its first call. Every later call returns
  // the same object.
  static const base::Error e("invalid Pi lifecycle request");
  return e;
}
const base::Error& ErrConfirmationRequired() {
  static const base::Error e("update requires --yes after reviewing the planned Pi version");
  return e;
}
const base::Error& ErrDrainRequired() {
  static const base::Error e(
      "active sessions must be drained before updating Pi; use --drain only after they are "
      "complete");
  return e;
}
const base::Error& ErrUpdateIncomplete() {
  static const base::Error e(
      "a previous Pi update is incomplete; run pi rollback --yes before starting another update");
  return e;
}
const base::Error& ErrRestartIncomplete() {
  static const base::Error e(
      "a previous Pi restart is incomplete; recover lifecycle maintenance before another Pi "
      "lifecycle operation");
  return e;
}

// Unlike the statics above, a new Error is composed on every call. Its stable identity for
// matching comes only from the wrapped update refusal.
base::Error RestartConfirmationRequired() {
  return base::Error::Compose("restart requires --yes after reviewing the planned Pi core recreation",
                              {ErrConfirmationRequired()});
}
base::Error RestartDrainRequired() {
  return base::Error::Compose(
      "active sessions must be drained before restarting Pi; use --drain only after they are "
      "complete",
      {ErrDrainRequired()});
}

}  // namespace krv::pi
