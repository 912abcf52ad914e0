/*
 * Checks BuildTree against the real usage text and route tables. It then renders both scripts into
 * a per-process temporary directory and runs them in real shells through a generated driver
 * script. Each case compares the set of offered lines for bash, and for zsh when it is installed.
 * zsh output is filtered by the typed prefix here, because its stubbed compadd prints every word.
 */
#include "clidoc/completion.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/dispatcher.h"
#include "cli/usage.h"

namespace krv::clidoc {
namespace {

namespace fs = std::filesystem;

// Each route becomes a path of its command and, when present, its subcommand.
std::vector<CommandPath> Routes() {
  std::vector<CommandPath> routes;
  for (const cli::RouteName& name : cli::RouteNames()) {
    routes.push_back({name.command});
    if (!name.subcommand.empty()) routes.back().push_back(name.subcommand);
  }
  return routes;
}

// Builds from the usage text alone, without WithHelpForms, so these tests see only what the usage
// text and the routes add.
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
  // The words vector keeps the order in which MergeOption met build and pull across the forms of
  // pi update.
  const CommandNode& update = tree.root.children.at("pi").children.at("update");
  EXPECT_EQ(update.options.at("--source").value.words, (std::vector<std::string>{"build", "pull"}));
  EXPECT_TRUE(update.options.contains("--image"));
  EXPECT_TRUE(update.options.contains("--drain"));
  EXPECT_EQ(tree.global.at("--installation").value.pattern, "korvane-installation.yaml");
}

TEST(BuildTree, AddsRoutesTheUsageDoesNotShowAndRefusesUnsafeWords) {
  base::Result<Usage> usage = ParseUsage("Usage: krv <command>\nCommands:\n  start  Start.\n");
  ASSERT_TRUE(usage);
  // The usage text names only start, so auth and auth user come from the routes. _auth-storage is
  // skipped, which leaves exactly two top-level children.
  base::Result<CommandTree> tree =
      BuildTree(*usage, {{"auth", "user"}, {"start"}, {"_auth-storage"}});
  ASSERT_TRUE(tree);
  EXPECT_TRUE(tree->root.children.at("auth").children.contains("user"));
  EXPECT_EQ(tree->root.children.size(), 2u);
  // A single rejected route word fails the whole build.
  EXPECT_FALSE(BuildTree(*usage, {{"x'; rm -rf ~; '"}}));
  EXPECT_FALSE(BuildTree(*usage, {{"auth", "User"}}));
}

// Runs the generated completion as the shell would on TAB and returns what it
// offers. zsh filters words by the typed prefix itself and lists files with
// _files, so its driver stands in for both: words are filtered here, and a
// file request shows as "files:PATTERN".
class ShellCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps concurrent test processes apart. work holds the files that file completions
    // are checked against, including a directory with a zip inside.
    dir_ = fs::temp_directory_path() / ("clidoc-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "work" / "sub");
    for (const char* name : {"a.zip", "notes.txt", "korvane-installation.yaml", "other.yaml",
                             "sub/b.zip"}) {
      std::ofstream(dir_ / "work" / name) << "x";
    }
    const CommandTree tree = RealTree();
    std::ofstream(dir_ / "krv.bash") << RenderBash(tree);
    std::ofstream(dir_ / "_krv") << RenderZsh(tree);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static bool HaveZsh() { return std::system("command -v zsh >/dev/null 2>&1") == 0; }

  std::set<std::string> Complete(bool zsh, const std::vector<std::string>& words) {
    std::ostringstream script;
    std::string array;
    for (const std::string& w : words) array += "'" + w + "' ";
    // The zsh driver stubs compadd and _files to print what they receive, sets words and CURRENT
    // (1-based, so the last word) and sources _krv, whose trailing call runs the completion. The
    // || true keeps the exit status 0 when _krv returns 1 for no offer.
    if (zsh) {
      script << "compadd() { [[ $1 == -- ]] && shift; print -rl -- \"$@\"; }\n"
             << "_files() { if [[ $1 == -g ]]; then print -r -- \"files:$2\"; "
             << "else print -r -- 'files:*'; fi; }\n"
             << "cd " << (dir_ / "work") << " || exit 9\n"
             << "words=(" << array << "); CURRENT=" << words.size() << "\n"
             << "source " << (dir_ / "_krv") << " || true\n";
    } else {
      // The bash driver sets COMP_CWORD to the 0-based index of the last word, runs _krv and
      // prints COMPREPLY one entry per line. set -u makes an unset variable in the script fail the
      // run, which the pclose check then reports.
      script << "set -u; source " << (dir_ / "krv.bash") << " || exit 9; cd " << (dir_ / "work")
             << " || exit 9; COMP_WORDS=(" << array << "); COMP_CWORD=" << words.size() - 1
             << "; _krv krv; printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    }
    std::ofstream(dir_ / "driver") << script.str();
    const std::string command =
        (zsh ? "zsh -f " : "bash --norc --noprofile ") + (dir_ / "driver").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // pclose returns the shell's wait status, which is 0 only for a normal exit with code 0.
    EXPECT_EQ(::pclose(pipe), 0) << output;
    std::set<std::string> offered;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      // Keeps file requests and the words that start with the typed word. For "krv st", zsh prints
      // every top-level command, and only start, status and stop remain.
      if (zsh && !line.starts_with("files:") && !line.starts_with(words.back())) continue;
      offered.insert(line);
    }
    return offered;
  }

  fs::path dir_;
};

TEST_F(ShellCompletion, ScriptsAreValid) {
  // bash -n and zsh -n only parse, so this catches syntax errors without running anything.
  EXPECT_EQ(std::system(("bash -n " + (dir_ / "krv.bash").string()).c_str()), 0);
  if (HaveZsh()) {
    EXPECT_EQ(std::system(("zsh -n " + (dir_ / "_krv").string()).c_str()), 0);
  }
}

TEST_F(ShellCompletion, OffersCommandsSubcommandsOptionsAndValues) {
  using S = std::set<std::string>;
  struct Case {
    std::vector<std::string> words;
    S bash;
    std::optional<S> zsh;  // when it differs: zsh lists files itself
  };
  // In "krv pi update --version status --s", --version takes a value, so status is consumed as
  // that value rather than entered as a command, and "--s" then matches only --source. In "krv
  // nosuch", nosuch counts as a positional and no pos: row exists for it.
  const Case cases[] = {
      {{"krv", "st"}, S{"start", "status", "stop"}, {}},
      {{"krv", "pi", "maintenance", ""}, S{"recover", "status"}, {}},
      {{"krv", "workspace", "evidence", "d"}, S{"decide"}, {}},
      {{"krv", "pi", "update", "--source", ""}, S{"build", "pull"}, {}},
      {{"krv", "setup", "--profile", "s"}, S{"server"}, {}},
      {{"krv", "backup", "--"}, S{"--drain", "--include-secrets", "--installation", "--output", "--yes"}, {}},
      {{"krv", "--h"}, S{"--help"}, {}},
      // the global option and its value are skipped wherever they stand
      {{"krv", "--installation", "/srv/korvane-installation.yaml", "res"}, S{"restore"}, {}},
      {{"krv", "pi", "--installation", "/srv/korvane-installation.yaml", "rest"}, S{"restart"}, {}},
      // a value that looks like a command word is not taken as one
      {{"krv", "pi", "update", "--version", "status", "--s"}, S{"--source"}, {}},
      {{"krv", "--installation", ""}, S{"korvane-installation.yaml", "sub"},
       S{"files:korvane-installation.yaml"}},
      {{"krv", "restore", ""}, S{"a.zip", "sub"}, S{"files:*.zip"}},
      {{"krv", "restore", "sub/"}, S{"sub/b.zip"}, S{"files:*.zip"}},
      {{"krv", "backup", "--output", "n"}, S{"notes.txt"}, S{"files:*"}},
      {{"krv", "restore", "a.zip", ""}, S{}, {}},
      {{"krv", "start", "--build", ""}, S{}, {}},
      {{"krv", "nosuch", ""}, S{}, {}},
  };
  // Each case runs bash, and zsh when installed; a case without its own zsh set expects the bash
  // set.
  const bool zsh = HaveZsh();
  for (const Case& c : cases) {
    std::string typed;
    for (const std::string& w : c.words) typed += w + " ";
    EXPECT_EQ(Complete(false, c.words), c.bash) << "bash: " << typed;
    if (zsh) {
      EXPECT_EQ(Complete(true, c.words), c.zsh.value_or(c.bash)) << "zsh: " << typed;
    }
  }
  // Every command of the route tables completes from nothing.
  const S top = Complete(false, {"krv", ""});
  for (const cli::RouteName& name : cli::RouteNames()) EXPECT_TRUE(top.contains(name.command));
  EXPECT_TRUE(top.contains("pi") && top.contains("workspace") && top.contains("sessions"));
  if (zsh) {
    // With an empty prefix zsh's filter keeps every word, so both shells must offer the same set.
    EXPECT_EQ(Complete(true, {"krv", ""}), top);
  }
}

}  // namespace
}  // namespace krv::clidoc
