#pragma once

// One Docker invocation of a maintenance operation, named by the stage it
// serves. A failed invocation becomes an error carrying an OperationError, so
// that the operator sees which step failed, how, and Docker's own words.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "compose/runner.h"

namespace krv::dockerstep {

// How an invocation failed.
inline constexpr const char* kTimeout = "timeout";                       // the deadline passed
inline constexpr const char* kUnavailable = "unavailable";               // docker not found
inline constexpr const char* kInvocationFailure = "invocation-failure";  // no exit status
inline constexpr const char* kNonzeroExit = "nonzero-exit";

// The payload of a failed invocation's error.
struct OperationError {
  std::string Stage;
  std::string Class;
  // Docker's standard error when it is not blank, else the runner's error text.
  std::string Detail;
};

// Whether the error message repeats the detail after the stage and class.
enum class Message { kStageOnly, kWithDetail };

// The failure class of a call that ended with an error.
std::string Classify(const base::Context& ctx, const compose::Outcome& outcome);

// The error of a failed call: "stage=%s class=%s", with kWithDetail followed by
// ": " and the detail trimmed and cut to 2048 bytes (when not blank). The
// runner's error stays a cause, recognisable by identity.
base::Error FailureOf(const base::Context& ctx, const std::string& stage,
                      const compose::Outcome& outcome, Message form);

// Runs one stage through the runner; its captured output on success.
base::Result<compose::Result> Run(const base::Context& ctx, compose::Runner& runner,
                                  const std::string& stage, const std::vector<std::string>& args,
                                  const std::optional<std::string>& stdin_data, Message form);

// Prints "krv: MESSAGE\n", or "krv: MESSAGE: DETAIL\n" when the error carries an
// OperationError with a detail; the message is sanitized and the detail passed
// through the one-line detail sanitizer.
void PrintFailure(std::ostream& err, const base::Error& error,
                  const std::vector<std::string>& secrets);

}  // namespace krv::dockerstep
