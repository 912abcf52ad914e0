#pragma once
// The failures of the Pi lifecycle that callers recognise: a failed Docker
// command with its exit code, and the refused requests that the command line
// reports with exit code 2.
#include <optional>
#include <string_view>

#include "base/error.h"
#include "compose/runner.h"

namespace krv::pi {

// Carried by a failed Docker command of a probe or step.
struct CommandFailure {
  int ExitCode = 0;
};

// "<label> failed (exit N)" (or "<label> failed" when the code is 0) carrying
// the exit code; the captured output never enters the message.
base::Error CommandError(std::string_view label, const compose::Outcome& outcome);
// The exit code of the first command failure in the chain, if any.
std::optional<int> CommandExitCode(const base::Error& err);

// Refused lifecycle requests.
const base::Error& ErrInvalidRequest();       // "invalid Pi lifecycle request"
const base::Error& ErrConfirmationRequired();  // "update requires --yes after reviewing the planned Pi version"
const base::Error& ErrDrainRequired();         // "active sessions must be drained before updating Pi; ..."
const base::Error& ErrUpdateIncomplete();      // "a previous Pi update is incomplete; ..."
const base::Error& ErrRestartIncomplete();     // "a previous Pi restart is incomplete; ..."

// The restart forms of the confirmation and drain refusals; each wraps its
// update counterpart so it is classified the same way.
base::Error RestartConfirmationRequired();
base::Error RestartDrainRequired();

}  // namespace krv::pi
