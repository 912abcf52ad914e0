/*
 * Tests the diagnostics side in three groups: report decoding and encoding against a list of
 * inputs that must each be refused, the device-prompt stream fed in chunks, and CheckCommand
 * driven through a scripted runner that records the docker arguments it was given. CheckTest
 * builds a real installation from a fixture in SetUp. Each CheckCmd call then clears out_ and err_
 * before calling CheckCommand with runner_, so every assertion sees the output of one call only.
 * ScriptedRunner keeps only the arguments of the latest run.
 */
#include "authconfig/diagnostics.h"

#include <gtest/gtest.h>

#include <sstream>

#include "config/installation.h"
#include "config/testing/fixture.h"

namespace krv::authconfig {
namespace {

using config::testing::InstallationFixture;

// Both reports are written in the encoder's exact compact form and key order, so decoding and
// re-encoding them must give back the same bytes.
const std::string kReady =
    R"({"ready":true,"mode":"local","checks":[{"level":"info","code":"auth_ready","message":"Authentication is ready"}]})";
const std::string kNotReady =
    R"({"ready":false,"mode":"oidc","checks":[{"level":"error","code":"oidc_mapped_group_missing","message":"Group is missing","field":"admins"},{"level":"info","code":"oidc_jwks_unreachable","message":"fine"}]})";

// Builds a not-ready oidc report with n error checks whose fields run g0, g1 and so on, so no two
// checks are duplicates. 129 checks decode and 130 are refused, which places the limit between
// them.
std::string Checks(int n) {
  std::string out = R"({"ready":false,"mode":"oidc","checks":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += R"({"level":"error","code":"oidc_mapped_group_missing","message":"m","field":"g)" +
           std::to_string(i) + R"("})";
  }
  return out + "]}";
}

TEST(DiagnosticsTest, ReportDecoding) {
  auto ready = DecodeAuthDiagnostics(kReady);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->Ready);
  EXPECT_EQ(EncodeAuthDiagnostics(*ready), kReady);
  auto not_ready = DecodeAuthDiagnostics(kNotReady);
  ASSERT_TRUE(not_ready);
  EXPECT_EQ(not_ready->Checks[0].Field, "admins");
  EXPECT_EQ(EncodeAuthDiagnostics(*not_ready), kNotReady);
  EXPECT_TRUE(DecodeAuthDiagnostics(Checks(129)));

  const std::string error_check = R"({"level":"error","code":"auth_config_invalid","message":"broken"})";
  const auto not_ready_with = [&](const std::string& check) {
    return R"({"ready":false,"mode":"local","checks":[)" + check + "]}";
  };
  // Each entry breaks exactly one rule: empty input, a non-object, trailing data, a null or
  // missing ready, an unknown key, an unknown mode, too many checks, a null or numeric field, a
  // field on a code that takes none, leading or trailing whitespace including a no-break space, a
  // tab, 513 characters, an unknown level or code, a duplicate check, a level that does not fit
  // its code, auth_ready inside a not-ready report, an extra info check beside auth_ready, and a
  // byte that is not valid UTF-8.
  const std::vector<std::string> invalid = {
      "",
      "[]",
      kReady + " {}",
      kReady + "x",
      R"({"ready":null,"mode":"local","checks":[)" + error_check + "]}",
      R"({"mode":"local","checks":[)" + error_check + "]}",
      R"({"ready":false,"mode":"local","extra":1,"checks":[)" + error_check + "]}",
      R"({"ready":false,"mode":"saml","checks":[)" + error_check + "]}",
      Checks(130),
      not_ready_with(R"({"level":"error","code":"oidc_mapped_group_missing","message":"m","field":null})"),
      not_ready_with(R"({"level":"error","code":"oidc_mapped_group_missing","message":"m","field":7})"),
      not_ready_with(R"({"level":"error","code":"auth_config_invalid","message":"m","field":"g"})"),
      not_ready_with(R"({"level":"error","code":"auth_config_invalid","message":"trailing "})"),
      not_ready_with(R"({"level":"error","code":"auth_config_invalid","message":"\u00a0lead"})"),
      not_ready_with(R"({"level":"error","code":"auth_config_invalid","message":"a\tb"})"),
      not_ready_with(R"({"level":"error","code":"auth_config_invalid","message":")" +
                     std::string(513, 'a') + "\"}"),
      not_ready_with(R"({"level":"warn","code":"auth_config_invalid","message":"m"})"),
      not_ready_with(R"({"level":"error","code":"made_up","message":"m"})"),
      not_ready_with(R"({"level":"error","code":"auth_config_invalid","message":"m","x":1})"),
      not_ready_with(error_check + "," + error_check),
      not_ready_with(R"({"level":"info","code":"auth_config_invalid","message":"m"})"),
      not_ready_with(error_check + R"(,{"level":"info","code":"auth_ready","message":"m"})"),
      R"({"ready":true,"mode":"local","checks":[{"level":"info","code":"auth_ready","message":"m"},{"level":"info","code":"auth_config_invalid","message":"m"}]})",
      "{\"ready\":false,\"mode\":\"local\",\"checks\":[{\"level\":\"error\",\"code\":\"auth_config_invalid\",\"message\":\"\xff\"}]}",
  };
  for (const std::string& text : invalid) {
    auto decoded = DecodeAuthDiagnostics(text);
    EXPECT_FALSE(decoded) << text;
    // A refused report is only ever reported as ErrDiagnosticReportInvalid, whatever rule it
    // broke.
    if (!decoded) {
      EXPECT_TRUE(decoded.error().Is(ErrDiagnosticReportInvalid()));
    }
  }
  // 512 UTF-16 units pass; a character above U+FFFF counts two.
  EXPECT_TRUE(SafeDiagnosticText(std::string(512, 'a')));
  // 510 units plus two units for the four-byte character makes 512, which passes. The next line
  // has 511 plus 2, which makes 513 and fails.
  EXPECT_TRUE(SafeDiagnosticText(std::string(510, 'a') + "\xf0\x9f\x98\x80"));
  EXPECT_FALSE(SafeDiagnosticText(std::string(511, 'a') + "\xf0\x9f\x98\x80"));
}

TEST(DiagnosticsTest, DevicePromptStream) {
  // The expected output ends in a newline, so the stream writes the rebuilt line followed by a
  // newline.
  const std::string prompt = "Open https://idp.example/device and enter code ABCD-1234\n";
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string shown;
  };
  // The second chunk of "split across chunks" has no newline, so only Finish turns it into a line.
  // The 5000-byte line shows that an overlong line does not stop the next line from being read.
  // Each refused shape writes nothing, and a secret inside the URI is replaced by [REDACTED].
  const std::vector<Case> cases = {
      {"plain", {prompt}, prompt},
      {"split across chunks", {"noise\nOpen https://idp.exa", "mple/device and enter code ABCD-1234"}, prompt},
      {"after a 5000-byte line", {std::string(5000, 'x') + "\n" + prompt}, prompt},
      {"only the first", {prompt, "Open https://other.example and enter code ZZZZ\n"}, prompt},
      {"http", {"Open http://idp.example/device and enter code ABCD\n"}, ""},
      {"slash in code", {"Open https://idp.example/device and enter code AB/CD\n"}, ""},
      {"short code", {"Open https://idp.example/device and enter code ABC\n"}, ""},
      {"user info", {"Open https://u@idp.example/device and enter code ABCD\n"}, ""},
      {"fragment", {"Open https://idp.example/#x and enter code ABCD\n"}, ""},
      {"twice", {"Open https://idp.example and enter code X and enter code ABCD\n"}, ""},
      {"trailing space", {"Open https://idp.example and enter code ABCD \n"}, ""},
      {"secret in line",
       {"Open https://idp.example/sk-secret-value and enter code ABCD\n"},
       "Open https://idp.example/[REDACTED] and enter code ABCD\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    DevicePromptStream stream({"sk-secret-value"}, out);
    for (const std::string& chunk : c.chunks) stream.Observe(chunk);
    // Finish succeeds both when a line was written and when nothing was.
    EXPECT_TRUE(stream.Finish()) << c.what;
    EXPECT_EQ(out.str(), c.shown) << c.what;
  }
  std::ostringstream broken;
  // A stream with badbit set makes the write fail, and Finish must report that failure as
  // ErrDevicePromptWrite.
  broken.setstate(std::ios::badbit);
  DevicePromptStream failing({}, broken);
  failing.Observe(prompt);
  base::Status finished = failing.Finish();
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().Is(ErrDevicePromptWrite()));
}

// Answers every call with one scripted outcome and records the arguments.
class ScriptedRunner final : public compose::Runner {
 public:
  // The same outcome is returned for every call. args is overwritten on each call, so it holds
  // only the last command.
  compose::Outcome outcome;
  std::vector<std::string> args;
  compose::Outcome Run(const base::Context&, const std::vector<std::string>& a,
                       const std::optional<std::string>&) override {
    args = a;
    return outcome;
  }
};

// A non-zero code also attaches an error that carries ExitStatusPayload, as a real failed run
// would. Exited(1, ...) therefore looks like an exit status to the code under test rather than a
// plain success.
compose::Outcome Exited(int code, std::string out, std::string err = "") {
  compose::Outcome o;
  o.result = {std::move(out), std::move(err), code};
  if (code != 0) {
    o.error = base::Error::WithPayload("exit status " + std::to_string(code),
                                       compose::ExitStatusPayload{code, 0});
  }
  return o;
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture writes an installation to disk. Loading it back through config::Load gives the
    // same Installation that CheckCommand sees in use.
    auto created = InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    auto loaded = config::Load(fixture_->descriptor_path);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    installation_ = std::make_unique<config::Installation>(*loaded);
  }
  int CheckCmd(std::vector<std::string> args) {
    // The streams are reset here because the fixture reuses out_ and err_ across calls.
    out_.str("");
    err_.str("");
    return CheckCommand(base::Context::Background(), args, out_, err_, *installation_, &runner_);
  }
  std::unique_ptr<InstallationFixture> fixture_;
  std::unique_ptr<config::Installation> installation_;
  ScriptedRunner runner_;
  std::ostringstream out_, err_;
};

TEST_F(CheckTest, RunsTheScriptAndReportsTheVerdict) {
  runner_.outcome = Exited(0, kReady);
  EXPECT_EQ(CheckCmd({}), 0);
  EXPECT_EQ(out_.str(), "authentication: passed\n");
  const std::vector<std::string>& args = runner_.args;
  // The last ten arguments are the docker run tail. Index 0 is "run", index 4 is "--name", index 5
  // is a name starting korvane-auth-check-, and the rest is the core service and the node command
  // with --json.
  ASSERT_GE(args.size(), 10u);
  const std::vector<std::string> tail(args.end() - 10, args.end());
  EXPECT_EQ(tail[0], "run");
  EXPECT_EQ(tail[4], "--name");
  EXPECT_EQ(tail[5].rfind("korvane-auth-check-", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(tail.begin() + 6, tail.end()),
            (std::vector<std::string>{"core", "node", "dist/auth/diagnostic-command.js", "--json"}));
  EXPECT_EQ(args[0], "compose");

  // The secret value inside a message is redacted in text and JSON output.
  runner_.outcome = Exited(
      1, R"({"ready":false,"mode":"local","checks":[{"level":"error","code":"auth_config_invalid","message":"key sk-fixture-0123456789 rejected"}]})");
  // Exit status 1 with a valid not-ready report counts as a verdict, not as a broken run, so the
  // command returns 1 and prints each failing check. --interactive is passed on to the script as
  // its last argument.
  EXPECT_EQ(CheckCmd({"--interactive"}), 1);
  EXPECT_EQ(runner_.args.back(), "--interactive");
  EXPECT_EQ(out_.str(), "authentication: failed\nauth_config_invalid: key [REDACTED] rejected\n");
  EXPECT_EQ(CheckCmd({"--json"}), 1);
  // The JSON output must not contain the secret either; only its [REDACTED] replacement appears.
  EXPECT_EQ(out_.str().find("sk-fixture"), std::string::npos);
  EXPECT_NE(out_.str().find("[REDACTED]"), std::string::npos);
}

TEST_F(CheckTest, UnusableRunsAndArguments) {
  const std::string failed = "krv: authentication diagnostics could not be completed\n";
  struct Case {
    const char* what;
    compose::Outcome outcome;
  };
  // A ready report still counts as unusable when the run hit the output limit, because the runner
  // error comes first.
  compose::Outcome limited = Exited(0, kReady);
  limited.error = compose::ErrOutputLimitExceeded();
  // An exit status that contradicts the report's verdict, exit status 2, the output limit and an
  // unparsable report all give exit 1 and the same generic message, with no detail.
  const std::vector<Case> cases = {
      {"exit 1 with ready", Exited(1, kReady)},
      {"exit 0 not ready", Exited(0, kNotReady)},
      {"exit 2", Exited(2, kNotReady)},
      {"output limit", limited},
      {"invalid report", Exited(0, "{}")},
  };
  for (const Case& c : cases) {
    runner_.outcome = c.outcome;
    EXPECT_EQ(CheckCmd({}), 1) << c.what;
    EXPECT_EQ(err_.str(), failed) << c.what;
  }
  // A repeated flag or an unknown flag is refused with exit code 2, before any run.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--json", "--json"}, {"--verbose"}, {"--interactive", "--interactive"}}) {
    EXPECT_EQ(CheckCmd(args), 2);
    EXPECT_EQ(err_.str(), "krv: authentication command refused\n");
  }
  // A null runner gives 1, the same exit code as a run that could not be completed.
  EXPECT_EQ(CheckCommand(base::Context::Background(), {}, out_, err_, *installation_, nullptr), 1);
}

}  // namespace
}  // namespace krv::authconfig
