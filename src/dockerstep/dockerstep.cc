/*
 * Turns a failed Docker call into an error whose payload is an OperationError. Classify picks the
 * class, FailureOf adds the detail and builds the message, and Run applies both to a runner's
 * outcome. PrintFailure writes such an error with secrets sanitized.
 */
#include "dockerstep/dockerstep.h"

#include <cctype>
#include <ostream>
#include <string_view>

#include "base/format.h"
#include "output/sanitize.h"

namespace krv::dockerstep {
namespace {

constexpr std::size_t kMaxMessageDetail = 2048;

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Classify(const base::Context& ctx, const compose::Outcome& outcome) {
  // Order decides the class: a passed deadline wins over any runner error. A missing executable is
  // checked before the exit code, so DockerMissing's status 127 gives unavailable, not
  // nonzero-exit.
  if (auto ended = ctx.Err(); ended && ended->Is(base::ErrDeadlineExceeded())) return kTimeout;
  // Exit status 127 also comes from a container whose command is missing
  // (docker run, compose run): only a docker that could not be started is
  // unavailable.
  if (outcome.error && outcome.error->Is(compose::ErrExecutableNotFound())) return kUnavailable;
  // An error alongside exit code 0 is counted as a call that produced no exit status.
  if (outcome.result.ExitCode == 0) return kInvocationFailure;
  return kNonzeroExit;
}

base::Error FailureOf(const base::Context& ctx, const std::string& stage,
                      const compose::Outcome& outcome, Message form) {
  OperationError failure{stage, Classify(ctx, outcome), ""};
  if (!Trim(outcome.result.Stderr).empty()) {
    // Detail keeps the untrimmed text; only the message uses the trimmed and cut copy.
    failure.Detail = outcome.result.Stderr;
  } else if (outcome.error) {
    failure.Detail = outcome.error->Message();
  }
  std::string message = base::Sprintf("stage=%s class=%s", failure.Stage, failure.Class);
  if (form == Message::kWithDetail) {
    std::string_view detail = Trim(failure.Detail);
    if (!detail.empty()) {
      message += ": ";
      message += detail.substr(0, kMaxMessageDetail);
    }
  }
  std::vector<base::Error> causes;
  // The runner's error becomes a cause so that callers can still match it.
  if (outcome.error) causes.push_back(*outcome.error);
  return base::Error::WithPayload(std::move(message), std::move(failure), std::move(causes));
}

base::Result<compose::Result> Run(const base::Context& ctx, compose::Runner& runner,
                                  const std::string& stage, const std::vector<std::string>& args,
                                  const std::optional<std::string>& stdin_data, Message form) {
  compose::Outcome outcome = runner.Run(ctx, args, stdin_data);
  if (outcome.error) return base::Fail(FailureOf(ctx, stage, outcome, form));
  return std::move(outcome.result);
}

void PrintFailure(std::ostream& err, const base::Error& error,
                  const std::vector<std::string>& secrets) {
  const output::Sanitizer sanitizer(secrets);
  err << "krv: " << sanitizer.Sanitize(error.Message());
  // The detail is printed only for errors that carry an OperationError, as FailureOf builds them.
  if (const OperationError* failure = error.As<OperationError>(); failure && !failure->Detail.empty()) {
    err << ": " << sanitizer.SanitizeDetail(failure->Detail);
  }
  err << "\n";
  err.flush();
}

}  // namespace krv::dockerstep
