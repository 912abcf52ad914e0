#pragma once

// Authentication diagnostics: core's diagnostic script judges whether
// authentication works; this side runs it, validates its JSON report
// strictly, removes secrets from it, and picks the device-login prompt out of
// its error stream.

#include <cstddef>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "compose/runner.h"
#include "config/installation.h"

namespace krv::authconfig {

struct AuthDiagnostic {
  std::string Level;  // "error" or "info"
  std::string Code;
  std::string Message;
  std::optional<std::string> Field;
  bool operator==(const AuthDiagnostic&) const = default;
};

struct AuthDiagnostics {
  bool Ready = false;
  std::string Mode;
  std::vector<AuthDiagnostic> Checks;
  bool operator==(const AuthDiagnostics&) const = default;
};

// "authentication diagnostic report is invalid"
const base::Error& ErrDiagnosticReportInvalid();
// "authentication diagnostic command failed"
const base::Error& ErrDiagnosticCommandFailed();
// "authentication diagnostic runner is unavailable"
const base::Error& ErrDiagnosticRunnerUnavailable();
// "authentication diagnostic secret corpus is unavailable"
const base::Error& ErrDiagnosticSecretsUnavailable();
// "authentication device prompt could not be written"
const base::Error& ErrDevicePromptWrite();

// Non-empty, at most 512 UTF-16 code units, trimmed, no control character.
bool SafeDiagnosticText(std::string_view text);

// Decodes one report: valid UTF-8, one JSON value, unknown keys refused,
// then ValidAuthDiagnostics. Failure is ErrDiagnosticReportInvalid().
base::Result<AuthDiagnostics> DecodeAuthDiagnostics(std::string_view text);
bool ValidAuthDiagnostics(const AuthDiagnostics& report);
// One compact JSON document (no final newline).
std::string EncodeAuthDiagnostics(const AuthDiagnostics& report);

// Picks the first acceptable "Open <https URI> and enter code <code>" line
// out of a byte stream and writes it, rebuilt from its parts, to out.
class DevicePromptStream {
 public:
  DevicePromptStream(std::vector<std::string> secrets, std::ostream& out);
  void Observe(std::string_view bytes);
  // Treats an unfinished last line as a line; returns the first write error.
  base::Status Finish();

 private:
  void Line(std::string_view line);
  std::mutex mu_;
  std::string pending_;
  bool discarding_ = false;
  bool emitted_ = false;
  std::vector<std::string> secrets_;
  std::ostream& out_;
  std::optional<base::Error> write_error_;
};

// The prompt line rebuilt from an accepted line, or nothing.
std::optional<std::string> ParseDevicePromptLine(std::string_view line);

struct CheckOptions {
  bool Interactive = false;
  // Runs in the running core (exec) instead of a one-shot container.
  bool UseExec = false;
  // Where the device prompt goes when interactive; none when null.
  std::ostream* PromptOutput = nullptr;
  // Source of the one-shot container name; the system's source when null.
  base::RandomSource* Random = nullptr;
};

// Runs the diagnostic script through the plain docker runner with the
// installation's Compose prefix and returns its redacted, validated report.
base::Result<AuthDiagnostics> Check(const base::Context& ctx, compose::Runner* runner,
                                    const config::Installation& installation,
                                    const CheckOptions& options);

// "auth check [--json] [--interactive]"; returns the exit code.
int CheckCommand(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err, const config::Installation& installation,
                 compose::Runner* runner, base::RandomSource* random = nullptr);

}  // namespace krv::authconfig
