// The README's quick start, run as written against the fake docker: every
// `krv` line of its shell block, in order, on a fresh project checkout.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/installation.h"
#include "config/testing/fixture.h"
#include "e2e/process.h"

namespace krv::e2e {
namespace {

namespace fs = std::filesystem;
using config::testing::InstallationFixture;
using nlohmann::json;

// The shell lines of the README's quick start that run krv, continuation
// lines joined, split into words.
std::vector<std::vector<std::string>> QuickStart() {
  // Reads README.md from the source tree; a missing file yields no commands, which the test's
  // count check catches.
  std::ifstream in(std::string(KRV_SOURCE_DIR) + "/README.md");
  std::vector<std::vector<std::string>> commands;
  bool in_section = false, in_block = false;
  std::string pending;
  for (std::string line; std::getline(in, line);) {
    // Each "## " heading resets in_section, so only the lines under the quick start heading, up to
    // the next second-level heading, are considered.
    if (line.starts_with("## ")) in_section = line == "## Quick start for operators";
    if (!in_section) continue;
    // Fence lines toggle in_block and are skipped themselves; text between blocks is prose.
    if (line.starts_with("```")) {
      in_block = !in_block;
      continue;
    }
    if (!in_block) continue;
    // Cuts a trailing shell comment at the first " #", even one inside quotes.
    if (const std::size_t hash = line.find(" #"); hash != std::string::npos) line.resize(hash);
    pending += line;
    // A trailing backslash joins the next line: "krv setup \" followed by "  --x y" becomes "krv
    // setup   --x y", which splits on whitespace into krv, setup, --x and y; quotes are not
    // interpreted.
    if (!pending.empty() && pending.back() == '\\') {
      pending.pop_back();
      continue;
    }
    std::istringstream words(pending);
    pending.clear();
    std::vector<std::string> command;
    for (std::string word; words >> word;) command.push_back(word);
    // Other commands and empty lines are dropped.
    if (!command.empty() && command[0] == "krv") commands.push_back(command);
  }
  return commands;
}

// A fake rule that matches a docker compose call by its words, prints out and exits with exit,
// which is 0 by default.
json Reply(json compose_words, const std::string& out, int exit = 0) {
  return {{"compose", std::move(compose_words)}, {"steps", {{{"stdout", out}}}}, {"exit", exit}};
}

// One newline-ended JSON line of compose ps output for a service; ExitCode is always 0.
std::string PsLine(const std::string& service, const std::string& state, const std::string& health) {
  return json{{"Service", service}, {"State", state}, {"Health", health}, {"ExitCode", 0}}.dump() +
         "\n";
}

class ReadmeTest : public ::testing::Test {
 protected:
  // Prepares a git checkout without deploy/local, a fake docker state directory, an admin password
  // file with mode 0600, and an environment that points the fake straight at its script.
  void SetUp() override {
    auto created = InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    project_ = fixture_->project;
    // A checkout without an installation yet: setup makes the one in deploy/local.
    fs::remove_all(project_ + "/deploy/local");
    for (const char* name : {"compose.git-https.yaml", "compose.git-ssh.yaml"}) {
      ASSERT_TRUE(InstallationFixture::WriteFile(project_ + "/deploy/" + name, "services: {}\n"));
    }
    // Makes the project a repository with one empty commit, run through the shell from the project
    // directory.
    ASSERT_EQ(std::system(("cd " + project_ + " && git init -q . && git -c user.name=t -c "
                           "user.email=t@e commit -q --allow-empty -m init")
                              .c_str()),
              0);
    state_ = fixture_->root + "/docker";
    ASSERT_TRUE(InstallationFixture::MakeDirectories(state_));
    password_ = fixture_->root + "/admin.password";
    ASSERT_TRUE(InstallationFixture::WriteFile(password_, "a long enough admin password\n", 0600));
    // Unlike in the preflight test, the fake gets its script, log and state from the environment
    // here, and HOME is the fixture root.
    env_ = {{"PATH", kFakeDockerDir + ":/usr/bin:/bin"},
            {"FAKE_DOCKER_LOG", fixture_->root + "/docker.log"},
            {"FAKE_DOCKER_STATE", state_},
            {"FAKE_DOCKER_SCRIPT", fixture_->root + "/script.json"},
            {"HOME", fixture_->root}};
  }

  // The README's example paths, here.
  std::string Here(std::string word) const {
    // Each README path prefix maps to a fixture path, so "/srv/korvane/deploy" becomes project_ +
    // "/deploy"; words without these prefixes come back unchanged.
    const std::pair<std::string, std::string> places[] = {
        {"/srv/korvane", project_},
        {"/root/admin.password", password_},
        {"/srv/backups", fixture_->root + "/backups"}};
    for (const auto& [from, to] : places) {
      if (word.starts_with(from)) word = to + word.substr(from.size());
    }
    return word;
  }

  void Script(const json& rules) {
    // Replaces the whole script for the next command; this script has no default rule.
    std::ofstream(fixture_->root + "/script.json") << json{{"rules", rules}}.dump();
  }

  // What the stack answers while the given command runs.
  json RulesFor(const std::string& command) {
    // Answered for every command: server version 27.1, compose 2.29 and server architecture
    // x86_64.
    json rules = json::array({
        {{"argv", {"version", "--format", "{{.Server.Version}}"}}, {"steps", {{{"stdout", "27.1\n"}}}}},
        {{"argv", {"compose", "version", "--short"}}, {"steps", {{{"stdout", "2.29\n"}}}}},
        {{"argv", {"version", "--format", "{{.Server.Arch}}"}}, {"steps", {{{"stdout", "x86_64\n"}}}}},
    });
    std::string healthy;
    for (const char* service : {"core", "frontend", "qdrant", "embedding"}) {
      healthy += PsLine(service, "running", "healthy");
    }
    healthy += PsLine("embedding-model-init", "exited", "");
    // Four healthy services and embedding-model-init as exited.
    if (command == "start" || command == "status") {
      rules.push_back(Reply({"ps"}, healthy));
      return rules;
    }
    if (command == "backup" || command == "restore") {
      // A stopped stack: volumes are copied out and back through busybox.
      auto loaded = config::Load(project_ + "/deploy/local/korvane-installation.yaml");
      EXPECT_TRUE(loaded) << loaded.error().Message();
      json volumes = json::object();
      json inspect = json::array();
      for (const char* v : {"settings", "pi-state", "workspace-registry", "workspace-secrets",
                            "sessions", "qdrant-data", "embedding-models"}) {
        // Each of the seven volumes is named kv_<volume> and labelled with that project.
        volumes[v] = {{"name", std::string("kv_") + v}};
        inspect.push_back({{"Name", std::string("kv_") + v},
                           {"Driver", "local"},
                           {"Labels", {{"com.docker.compose.project", loaded->ProjectName()}}}});
        const std::string tar = std::string("vol-") + v + ".tar";
        // The standard output of the read-only run comes from the prepared tar, and the input of
        // the interactive run is written into that same tar file.
        rules.push_back({{"prefix", {"run", "--rm", "--network", "none", "--mount",
                                     std::string("type=volume,src=kv_") + v + ",dst=/source,readonly"}},
                         {"steps", {{{"stdout_file", tar}}}}});
        rules.push_back({{"prefix", {"run", "--rm", "--interactive", "--network", "none", "--mount",
                                     std::string("type=volume,src=kv_") + v + ",dst=/target"}},
                         {"steps", {{{"stdin_to_file", tar}}}}});
        // Builds vol-<volume>.tar in the state directory holding one file, data, that contains the
        // volume's name; v/data is overwritten for each volume.
        std::system(("mkdir -p " + state_ + "/v && echo " + v + " > " + state_ + "/v/data && tar -C " +
                     state_ + "/v -cf " + state_ + "/" + tar + " .")
                        .c_str());
      }
      json config = {{"services", {{"core", {{"image", "korvane/core:1"}}}}}, {"volumes", volumes}};
      // Integrity reply for the backed-up data: ready, uninitialized, no workspaces.
      const std::string integrity =
          R"({"ready":true,"state":"uninitialized","workspaces":0,"fingerprint":"sha256:)" +
          std::string(64, 'e') + "\"}";
      for (const json& rule : json::array({
               Reply({"config", "--format", "json"}, config.dump()),
               {{"prefix", {"volume", "inspect"}}, {"steps", {{{"stdout", inspect.dump()}}}}},
               Reply({"images"}, "[]"),
               Reply({"ps"}, "[]"),
               Reply({"run", "--rm", "--no-deps", "--no-TTY", "--name"},
                     R"({"ready":true,"mode":"local","checks":[{"level":"info","code":"auth_ready","message":"ready"}]})"),
               Reply({"run", "--rm", "--no-deps", "--no-TTY", "core", "pi"}, "0.9.1\n"),
               Reply({"run", "--rm", "--no-deps", "--no-TTY", "core", "node"}, integrity),
           })) {
        rules.push_back(rule);
      }
      return rules;
    }
    // pi update: core runs Pi 1.0.0 until the first recreation brings the candidate.
    const std::string op = "/app/backend/dist/operator-command.js";
    const std::string mounts =
        R"([{"Type":"volume","Name":"pi-home","Source":"/var/lib/docker/volumes/pi/_data","Destination":"/home/korv/.pi","RW":true,"Mode":"z","Propagation":"","Driver":"local"}])";
    // Gate state printed by the maintenance calls; only active differs between activate and
    // deactivate.
    auto gate = [](bool active) {
      return json{{"active", active}, {"admissions", 0}, {"recoveryRequired", false}}.dump();
    };
    for (const json& rule : json::array({
             {{"compose", {"up"}}, {"call", 1}, {"steps", {{{"touch", "candidate"}}}}},
             {{"compose", {"exec", "-T", "core", "pi"}}, {"if_exists", "candidate"}, {"steps", {{{"stdout", "2.0.0\n"}}}}},
             {{"compose", {"exec", "-T", "core", "sh"}}, {"if_exists", "candidate"}, {"steps", {{{"stdout", "2.0.0\n"}}}}},
             {{"prefix", {"inspect", "--format", "{{.Image}}"}}, {"if_exists", "candidate"}, {"steps", {{{"stdout", "sha256:new\n"}}}}},
             {{"prefix", {"inspect", "--format", "{{json .Mounts}}"}}, {"steps", {{{"stdout", mounts}}}}},
             {{"prefix", {"inspect"}}, {"if_exists", "candidate"}, {"steps", {{{"stdout", "2.0.0\n"}}}}},
             Reply({"exec", "-T", "core", "pi"}, "1.0.0\n"),
             Reply({"exec", "-T", "core", "sh"}, "1.0.0\n"),
             Reply({"exec", "-T", "core", "curl"}, "ok"),
             Reply({"exec", "-T", "core", "node", op, "maintenance-activate"}, gate(true)),
             Reply({"exec", "-T", "core", "node", op, "maintenance-deactivate"}, gate(false)),
             Reply({"exec", "-T", "core", "node", op, "session-inventory"}, "[]"),
             Reply({"exec", "-T", "core", "node", op, "pi-test"}, R"({"ready":true})"),
             Reply({"config"}, R"({"services":{"core":{"image":"korvane-core:current","environment":{"KRV_LLM_URL":"http://llm:8080"}},"workspace-maintenance":{"image":"korvane-core:current"}}})"),
             Reply({"ps"}, "c0ffee\n"),
             {{"prefix", {"inspect", "--format", "{{.Image}}"}}, {"steps", {{{"stdout", "sha256:old\n"}}}}},
             {{"prefix", {"inspect"}}, {"steps", {{{"stdout", "1.0.0\n"}}}}},
         })) {
      rules.push_back(rule);
    }
    return rules;
  }

  std::unique_ptr<InstallationFixture> fixture_;
  std::string project_, state_, password_;
  std::map<std::string, std::string> env_;
};

TEST_F(ReadmeTest, QuickStartRunsAsWritten) {
  const std::vector<std::vector<std::string>> commands = QuickStart();
  ASSERT_EQ(commands.size(), 6u) << "the quick start changed: keep this test running all of it";
  const std::string deploy = project_ + "/deploy";
  for (std::vector<std::string> command : commands) {
    for (std::string& word : command) word = Here(word);
    // command[0] is krv; the verb picks the script, and krv is dropped from the arguments passed
    // to kKrv.
    const std::string& verb = command[1];
    SCOPED_TRACE(verb);
    Script(RulesFor(verb));
    // Setup's questions take their defaults, name the workspace repository
    // and accept blank secret templates, which the operator then fills in.
    const std::string answers =
        verb == "setup" ? "\n\n\n\nhttps://git.example.com/ws.git\n\n\n\n\n\n\nyes\n" : "";
    // Each command runs from deploy with the fake's environment and, for setup only, the typed
    // answers on standard input.
    ProcessResult r = RunProcess(kKrv, std::vector<std::string>(command.begin() + 1, command.end()),
                                 env_, deploy, answers);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Later commands need both secret files, so they are written right after setup, before the
    // next command runs.
    if (verb == "setup") {
      const std::string secrets = deploy + "/local/secrets/";
      ASSERT_TRUE(InstallationFixture::WriteFile(secrets + "korvane.secrets",
                                                 "DEEPSEEK_API_KEY=sk-readme-1\n", 0600));
      ASSERT_TRUE(InstallationFixture::WriteFile(secrets + "pi-auth.json",
                                                 "{\"deepseek\":{\"key\":\"pi-readme-2\"}}\n", 0600));
    }
  }
  // The output of the backup step, under the rewritten /srv/backups directory.
  EXPECT_TRUE(fs::exists(fixture_->root + "/backups/korvane-1.zip"));
}

}  // namespace
}  // namespace krv::e2e
