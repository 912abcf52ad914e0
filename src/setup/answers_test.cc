#include "setup/answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace krv::setup {
namespace {

TEST(SetupArgs, RefusesMalformedCommandLines) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--complete", "--configure-only"}, "--complete and --configure-only cannot be combined"},
      {{"--complete", "--complete"}, "--complete may be supplied once"},
      {{"--non-interactive", "--non-interactive"}, "--non-interactive may be supplied once"},
      {{"--profile"}, "--profile requires a value"},
      {{"--profile", "local", "--profile", "server"}, "--profile may be supplied once"},
      {{"--bogus"}, "unknown setup option \"--bogus\""},
      {{"local"}, "unknown setup option \"local\""},
  };
  for (const auto& [args, message] : cases) {
    auto request = ParseArgs(args);
    ASSERT_FALSE(request) << message;
    EXPECT_EQ(request.error().Message(), message);
  }
}

TEST(SetupArgs, OptionValuesAreTakenAsGiven) {
  auto request = ParseArgs({"--workspace-branch", "--complete", "--profile", "", "--profile",
                            "server", "--auth-mode", "oidc", "--create-secret-templates"});
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_EQ(request->WorkspaceBranch, "--complete");
  EXPECT_FALSE(request->Complete);
  EXPECT_EQ(request->Profile, "server");  // an empty first value may be given again
  EXPECT_EQ(request->AuthMode, "oidc");
  EXPECT_TRUE(request->CreateSecretTemplates);
}

TEST(SetupArgs, InstallationIDFromDescriptorPath) {
  const std::string root = "/srv/korvane";
  auto id = InstallationIDFromPath(root, "/srv/korvane/deploy/./a/korvane-installation.yaml");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "a");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/srv/korvane/deploy/a/other.yaml",
       "--installation must name korvane-installation.yaml below deploy/<installation-id>"},
      {"deploy/a/korvane-installation.yaml",
       "--installation must be below this project's deploy directory"},
      {"/srv/korvane/deploy/a/sub/korvane-installation.yaml",
       "--installation must be below this project's deploy/<installation-id> directory"},
      {"/srv/korvane/deploy/korvane-installation.yaml",
       "--installation must be below this project's deploy/<installation-id> directory"},
      {"/srv/other/deploy/a/korvane-installation.yaml",
       "--installation must be below this project's deploy/<installation-id> directory"},
      {"/srv/korvane/deploy/../x/korvane-installation.yaml",
       "--installation must be below this project's deploy/<installation-id> directory"},
  };
  for (const auto& [path, message] : refused) {
    auto refused_id = InstallationIDFromPath(root, path);
    ASSERT_FALSE(refused_id) << path;
    EXPECT_EQ(refused_id.error().Message(), message) << path;
  }
}

struct Collect {
  std::map<std::string, std::string> env;
  std::vector<std::string> missing;

  base::Result<Answers> Run(const std::vector<std::string>& args, const std::string& input,
                            std::string* prompts = nullptr, std::ostream* ask_again = nullptr) {
    auto request = ParseArgs(args);
    if (!request) return base::Fail(request.error());
    std::istringstream in(input);
    std::ostringstream out;
    auto answers = CollectAnswers(
        in, out, "/p", *request,
        [this](const std::string& key) -> std::optional<std::string> {
          auto found = env.find(key);
          if (found == env.end()) return std::nullopt;
          return found->second;
        },
        [this](const Answers&) -> base::Result<std::vector<std::string>> { return missing; },
        ask_again);
    if (prompts != nullptr) *prompts = out.str();
    return answers;
  }
};

TEST(SetupCollect, NonInteractiveCompleteNeedsOnlyTheRemote) {
  Collect collect;
  for (const std::string remote : {"ssh://git@example.com/w.git", "git@example.com:w.git"}) {
    auto answers = collect.Run({"--complete", "--non-interactive", "--workspace-remote", remote,
                                "--installation-id", "a"},
                               "");
    ASSERT_TRUE(answers) << answers.error().Message();
    EXPECT_EQ(answers->WorkspaceBranch, "main");
    EXPECT_EQ(answers->WorkspaceAccess, "ssh");
    EXPECT_EQ(answers->SecretsFile, "/p/deploy/a/secrets/korvane.secrets");
    EXPECT_EQ(answers->PiAuthFile, "/p/deploy/a/secrets/pi-auth.json");
    EXPECT_EQ(answers->GitSSHKeyFile, "/p/deploy/a/secrets/workspace-git-key");
    EXPECT_EQ(answers->GitKnownHostsFile, "/p/deploy/a/secrets/workspace-git-known-hosts");
    EXPECT_TRUE(answers->CreateSecretTemplates);
  }
  auto https = collect.Run(
      {"--complete", "--non-interactive", "--workspace-remote", "https://example.com/w.git"}, "");
  ASSERT_TRUE(https);
  EXPECT_EQ(https->WorkspaceAccess, "https");
  EXPECT_EQ(https->GitCAFile, "/p/deploy/local/secrets/workspace-git-ca.pem");
}

// The first missing variable leads, as ever; every other missing or invalid
// answer follows on its own line, so one run names them all.
TEST(SetupCollect, NonInteractiveDefaultNamesEveryMissingAndInvalidAnswer) {
  Collect collect;
  collect.env = {{"KRV_SETUP_WORKSPACE_REMOTE", "https://example.com/w.git"},
                 {"KRV_SETUP_WORKSPACE_BRANCH", "main"},
                 {"KRV_SETUP_WORKSPACE_ACCESS", "https"},
                 {"KRV_SETUP_SECRETS_FILE", "/s/bundle"}};
  auto answers = collect.Run({"--non-interactive"}, "");
  ASSERT_FALSE(answers);
  EXPECT_EQ(answers.error().Message(),
            "non-interactive setup requires KRV_SETUP_PI_AUTH_FILE or its matching setup flag\n"
            "non-interactive setup requires KRV_SETUP_GIT_CREDENTIALS_FILE or its matching setup "
            "flag\n"
            "non-interactive setup requires KRV_SETUP_GIT_CA_FILE or its matching setup flag");
  collect.env.erase("KRV_SETUP_SECRETS_FILE");
  collect.env["KRV_SETUP_PI_AUTH_FILE"] = "relative/pi-auth.json";
  collect.env["KRV_SETUP_GIT_CREDENTIALS_FILE"] = "/s/git-credentials";
  auto several = collect.Run({"--non-interactive", "--profile", "cloud"}, "");
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().Message(),
            "non-interactive setup requires KRV_SETUP_SECRETS_FILE or its matching setup flag\n"
            "non-interactive setup requires KRV_SETUP_GIT_CA_FILE or its matching setup flag\n"
            "deployment profile must be local or server\n"
            "Pi credentials file location must be an absolute canonical path");
}

TEST(SetupCollect, OptionsAreTrimmedAndBlankOnesFallBackToTheEnvironment) {
  Collect collect;
  collect.env = {{"KRV_SETUP_WORKSPACE_REMOTE", "  https://env.example/w.git "},
                 {"KRV_SETUP_PROFILE", "local"}};
  auto answers = collect.Run({"--complete", "--non-interactive", "--workspace-remote", "  ",
                              "--profile", " server "},
                             "");
  ASSERT_TRUE(answers) << answers.error().Message();
  EXPECT_EQ(answers->WorkspaceRemote, "https://env.example/w.git");
  EXPECT_EQ(answers->Profile, "server");
}

TEST(SetupCollect, ClosedInputAtTheFirstPrompt) {
  Collect collect;
  auto answers = collect.Run({}, "");
  ASSERT_FALSE(answers);
  EXPECT_EQ(answers.error().Message(), "setup input ended while waiting for installation id");
  auto long_line = collect.Run({}, std::string(70000, 'a') + "\n");
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().Message(), "setup input ended while waiting for installation id");
}

// At a terminal a refused answer is named and asked again; without one the
// same input is taken as typed and refused only when every answer is in.
TEST(SetupCollect, AtATerminalEachAnswerIsCheckedAndAskedAgain) {
  Collect collect;
  const std::string input =
      "bad id!\nb\ncloud\nserver\nftp://dwh\n\n\nnot a url\nhttps://git.example.com/w.git\n\n"
      "ssh\nhttps\nrelative\n/s/bundle\n/s/pi.json\n\n\n";
  std::ostringstream refused;
  std::string prompts;
  auto answers = collect.Run({}, input, &prompts, &refused);
  ASSERT_TRUE(answers) << answers.error().Message();
  EXPECT_EQ(answers->InstallationID, "b");
  EXPECT_EQ(answers->Profile, "server");
  EXPECT_EQ(answers->DWHRestURL, "");
  EXPECT_EQ(answers->WorkspaceRemote, "https://git.example.com/w.git");
  EXPECT_EQ(answers->WorkspaceAccess, "https");
  EXPECT_EQ(answers->SecretsFile, "/s/bundle");
  const std::string said = refused.str();
  for (const char* problem :
       {"krv: installation ID must contain only letters, numbers, dashes, and underscores\n",
        "krv: deployment profile must be local or server\n",
        "krv: DWH API endpoint must be an http(s) URL",
        "krv: secret file location must be an absolute canonical path\n"}) {
    EXPECT_NE(said.find(problem), std::string::npos) << problem << "\n" << said;
  }
  // Six refusals: ID, profile, DWH, remote, access, location.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 6) << said;
  EXPECT_NE(prompts.find("Installation ID [local]: Installation ID [local]: "), std::string::npos);

  auto unchecked = collect.Run({}, input);
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(unchecked->InstallationID, "bad id!");
  EXPECT_FALSE(ValidateAnswers(*unchecked));
}

TEST(SetupCollect, InteractiveDefaultsFollowTheAnsweredInstallationID) {
  Collect collect;
  collect.missing = {"/p/deploy/b/secrets/korvane.secrets"};
  std::string prompts;
  // Blank answers take the defaults; the access follows the remote.
  auto answers = collect.Run({}, "b\n\n\n\ngit@example.com:w.git\n\n\n\n\n\n\nYeS\n", &prompts);
  ASSERT_TRUE(answers) << answers.error().Message();
  EXPECT_EQ(answers->InstallationID, "b");
  EXPECT_EQ(answers->WorkspaceAccess, "ssh");
  EXPECT_EQ(answers->WorkspaceBranch, "main");
  EXPECT_EQ(answers->SecretsFile, "/p/deploy/b/secrets/korvane.secrets");
  EXPECT_EQ(answers->GitKnownHostsFile, "/p/deploy/b/secrets/workspace-git-known-hosts");
  EXPECT_TRUE(answers->CreateSecretTemplates);
  EXPECT_NE(prompts.find("Installation ID [local]: "), std::string::npos);
  EXPECT_NE(prompts.find("Workspace Git SSH key location [/p/deploy/b/secrets/workspace-git-key]: "),
            std::string::npos);

  // A complete setup moves its defaulted bundle and Pi locations with the
  // answered ID; a location given by a variable stays.
  collect.env = {{"KRV_SETUP_PI_AUTH_FILE", "/keep/pi-auth.json"}};
  auto complete = collect.Run({"--complete"}, "c\n\n\n\nhttps://example.com/w.git\n\n\n");
  ASSERT_TRUE(complete) << complete.error().Message();
  EXPECT_EQ(complete->SecretsFile, "/p/deploy/c/secrets/korvane.secrets");
  EXPECT_EQ(complete->PiAuthFile, "/keep/pi-auth.json");
  EXPECT_EQ(complete->GitCredentialsFile, "/p/deploy/c/secrets/workspace-git-credentials");
}

Answers ValidAnswers() {
  Answers answers;
  answers.InstallationID = "a";
  answers.Profile = "local";
  answers.WorkspaceRemote = "https://example.com/w.git";
  answers.WorkspaceBranch = "main";
  answers.WorkspaceAccess = "https";
  answers.SecretsFile = "/p/s/bundle";
  answers.PiAuthFile = "/p/s/pi-auth.json";
  answers.GitCredentialsFile = "/p/s/creds";
  answers.GitCAFile = "/p/s/ca.pem";
  return answers;
}

TEST(SetupValidate, RefusesBadAnswersWithTheirMessages) {
  ASSERT_TRUE(ValidateAnswers(ValidAnswers()));
  using Edit = std::function<void(Answers&)>;
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](Answers& a) { a.ShellMode = "kiosk"; }, ""},
      {[](Answers& a) { a.InstallationID = "-a"; },
       "installation ID must contain only letters, numbers, dashes, and underscores"},
      {[](Answers& a) { a.InstallationID = "../a"; },
       "installation ID must contain only letters, numbers, dashes, and underscores"},
      {[](Answers& a) { a.Profile = "cloud"; }, "deployment profile must be local or server"},
      {[](Answers& a) { a.WorkspaceAccess = "ftp"; }, "workspace repository access must be ssh or https"},
      {[](Answers& a) { a.WorkspaceBranch = "-main"; }, "workspaceRepository branch is invalid"},
      {[](Answers& a) { a.WorkspaceBranch = "a..b"; }, "workspaceRepository branch is invalid"},
      {[](Answers& a) { a.WorkspaceBranch = "main.lock"; }, "workspaceRepository branch is invalid"},
      {[](Answers& a) { a.WorkspaceRemote = "ssh://example.com/w.git"; },
       "workspaceRepository remote does not match HTTPS access"},
      {[](Answers& a) { a.WorkspaceRemote = "https://user@example.com/w.git"; },
       "workspaceRepository remote is invalid"},
      {[](Answers& a) { a.LLMURL = "https://u:p@llm.example"; },
       "LLM API endpoint must be an http(s) URL without user information, password, query, or "
       "fragment"},
      {[](Answers& a) { a.DWHRestURL = "ftp://dwh.example"; },
       "DWH API endpoint must be an http(s) URL without user information, password, query, or "
       "fragment"},
      {[](Answers& a) { a.LLMURL = "https://llm.example/?k=v"; },
       "LLM API endpoint must be an http(s) URL without user information, password, query, or "
       "fragment"},
      {[](Answers& a) { a.SecretsFile = "relative/bundle"; },
       "secret file location must be an absolute canonical path"},
      {[](Answers& a) { a.PiAuthFile = "/p/../etc/pi-auth.json"; },
       "Pi credentials file location must be an absolute canonical path"},
      {[](Answers& a) { a.GitCAFile = ""; }, "workspace Git CA file location must be an absolute canonical path"},
      {[](Answers& a) { a.GitSSHKeyFile = "unused/but/checked"; },
       "workspace Git SSH key location must be an absolute canonical path"},
      // Hostile text never reaches the environment file.
      {[](Answers& a) { a.WorkspaceBranch = "main\nKRV_SECRETS_FILE=/etc/shadow"; },
       "workspace repository branch must be printable UTF-8 text of at most 4096 bytes"},
      {[](Answers& a) { a.SecretsFile = "/p/s/bundle\rX"; },
       "secret file location must be printable UTF-8 text of at most 4096 bytes"},
      {[](Answers& a) { a.WorkspaceRemote = "git@example.com:w\x01.git"; },
       "workspace repository URL must be printable UTF-8 text of at most 4096 bytes"},
      {[](Answers& a) { a.PiAuthFile = "/p/s/\xff.json"; },
       "Pi credentials file location must be printable UTF-8 text of at most 4096 bytes"},
      {[](Answers& a) { a.PiAuthFile = "/p/s/\xc2\x85.json"; },
       "Pi credentials file location must be printable UTF-8 text of at most 4096 bytes"},
      {[](Answers& a) { a.LLMURL = "https://llm.example/" + std::string(5000, 'a'); },
       "LLM API endpoint must be printable UTF-8 text of at most 4096 bytes"},
  };
  for (const auto& [edit, message] : cases) {
    Answers answers = ValidAnswers();
    edit(answers);
    auto ok = ValidateAnswers(answers);
    ASSERT_FALSE(ok) << message;
    if (!message.empty()) {
      EXPECT_EQ(ok.error().Message(), message);
    }
  }
  // Accepted: the unused Git files may be empty; $ and non-ASCII are printable.
  Answers fine = ValidAnswers();
  fine.SecretsFile = "/p/$HOME/b\xc3\xa4ndle";
  fine.WorkspaceBranch = "release/1.0";
  fine.LLMURL = "http://llm.example:8080/v1";
  EXPECT_TRUE(ValidateAnswers(fine));
}

}  // namespace
}  // namespace krv::setup
