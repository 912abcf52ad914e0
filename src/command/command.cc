/*
 * Shared reporting helpers for command handlers: usage errors return 2, failures return 1, and
 * captured Compose output is written out with the run's exit code. Diagnostics and captured output
 * pass through the output sanitizer with the run's secrets, and each write is flushed at once.
 * Hints and progress lines appear only when standard error is a terminal.
 */
#include "command/command.h"

#include "lifecycle/holder.h"

#include <ostream>

#include "output/sanitize.h"

namespace krv::command {

int UsageError(std::ostream& err, const std::string& message) {
  err << "krv: " << message << "\n";
  err.flush();
  // 2 keeps usage mistakes apart from runtime failures, which return 1.
  return 2;
}

void Diagnostic(std::ostream& err, const std::string& text, const std::vector<std::string>& secrets) {
  err << "krv: " << output::Sanitize(text, secrets) << "\n";
  err.flush();
}

void LockHolderHints(const Invocation& inv, const base::Error& error) {
  // Only a lock-busy refusal gets holder hints; every other error returns at once.
  if (!error.Is(lifecycle::ErrLockBusy())) return;
  auto holder = lifecycle::ReadHolder(inv.installation.ControlDirectory());
  // A failed read and a read that found no holder both end quietly, leaving the original error as
  // the only report.
  if (!holder || !holder->has_value()) return;
  Hint(inv.host, inv.streams.err, lifecycle::DescribeHolder(**holder), inv.secrets);
}

int Failure(std::ostream& err, const base::Error& error, const std::vector<std::string>& secrets) {
  Diagnostic(err, error.Message(), secrets);
  return 1;
}

int WriteResult(const std::string& stdout_text, const std::string& stderr_text, int exit_code,
                const std::optional<base::Error>& error, std::ostream& out,
                const std::vector<std::string>& secrets, std::ostream& err) {
  // A capture cut at its limit may end inside a secret, which redaction
  // would not recognise: that tail is held back.
  const bool cut = error && error->Is(compose::ErrOutputLimitExceeded());
  // The tail that could start a secret is dropped only when the capture was cut at the output
  // limit; otherwise output is kept exactly as captured.
  const std::string_view stdout_kept = cut ? output::WithoutPartialSecret(stdout_text, secrets) : stdout_text;
  const std::string_view stderr_kept = cut ? output::WithoutPartialSecret(stderr_text, secrets) : stderr_text;
  // When both kept captures are empty, nothing is written and no sanitizer is built.
  if (!stdout_kept.empty() || !stderr_kept.empty()) {
    // One prepared redactor serves both streams.
    const output::Sanitizer sanitizer(secrets);
    if (!stdout_kept.empty()) {
      out << sanitizer.Sanitize(stdout_kept);
      out.flush();
    }
    if (!stderr_kept.empty()) {
      err << sanitizer.Sanitize(stderr_kept);
      err.flush();
    }
  }
  // Captured output is written even on error, before the exit code is chosen.
  if (!error) return 0;
  // A missing docker binary also gets a plain notice after any captured output.
  if (error->Is(compose::ErrExecutableNotFound())) {
    err << "krv: Docker is not installed or is not on PATH\n";
    err.flush();
  }
  // A signal-ended child reports -1, which the process exit turns into 255.
  return exit_code != 0 ? exit_code : 1;
}

// An unset is_terminal counts as not a terminal; descriptor 2 is standard error.
bool ErrIsTerminal(const Host& host) { return host.is_terminal && host.is_terminal(2); }

void Hint(const Host& host, std::ostream& err, const output::Hints& hints,
          const std::vector<std::string>& secrets) {
  output::PrintHints(err, ErrIsTerminal(host), hints, secrets);
}

Progress ProgressOn(const Host& host, std::ostream& err) {
  if (!ErrIsTerminal(host)) return {};
  // The lambda holds err by reference, so the stream must outlive the reporter; calling the empty
  // std::function returned otherwise would throw, so callers check it first.
  return [&err](const std::string& line) {
    err << line << "\n";
    err.flush();
  };
}

int FailureWithHints(const Host& host, std::ostream& err, const base::Error& error,
                     const std::vector<std::string>& secrets) {
  // The failure line is written before its hints, which appear only on a terminal.
  const int code = Failure(err, error, secrets);
  Hint(host, err, output::HintsOf(error), secrets);
  return code;
}

}  // namespace krv::command
