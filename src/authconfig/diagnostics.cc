/*
 * Decodes, checks and re-encodes a JSON report of authentication checks, and picks one
 * device-login prompt line out of a child process's output stream. Check ties these together: it
 * gathers secret values, builds a compose command (exec into a running core or a one-shot run),
 * streams output through a DevicePromptStream, then decodes stdout as a report, checks that it
 * agrees with the exit code, sanitizes its text and validates it again. CheckCommand parses the
 * two flags, calls Check and prints either JSON or a short summary.
 */
#include "authconfig/diagnostics.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "authconfig/readiness.h"
#include "authconfig/utf8.h"
#include "config/url.h"
#include "jsonutil/json.h"
#include "output/sanitize.h"

namespace krv::authconfig {
namespace {

// A report's Mode must be one of these; an absent or null mode stays empty and so fails
// validation.
constexpr std::array<std::string_view, 5> kModes = {"local", "oidc", "upstream", "none", "mock"};
// Codes a check may carry; only the two mapped-group codes may also carry a Field.
constexpr std::array<std::string_view, 16> kCodes = {
    "auth_ready",
    "auth_config_incomplete",
    "auth_config_invalid",
    "auth_session_store_invalid",
    "local_user_registry_invalid",
    "local_admin_missing",
    "oidc_secret_missing",
    "oidc_discovery_unreachable",
    "oidc_issuer_mismatch",
    "oidc_jwks_unreachable",
    "oidc_group_catalog_unreachable",
    "oidc_group_catalog_unauthorized",
    "oidc_mapped_group_missing",
    "oidc_mapped_group_ambiguous",
    "oidc_groups_claim_invalid",
    "oidc_device_flow_unavailable",
};
// Bounds both the decoded checks array and the validated report, so an oversized array is rejected
// before any item is decoded.
constexpr std::size_t kMaxChecks = 129;
// Caps both the bytes DevicePromptStream buffers for one line and the length ParseDevicePromptLine
// accepts.
constexpr std::size_t kMaxPromptLine = 4096;
// Passed twice as the byte limits of the bounded streaming run.
constexpr std::int64_t kCaptureBytes = 65536;

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool FieldAllowed(std::string_view code) {
  return code == "oidc_mapped_group_missing" || code == "oidc_mapped_group_ambiguous";
}

// White space as trimming removes it: ASCII blanks and the Unicode spaces.
bool IsSpace(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Other code points are spaces only in the contiguous U+2000 to U+200A block.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::unexpected<base::Error> Invalid() { return base::Fail(ErrDiagnosticReportInvalid()); }

// A JSON string member (null reads as empty); false for any other type.
bool StringMember(const nlohmann::json& value, std::string& out) {
  // Null leaves out unchanged, so a fresh record keeps its default empty text.
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// Unknown keys are rejected, and unlike the other members "field" may not be null; the contents
// are checked later by ValidAuthDiagnostics.
base::Result<AuthDiagnostic> DecodeCheck(const nlohmann::json& item) {
  if (!item.is_object()) return Invalid();
  AuthDiagnostic check;
  for (const auto& [key, value] : item.items()) {
    if (key == "level") {
      if (!StringMember(value, check.Level)) return Invalid();
    } else if (key == "code") {
      if (!StringMember(value, check.Code)) return Invalid();
    } else if (key == "message") {
      if (!StringMember(value, check.Message)) return Invalid();
    } else if (key == "field") {
      if (!value.is_string()) return Invalid();
      check.Field = value.get<std::string>();
    } else {
      return Invalid();
    }
  }
  return check;
}

// With no error, exit codes 0 and 1 both count, because a not-ready report still exits 1. With an
// error, only a plain exit-status failure of code 1 with no signal counts. A done context rejects
// the run first, even if it finished.
bool UsableRun(const compose::Outcome& outcome, const base::Context& ctx) {
  if (ctx.Done()) return false;
  if (!outcome.error) return outcome.result.ExitCode == 0 || outcome.result.ExitCode == 1;
  const base::Error& error = *outcome.error;
  if (error.Is(compose::ErrOutputLimitExceeded()) || error.Is(compose::ErrProcessNotReaped()) ||
      error.Is(compose::ErrOneShotCleanupFailed()) || error.Is(base::ErrCanceled()) ||
      error.Is(base::ErrDeadlineExceeded())) {
    return false;
  }
  const compose::ExitStatusPayload* status = error.As<compose::ExitStatusPayload>();
  return status != nullptr && status->signal == 0 && status->code == 1 &&
         outcome.result.ExitCode == 1;
}

}  // namespace

const base::Error& ErrDiagnosticReportInvalid() {
  static const base::Error e("authentication diagnostic report is invalid");
  return e;
}
const base::Error& ErrDiagnosticCommandFailed() {
  static const base::Error e("authentication diagnostic command failed");
  return e;
}
const base::Error& ErrDiagnosticRunnerUnavailable() {
  static const base::Error e("authentication diagnostic runner is unavailable");
  return e;
}
const base::Error& ErrDiagnosticSecretsUnavailable() {
  static const base::Error e("authentication diagnostic secret corpus is unavailable");
  return e;
}
const base::Error& ErrDevicePromptWrite() {
  static const base::Error e("authentication device prompt could not be written");
  return e;
}

// Length is counted in UTF-16 units, so a code point above U+FFFF counts 2: 256 such characters
// give 512 units and pass, while 257 fail. Empty text, invalid UTF-8, control characters, and
// white space at either end all fail.
bool SafeDiagnosticText(std::string_view text) {
  if (text.empty()) return false;
  std::size_t units = 0;
  bool clean = true;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool seen = false;
  const bool valid = ForEachCodePoint(text, [&](std::uint32_t cp) {
    units += cp > 0xFFFF ? 2 : 1;
    clean = clean && !IsControl(cp);
    if (!seen) first = cp;
    seen = true;
    last = cp;
  });
  return valid && clean && units <= 512 && !IsSpace(first) && !IsSpace(last);
}

bool ValidAuthDiagnostics(const AuthDiagnostics& report) {
  if (!OneOf(kModes, report.Mode)) return false;
  if (report.Checks.empty() || report.Checks.size() > kMaxChecks) return false;
  std::set<std::pair<std::string, std::string>> seen;
  bool has_error = false;
  bool has_ready = false;
  for (const AuthDiagnostic& check : report.Checks) {
    if ((check.Level != "error" && check.Level != "info") || !OneOf(kCodes, check.Code) ||
        !SafeDiagnosticText(check.Message)) {
      return false;
    }
    if (check.Field && (!FieldAllowed(check.Code) || !SafeDiagnosticText(*check.Field))) return false;
    // An absent field keys as empty text; a present field can never be empty, since
    // SafeDiagnosticText rejects it, so absent and present fields never collide.
    if (!seen.emplace(check.Code, check.Field.value_or("")).second) return false;
    has_error = has_error || check.Level == "error";
    has_ready = has_ready || check.Code == "auth_ready";
  }
  if (report.Ready) {
    // front() is safe because an empty Checks list was rejected above.
    const AuthDiagnostic& only = report.Checks.front();
    // A ready report must be exactly one info auth_ready check without a field; a not-ready one
    // needs at least one error and no auth_ready.
    return report.Checks.size() == 1 && only.Level == "info" && only.Code == "auth_ready" &&
           !only.Field;
  }
  return has_error && !has_ready;
}

base::Result<AuthDiagnostics> DecodeAuthDiagnostics(std::string_view text) {
  // UTF-8 is checked on the raw text before the JSON parser sees it.
  if (!ValidUTF8(text)) return Invalid();
  base::Result<nlohmann::json> doc = jsonutil::Parse(text);
  if (!doc || !doc->is_object()) return Invalid();
  AuthDiagnostics report;
  bool has_ready = false;
  for (const auto& [key, value] : doc->items()) {
    if (key == "ready") {
      if (!value.is_boolean()) return Invalid();
      report.Ready = value.get<bool>();
      has_ready = true;
    } else if (key == "mode") {
      if (!StringMember(value, report.Mode)) return Invalid();
    } else if (key == "checks") {
      if (value.is_null()) continue;
      if (!value.is_array() || value.size() > kMaxChecks) return Invalid();
      for (const nlohmann::json& item : value) {
        base::Result<AuthDiagnostic> check = DecodeCheck(item);
        // DecodeCheck only ever fails with the invalid-report error, so passing it on keeps the
        // error uniform.
        if (!check) return base::Fail(check.error());
        report.Checks.push_back(std::move(*check));
      }
    } else {
      return Invalid();
    }
  }
  // "ready" is the one member that must be present; missing mode or checks are caught by
  // validation.
  if (!has_ready || !ValidAuthDiagnostics(report)) return Invalid();
  return report;
}

// Writes members in a fixed order and omits an absent field. The decoder accepts members in any
// order, so a decoded report re-encodes to text that decodes to an equal record. The report is not
// validated here.
std::string EncodeAuthDiagnostics(const AuthDiagnostics& report) {
  using output::detail::EncodeJSONString;
  std::string out = std::string("{\"ready\":") + (report.Ready ? "true" : "false");
  out += ",\"mode\":" + EncodeJSONString(report.Mode) + ",\"checks\":[";
  for (std::size_t i = 0; i < report.Checks.size(); ++i) {
    const AuthDiagnostic& check = report.Checks[i];
    if (i > 0) out += ',';
    out += "{\"level\":" + EncodeJSONString(check.Level) + ",\"code\":" +
           EncodeJSONString(check.Code) + ",\"message\":" + EncodeJSONString(check.Message);
    if (check.Field) out += ",\"field\":" + EncodeJSONString(*check.Field);
    out += '}';
  }
  return out + "]}";
}

std::optional<std::string> ParseDevicePromptLine(std::string_view line) {
  constexpr std::string_view kOpen = "Open ";
  constexpr std::string_view kEnter = " and enter code ";
  if (line.empty() || line.size() > kMaxPromptLine || !PrintableUTF8(line)) return std::nullopt;
  if (IsSpace(static_cast<unsigned char>(line.front())) ||
      IsSpace(static_cast<unsigned char>(line.back()))) {
    return std::nullopt;
  }
  // Unicode white space at either end (beyond ASCII) makes the line untrimmed too.
  std::uint32_t first = 0, last = 0;
  bool seen = false;
  ForEachCodePoint(line, [&](std::uint32_t cp) {
    if (!seen) first = cp;
    seen = true;
    last = cp;
  });
  if (IsSpace(first) || IsSpace(last)) return std::nullopt;
  if (line.substr(0, kOpen.size()) != kOpen) return std::nullopt;
  const std::size_t at = line.find(kEnter);
  // The second search starts one past the first hit, so a line holding the phrase twice is
  // refused.
  if (at == std::string_view::npos || line.find(kEnter, at + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  // "Open and enter code X" shares its space with kOpen, giving at = 4, which would make the uri
  // length negative.
  if (at < kOpen.size()) return std::nullopt;
  const std::string_view uri = line.substr(kOpen.size(), at - kOpen.size());
  const std::string_view code = line.substr(at + kEnter.size());
  if (uri.empty() || uri.size() > 2048 || !ValidUTF8(uri) ||
      uri.find_first_of(" \t\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  base::Result<config::URL> url = config::ParseURL(uri);
  // Only an absolute https URL with a host and no user info, opaque part or fragment is shown.
  if (!url || url->Scheme != "https" || url->Hostname.empty() || url->HasUserInfo ||
      !url->Opaque.empty() || url->HasFragment) {
    return std::nullopt;
  }
  // The code must be 4 to 256 characters, all letters, digits or "-._~".
  if (code.size() < 4 || code.size() > 256) return std::nullopt;
  for (char c : code) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return std::nullopt;
  }
  return std::string(kOpen) + std::string(uri) + std::string(kEnter) + std::string(code) + "\n";
}

DevicePromptStream::DevicePromptStream(std::vector<std::string> secrets, std::ostream& out)
    : secrets_(std::move(secrets)), out_(out) {
  pending_.reserve(256);
}

// Only the first line that parses is written. Secrets are passed to output::Sanitize before
// parsing, so the shown prompt is built from sanitized text. A failed write is recorded once and
// reported by Finish.
void DevicePromptStream::Line(std::string_view line) {
  if (emitted_) return;
  const std::string clean = output::Sanitize(line, secrets_);
  std::optional<std::string> prompt = ParseDevicePromptLine(clean);
  if (!prompt) return;
  emitted_ = true;
  out_ << *prompt;
  out_.flush();
  if (!out_ && !write_error_) write_error_ = ErrDevicePromptWrite();
}

void DevicePromptStream::Observe(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    if (!discarding_) {
      // With 4000 bytes pending and a 100-byte part, 4100 > 4096 sets discarding. The whole line
      // is then dropped up to its newline, and later chunks of it are skipped too.
      if (pending_.size() + part.size() > kMaxPromptLine) {
        discarding_ = true;
        pending_.clear();
      } else {
        pending_.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!discarding_) Line(pending_);
    pending_.clear();
    discarding_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

base::Status DevicePromptStream::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  // A final line without a newline is still considered, unless it overflowed.
  if (!discarding_ && !pending_.empty()) Line(pending_);
  pending_.clear();
  discarding_ = false;
  if (write_error_) return base::Fail(*write_error_);
  return {};
}

// Fails early when the runner or secret values are missing, because sanitizing later needs the
// secrets.
base::Result<AuthDiagnostics> Check(const base::Context& ctx, compose::Runner* runner,
                                    const config::Installation& installation,
                                    const CheckOptions& options) {
  if (runner == nullptr) return base::Fail(ErrDiagnosticRunnerUnavailable());
  base::Result<std::vector<std::string>> files = installation.SecretFiles();
  if (!files) return base::Fail(ErrDiagnosticSecretsUnavailable());
  base::Result<std::vector<std::string>> secrets = output::SecretValuesFromFiles(*files);
  if (!secrets) return base::Fail(ErrDiagnosticSecretsUnavailable());
  const base::Context run_ctx =
      ctx.WithTimeout(options.Interactive ? std::chrono::seconds(720) : std::chrono::seconds(45));
  std::vector<std::string> words;
  if (options.UseExec) {
    words = {"exec", "-T", "core"};
  } else {
    base::SystemRandom system;
    // Falls back to a local SystemRandom when no random source is given, for naming the one-shot
    // container.
    base::RandomSource& random = options.Random != nullptr ? *options.Random : system;
    base::Result<std::string> name = compose::NewOneShotContainerName("korvane-auth-check", random);
    if (!name) return base::Fail(ErrDiagnosticCommandFailed());
    words = {"run", "--rm", "--no-deps", "--no-TTY", "--name", *name, "core"};
  }
  for (const char* word : {"node", "dist/auth/diagnostic-command.js", "--json"}) words.emplace_back(word);
  if (options.Interactive) words.emplace_back("--interactive");

  std::optional<DevicePromptStream> prompt;
  if (options.Interactive && options.PromptOutput != nullptr) {
    prompt.emplace(*secrets, *options.PromptOutput);
  }
  compose::Observer observer;
  // The observer captures prompt by reference, which holds because prompt lives until Check
  // returns.
  if (prompt) observer = [&](std::string_view bytes) { prompt->Observe(bytes); };
  compose::Outcome outcome =
      compose::RunBoundedStreaming(*runner, run_ctx, installation.ComposeArgs(words), std::nullopt,
                                   kCaptureBytes, kCaptureBytes, observer);
  if (prompt) {
    // A failed prompt write ends the check before the run's outcome is looked at.
    if (base::Status finished = prompt->Finish(); !finished) return base::Fail(finished.error());
  }
  if (!UsableRun(outcome, run_ctx)) return base::Fail(ErrDiagnosticCommandFailed());
  base::Result<AuthDiagnostics> report = DecodeAuthDiagnostics(outcome.result.Stdout);
  if (!report) return base::Fail(ErrDiagnosticReportInvalid());
  // Exit code 0 must go with a ready report and exit code 1 with a not-ready one; a mismatch
  // counts as a failed command.
  if ((outcome.result.ExitCode == 0) != report->Ready) return base::Fail(ErrDiagnosticCommandFailed());
  // Messages and fields are sanitized after decoding, then validated again because the changed
  // text must still meet the same rules.
  const output::Sanitizer sanitizer(*secrets);
  for (AuthDiagnostic& check : report->Checks) {
    check.Message = sanitizer.Sanitize(check.Message);
    if (check.Field) check.Field = sanitizer.Sanitize(*check.Field);
  }
  if (!ValidAuthDiagnostics(*report)) return base::Fail(ErrDiagnosticReportInvalid());
  return report;
}

// Returns 2 when refused, 1 on failure or a not-ready report, and 0 when ready.
int CheckCommand(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err, const config::Installation& installation,
                 compose::Runner* runner, base::RandomSource* random) {
  const auto refused = [&] {
    err << "krv: authentication command refused\n";
    err.flush();
    return 2;
  };
  if (!RequireRuntimeAuthProjectionReady(installation)) return refused();
  bool json = false;
  bool interactive = false;
  for (const std::string& arg : args) {
    // Any argument other than --json binds to interactive. The next line then refuses unknown
    // arguments and repeats: for "--json --json", the flag is already set at the second one.
    bool& flag = arg == "--json" ? json : interactive;
    if ((arg != "--json" && arg != "--interactive") || flag) return refused();
    flag = true;
  }
  CheckOptions options;
  options.Interactive = interactive;
  // The prompt goes to err, so out carries only the report or summary.
  options.PromptOutput = &err;
  options.Random = random;
  base::Result<AuthDiagnostics> report = Check(ctx, runner, installation, options);
  if (!report) {
    err << "krv: authentication diagnostics could not be completed\n";
    err.flush();
    return 1;
  }
  if (json) {
    out << EncodeAuthDiagnostics(*report) << "\n";
    out.flush();
    if (!out) {
      err << "krv: authentication diagnostic report could not be written\n";
      err.flush();
      return 1;
    }
  } else {
    out << "authentication: " << (report->Ready ? "passed" : "failed") << "\n";
    for (const AuthDiagnostic& check : report->Checks) {
      // The text summary lists only error-level checks.
      if (check.Level == "error") out << check.Code << ": " << check.Message << "\n";
    }
    out.flush();
  }
  return report->Ready ? 0 : 1;
}

}  // namespace krv::authconfig
