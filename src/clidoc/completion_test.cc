#include "clidoc/completion.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/dispatcher.h"
#include "cli/usage.h"

namespace krv::clidoc {
namespace {

namespace fs = std::filesystem;

std::vector<CommandPath> Routes() {
  std::vector<CommandPath> routes;
  for (const cli::RouteName& name : cli::RouteNames()) {
    routes.push_back({name.command});
    if (!name.subcommand.empty()) routes.back().push_back(name.subcommand);
  }
  return routes;
}

CommandTree RealTree() {
  base::Result<Usage> usage = ParseUsage(cli::kUsage);
  EXPECT_TRUE(usage);
  base::Result<CommandTree> tree = BuildTree(*usage, Routes());
  EXPECT_TRUE(tree) << tree.error().Message();
  return *tree;
}

TEST(BuildTree, HoldsEveryRouteAndMergesForms) {
  const CommandTree tree = RealTree();
  for (const CommandPath& path : Routes()) {
    const CommandNode* node = &tree.root;
    for (const std::string& word : path) {
      ASSERT_TRUE(node->children.contains(word)) << word;
      node = &node->children.at(word);
    }
  }
  const CommandNode& update = tree.root.children.at("pi").children.at("update");
  EXPECT_EQ(update.options.at("--source").value.words, (std::vector<std::string>{"build", "pull"}));
  EXPECT_TRUE(update.options.contains("--image"));
  EXPECT_TRUE(update.options.contains("--drain"));
  EXPECT_EQ(tree.global.at("--installation").value.pattern, "korvane-installation.yaml");
}

TEST(BuildTree, AddsRoutesTheUsageDoesNotShowAndRefusesUnsafeWords) {
  base::Result<Usage> usage = ParseUsage("Usage: krv <command>\nCommands:\n  start  Start.\n");
  ASSERT_TRUE(usage);
  base::Result<CommandTree> tree = BuildTree(*usage, {{"auth", "user"}, {"start"}});
  ASSERT_TRUE(tree);
  EXPECT_TRUE(tree->root.children.at("auth").children.contains("user"));
  EXPECT_FALSE(BuildTree(*usage, {{"x'; rm -rf ~; '"}}));
  EXPECT_FALSE(BuildTree(*usage, {{"auth", "User"}}));
}

// Runs the generated completion in bash as the shell would on TAB and returns
// the offered words.
class BashCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("clidoc-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "work" / "sub");
    for (const char* name : {"a.zip", "notes.txt", "korvane-installation.yaml", "other.yaml",
                             "sub/b.zip"}) {
      std::ofstream(dir_ / "work" / name) << "x";
    }
    std::ofstream(dir_ / "krv.bash") << RenderBash(RealTree());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::set<std::string> Complete(const std::vector<std::string>& words) {
    std::ostringstream script;
    script << "set -u; source " << (dir_ / "krv.bash") << " || exit 9; cd " << (dir_ / "work")
           << " || exit 9; COMP_WORDS=(";
    for (const std::string& w : words) script << "'" << w << "' ";
    script << "); COMP_CWORD=" << words.size() - 1
           << "; _krv krv; printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::ofstream(dir_ / "driver.sh") << script.str();
    const std::string command = "bash --norc --noprofile " + (dir_ / "driver.sh").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    std::set<std::string> offered;
    char buffer[512];
    std::string output;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    EXPECT_EQ(::pclose(pipe), 0) << output;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) offered.insert(line);
    }
    return offered;
  }

  fs::path dir_;
};

TEST_F(BashCompletion, ScriptIsValidBash) {
  const std::string command = "bash -n " + (dir_ / "krv.bash").string();
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(BashCompletion, OffersCommandsSubcommandsOptionsAndValues) {
  using S = std::set<std::string>;
  struct Case {
    std::vector<std::string> words;
    S expected;
  };
  const Case cases[] = {
      {{"krv", "st"}, S{"start", "status", "stop"}},
      {{"krv", "pi", "maintenance", ""}, S{"recover", "status"}},
      {{"krv", "workspace", "evidence", "d"}, S{"decide"}},
      {{"krv", "pi", "update", "--source", ""}, S{"build", "pull"}},
      {{"krv", "setup", "--profile", "s"}, S{"server"}},
      {{"krv", "backup", "--"}, S{"--drain", "--include-secrets", "--installation", "--output", "--yes"}},
      {{"krv", "--h"}, S{"--help"}},
      // the global option and its value are skipped wherever they stand
      {{"krv", "--installation", "/srv/korvane-installation.yaml", "res"}, S{"restore"}},
      {{"krv", "pi", "--installation", "/srv/korvane-installation.yaml", "rest"}, S{"restart"}},
      // a value that looks like a command word is not taken as one
      {{"krv", "pi", "update", "--version", "status", "--s"}, S{"--source"}},
      {{"krv", "--installation", ""}, S{"korvane-installation.yaml", "sub"}},
      {{"krv", "restore", ""}, S{"a.zip", "sub"}},
      {{"krv", "restore", "sub/"}, S{"sub/b.zip"}},
      {{"krv", "restore", "a.zip", ""}, S{}},
      {{"krv", "start", "--build", ""}, S{}},
      {{"krv", "nosuch", ""}, S{}},
  };
  for (const Case& c : cases) {
    std::string typed;
    for (const std::string& w : c.words) typed += w + " ";
    EXPECT_EQ(Complete(c.words), c.expected) << typed;
  }
  // Every command of the route tables completes from nothing.
  const S top = Complete({"krv", ""});
  for (const cli::RouteName& name : cli::RouteNames()) EXPECT_TRUE(top.contains(name.command));
  EXPECT_TRUE(top.contains("pi") && top.contains("workspace") && top.contains("sessions"));
}

}  // namespace
}  // namespace krv::clidoc
