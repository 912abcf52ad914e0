/*
 * Tests the dispatcher through parseArgs, run, versionCommand and writeResult, using in-memory
 * streams. Dispatch builds a Host with no environment, a fixed working directory and a runner
 * factory that yields nullptr. The run cases therefore cover help, parse errors, bootstrap
 * refusals and the storage command. Table cases pair each input with either the expected parse or
 * the exact error message.
 */
#include "cli/dispatcher.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/format.h"
#include "cli/usage.h"

namespace krv::cli {
namespace {

TEST(ParseArgsTest, Table) {
  // An empty error means the case must parse; a non-empty one must fail with exactly that message.
  struct Case {
    std::vector<std::string> args;
    std::string installation, command;
    std::vector<std::string> rest;
    std::string error;
  };
  // The cases place the option before the command, after it and among its arguments.
  // --installation=/a becomes the command word, and a dangling option after a valid one reports
  // the missing path rather than the duplicate.
  const Case cases[] = {
      {{"start"}, "", "start", {}, ""},
      {{"start", "--installation", "/x/korvane-installation.yaml"}, "/x/korvane-installation.yaml",
       "start", {}, ""},
      {{"--installation", "/x/korvane-installation.yaml", "start"}, "/x/korvane-installation.yaml",
       "start", {}, ""},
      {{"pi", "--installation", "/a", "update", "--yes"}, "/a", "pi", {"update", "--yes"}, ""},
      {{"--installation=/a", "start"}, "", "--installation=/a", {"start"}, ""},
      {{"--installation"}, "", "", {}, "--installation requires an absolute path"},
      {{"start", "--installation", "/a", "--installation", "/b"}, "", "", {},
       "--installation may be supplied once"},
      {{"--installation", "/a", "--installation"}, "", "", {},
       "--installation requires an absolute path"},
      {{"--installation", "rel/korvane-installation.yaml", "start"}, "", "", {},
       "--installation must be an absolute path"},
      {{"--installation", "", "start"}, "", "", {}, "--installation must be an absolute path"},
      {{}, "", "", {}, "a command is required"},
      {{"--installation", "/a"}, "", "", {}, "a command is required"},
  };
  for (const Case& c : cases) {
    auto parsed = parseArgs(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed) << c.error;
      EXPECT_EQ(parsed.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(parsed->installation, c.installation);
    EXPECT_EQ(parsed->command, c.command);
    EXPECT_EQ(parsed->rest, c.rest);
  }
}

struct RunOutput {
  int code;
  std::string out, err;
};

// The default working directory /nonexistent and the empty environment give any installation
// lookup nothing to find.
RunOutput Dispatch(const std::vector<std::string>& args, const std::string& cwd = "/nonexistent") {
  std::istringstream in;
  std::ostringstream out, err;
  Host host;
  host.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  host.getcwd = [cwd]() -> base::Result<std::string> { return cwd; };
  host.new_runner = []() -> std::unique_ptr<compose::Runner> { return nullptr; };
  int code = run(base::Context::Background(), args, Streams{in, out, err}, host);
  return {code, out.str(), err.str()};
}

TEST(RunTest, HelpForms) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"help", "anything", "--json"}}) {
    RunOutput r = Dispatch(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(RunTest, ParseErrorsPrintMessageBlankLineAndUsage) {
  // With no arguments, parseArgs fails, and run prints the message, a blank line and the usage,
  // exiting 2.
  RunOutput none = Dispatch({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, std::string("krv: a command is required\n\n") + kUsage);
  RunOutput dangling = Dispatch({"--installation"});
  EXPECT_EQ(dangling.err, std::string("krv: --installation requires an absolute path\n\n") + kUsage);
  EXPECT_EQ(dangling.out, "");
}

TEST(RunTest, BootstrapCommandsWithoutHandlersNeverLoadAnInstallation) {
  // Each expected message comes from a bootstrap handler or a usage error, and every case exits 2.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"setup", "--complete"}, "krv: unknown command \"setup\"\n"},
      // The legacy migration answers every installation subcommand without
      // a handler of its own; without --installation it refuses at once.
      {{"installation", "migrate"},
       "krv: installation migrate requires --installation with the legacy descriptor\n"},
      {{"installation"}, "krv: installation migrate requires --installation with the legacy descriptor\n"},
      {{"--installation", "/x/korvane-installation.yaml", "installation", "prepare"},
       "krv: installation requires migrate\n"},
      {{"workspace", "prepare", "--directory", "/x"}, "krv: unknown command \"workspace prepare\"\n"},
  };
  for (const auto& [args, want] : cases) {
    RunOutput r = Dispatch(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, want);
  }
}

TEST(RunTest, StorageCommandIsRecognisedBeforeParsing) {
  // A dangling --installation is no parse error here: the storage command
  // itself refuses every argument.
  RunOutput r = Dispatch({"_auth-storage", "--installation"});
  // Exit 1 with the storage command's own message shows that it ran instead of the parser
  // rejecting the dangling option.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "krv: auth storage request failed\n");
  EXPECT_EQ(r.out, "");
}

TEST(RunTest, UsageColumns) {
  std::string usage = kUsage;
  // Checks the column layout of the usage text: descriptions start in a fixed column, and a long
  // command line continues its description on the next line.
  EXPECT_NE(usage.find("\n  version [--json]    Show the host CLI build identity.\n"),
            std::string::npos);
  EXPECT_NE(usage.find("\n  auth status [--json] Show the redacted"), std::string::npos);
  EXPECT_NE(usage.find("\n  auth user ...        Manage local users;"), std::string::npos);
  EXPECT_NE(usage.find("\n  workspace inspect --workspace ID [--json]\n  workspace pull [--json]\n"
                       "                       Pull and activate"),
            std::string::npos);
  EXPECT_EQ(usage.back(), '\n');
}

TEST(VersionCommandTest, Forms) {
  std::ostringstream out, err;
  EXPECT_EQ(versionCommand({}, out, err), 0);
  // Text output starts with krv and names a linux platform.
  EXPECT_EQ(out.str().rfind("krv ", 0), 0u);
  EXPECT_NE(out.str().find("\nplatform: linux/"), std::string::npos);
  // Repeated --json, a short flag and an extra word are all rejected with exit 2 and nothing on
  // stdout.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--json", "--json"}, {"-j"}, {"--json", "x"}}) {
    std::ostringstream o, e;
    EXPECT_EQ(versionCommand(args, o, e), 2);
    EXPECT_EQ(e.str(), "krv: version accepts only --json\n");
    EXPECT_EQ(o.str(), "");
  }
  std::ostringstream bad;
  // A stream in the bad state makes the JSON write fail, which must give exit 1 and the error
  // line.
  bad.setstate(std::ios::badbit);
  std::ostringstream e2;
  EXPECT_EQ(versionCommand({"--json"}, bad, e2), 1);
  EXPECT_EQ(e2.str(), "krv: version output could not be written\n");
}

TEST(WriteResultTest, SanitizesAndMapsExitCodes) {
  const std::vector<std::string> secrets = {"hunter2"};
  {
    std::ostringstream out, err;
    // Redaction covers the declared secret and also a password value that is not in the secret
    // list.
    EXPECT_EQ(writeResult("db password: abc\n", "token hunter2", 0, std::nullopt, out, secrets, err),
              0);
    EXPECT_EQ(out.str(), "db password: [REDACTED]\n");
    EXPECT_EQ(err.str(), "token [REDACTED]");
  }
  {
    std::ostringstream out, err;
    base::Error missing = base::Errorf("exec: %w", compose::ErrExecutableNotFound());
    // A missing Docker executable keeps exit 127 and prints a fixed message instead of the raw
    // exec error.
    EXPECT_EQ(writeResult("", "", 127, missing, out, secrets, err), 127);
    EXPECT_EQ(err.str(), "krv: Docker is not installed or is not on PATH\n");
  }
  {
    std::ostringstream out, err;
    // An exit code that comes with an error is passed through along with stderr. An output-limit
    // error maps to 1 even when Compose reported 0.
    EXPECT_EQ(writeResult("", "boom\n", 3, base::Error("exit status 3"), out, secrets, err), 3);
    EXPECT_EQ(err.str(), "boom\n");
    EXPECT_EQ(writeResult("", "", 0, compose::ErrOutputLimitExceeded(), out, secrets, err), 1);
  }
}

}  // namespace
}  // namespace krv::cli
