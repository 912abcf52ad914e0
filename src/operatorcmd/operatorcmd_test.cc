/*
 * Tests the operator command's argument list and runner plumbing with a fake runner that records
 * each call. It then tests the four reply decoders on accepted and refused inputs. Accepted
 * replies must fill the expected fields, with extra members, surrounding white space and absent
 * optional members tolerated. Each refusal must carry its reply kind's own message.
 */
#include "operatorcmd/operatorcmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace krv::operatorcmd {
namespace {

using ::testing::ElementsAre;

// Records every call and answers with one scripted outcome.
class FakeRunner : public compose::Runner {
 public:
  // The outcome returned, unchanged, by every call; tests set its result and error before calling.
  compose::Outcome answer;
  // Argument lists in call order, so a test can check both the count of calls and the exact words.
  std::vector<std::vector<std::string>> calls;
  // The standard input of each call, kept alongside calls at the same index.
  std::vector<std::optional<std::string>> stdins;

  compose::Outcome Run(const base::Context&, const std::vector<std::string>& args,
                       const std::optional<std::string>& stdin_data) override {
    calls.push_back(args);
    stdins.push_back(stdin_data);
    return answer;
  }
};

TEST(OperatorCommandTest, RunsVerbInsideCoreWithoutInput) {
  FakeRunner runner;
  // Output should return this text as it is, since the outcome has no error.
  runner.answer.result.Stdout = "[]";
  auto out = Output(base::Context::Background(), runner, Request("session-inventory", "mine"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "[]");
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_THAT(runner.calls[0], ElementsAre("compose", "exec", "-T", "core", "node",
                                           "/app/backend/dist/operator-command.js",
                                           "session-inventory", "mine"));
  // The command must get no standard input at all, which is different from an empty one.
  EXPECT_FALSE(runner.stdins[0].has_value());

  // The relative script replaces only the script word; every other word stays in place.
  Request relative("workflow-doctor", std::nullopt, kRelativeScript);
  EXPECT_THAT(Args(relative), ElementsAre("compose", "exec", "-T", "core", "node",
                                          "dist/operator-command.js", "workflow-doctor"));
}

TEST(OperatorCommandTest, FailureKeepsRunnerErrorAndExitCode) {
  FakeRunner runner;
  base::Error cause("docker failed");
  // An exit code and partial output are set beside the error, to show that Output drops them while
  // Run keeps them.
  runner.answer.result.ExitCode = 3;
  runner.answer.result.Stdout = "partial";
  runner.answer.error = cause;
  auto out = Output(base::Context::Background(), runner, Request("pi-test"));
  ASSERT_FALSE(out.has_value());
  // The returned error must be the runner's own, so Is matches the cause rather than a wrapped
  // copy.
  EXPECT_TRUE(out.error().Is(cause));
  auto outcome = operatorcmd::Run(base::Context::Background(), runner, Request("pi-test"));
  EXPECT_EQ(outcome.result.ExitCode, 3);
}

TEST(OperatorCommandTest, MaintenanceState) {
  struct Case {
    const char* text;
    bool ok;
    MaintenanceState want;
  };
  // Each case gives the reply text, whether it should decode, and the values wanted when it does;
  // refused cases leave want empty.
  const Case cases[] = {
      {R"({"active":true,"admissions":0,"recoveryRequired":false})", true, {true, 0, false}},
      {R"({"active":false,"admissions":2,"recoveryRequired":true,"extra":1})", true, {false, 2, true}},
      {" {\"active\":true,\"admissions\":0,\"recoveryRequired\":false}\n", true, {true, 0, false}},
      {R"({"active":true,"admissions":-1,"recoveryRequired":false})", false, {}},
      {R"({"active":true,"admissions":1.5,"recoveryRequired":false})", false, {}},
      {R"({"active":"yes","admissions":0,"recoveryRequired":false})", false, {}},
      {R"({"active":true,"admissions":0})", false, {}},
      {R"({"active":true,"admissions":0,"recoveryRequired":false} {})", false, {}},
      {R"([])", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    auto got = ParseMaintenanceState(c.text);
    // The text is streamed into the message so a failing case names its input.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), "operator maintenance state is invalid");
      continue;
    }
    EXPECT_EQ(got->Active, c.want.Active) << c.text;
    EXPECT_EQ(got->Admissions, c.want.Admissions) << c.text;
    EXPECT_EQ(got->RecoveryRequired, c.want.RecoveryRequired) << c.text;
  }
  // Acknowledges needs the wanted gate state, zero admissions and no recovery; each following line
  // breaks exactly one of these.
  EXPECT_TRUE((MaintenanceState{true, 0, false}).Acknowledges(true));
  EXPECT_FALSE((MaintenanceState{true, 1, false}).Acknowledges(true));
  EXPECT_FALSE((MaintenanceState{true, 0, true}).Acknowledges(true));
  EXPECT_FALSE((MaintenanceState{false, 0, false}).Acknowledges(true));
}

TEST(OperatorCommandTest, SessionInventory) {
  auto got = ParseSessionInventory(
      R"([{"status":"running","archived":false,"id":"x"},{"archived":true},{}])");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Status, "running");
  EXPECT_FALSE((*got)[0].Archived);
  EXPECT_TRUE((*got)[1].Archived);
  EXPECT_EQ((*got)[2].Status, "");
  EXPECT_TRUE(ParseSessionInventory("[]").has_value());
  // Refused inputs: non-arrays, a non-object element, members of the wrong type, trailing content
  // and empty text.
  for (const char* bad : {"null", "{}", "[1]", R"([{"status":1}])", R"([{"archived":"no"}])",
                          "[] []", ""}) {
    EXPECT_FALSE(ParseSessionInventory(bad).has_value()) << bad;
  }
}

TEST(OperatorCommandTest, ReadyReply) {
  auto pull = ParseReadyReply(R"({"ready":true,"status":"imported","more":[1]})");
  ASSERT_TRUE(pull.has_value());
  EXPECT_TRUE(pull->Ready);
  EXPECT_EQ(pull->Status, "imported");
  // A reply without "workspaces" must leave the optional empty rather than zero.
  EXPECT_FALSE(pull->Workspaces.has_value());
  auto doctor = ParseReadyReply(R"({"ready":false,"workspaces":3})");
  ASSERT_TRUE(doctor.has_value());
  EXPECT_FALSE(doctor->Ready);
  EXPECT_EQ(doctor->Workspaces, 3);
  // Refused inputs: empty text, a missing "ready", a string "ready", a non-string status, a
  // fractional count, and an array.
  for (const char* bad : {"", "{}", R"({"ready":"true"})", R"({"ready":true,"status":false})",
                          R"({"ready":true,"workspaces":1.5})", "[true]"}) {
    EXPECT_FALSE(ParseReadyReply(bad).has_value()) << bad;
  }
}

TEST(OperatorCommandTest, WorkspaceIntegrityIsStrict) {
  const std::string good =
      R"({"ready":true,"state":"active","workspaces":2,"fingerprint":"sha256:ab"})";
  auto got = ParseWorkspaceIntegrity(good);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Ready);
  EXPECT_EQ(got->State, "active");
  EXPECT_EQ(got->Workspaces, 2);
  EXPECT_EQ(got->Fingerprint, "sha256:ab");
  // Each bad reply breaks one rule: an extra key, a missing key, a quoted count, trailing content,
  // empty text, and a reply over 4096 bytes.
  const std::string bad[] = {
      R"({"ready":true,"state":"active","workspaces":2,"fingerprint":"x","extra":1})",
      R"({"ready":true,"state":"active","workspaces":2})",
      R"({"ready":true,"state":"active","workspaces":"2","fingerprint":"x"})",
      good + " {}",
      "",
      R"({"ready":true,"state":")" + std::string(4100, 'a') + R"(","workspaces":2,"fingerprint":"x"})",
  };
  for (const std::string& text : bad) {
    // Only the first 80 bytes are printed, so the oversized case does not flood the log.
    EXPECT_FALSE(ParseWorkspaceIntegrity(text).has_value()) << text.substr(0, 80);
  }
}

// Replies nested deeper than any reply can be are refused with each verb's own
// error before anything recursive walks them.
TEST(OperatorCommandTest, DeeplyNestedRepliesAreInvalid) {
  // The nesting is one hundred thousand levels deep; each decoder must return its own error
  // instead of walking it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_member = R"({"ready":true,"status":)" + deep + "}";
  EXPECT_EQ(ParseMaintenanceState(deep).error().Message(), "operator maintenance state is invalid");
  EXPECT_EQ(ParseSessionInventory(deep).error().Message(), "operator session inventory is invalid");
  EXPECT_EQ(ParseReadyReply(deep_member).error().Message(), "operator reply is invalid");
  // Unclosed braces must also fail with the decoder's message.
  EXPECT_EQ(ParseReadyReply(std::string(100000, '{')).error().Message(), "operator reply is invalid");
}

}  // namespace
}  // namespace krv::operatorcmd
