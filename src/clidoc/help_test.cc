/*
 * Checks that the help tables, the manual page and the completion tree, built the way krv-clidoc
 * builds them, agree on every command's options. Each help row is traced to its help text, its .SS
 * section of the page and its completion node. The file also checks that every routed command has
 * help and that the renderers lay out text exactly.
 */
#include "clidoc/help.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/dispatcher.h"
#include "cli/help.h"
#include "cli/usage.h"
#include "clidoc/completion.h"
#include "clidoc/manpage.h"

namespace krv::clidoc {
namespace {

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The tree and page exactly as krv-clidoc makes them.
CommandTree ShippedTree() {
  base::Result<Usage> usage = ParseUsage(cli::kUsage);
  EXPECT_TRUE(usage);
  std::vector<CommandPath> routes;
  for (const cli::RouteName& name : cli::RouteNames()) {
    routes.push_back({name.command});
    if (!name.subcommand.empty()) routes.back().push_back(name.subcommand);
  }
  // WithHelpForms adds one entry per help row, so every help option and --help reach the tree.
  base::Result<CommandTree> tree = BuildTree(WithHelpForms(*usage, cli::HelpTable()), routes);
  EXPECT_TRUE(tree) << tree.error().Message();
  // Returns an empty tree rather than dereferencing a failed result; the EXPECT above already
  // reports the failure.
  return tree ? *tree : CommandTree{};
}

std::string ShippedPage() {
  base::Result<Usage> usage = ParseUsage(cli::kUsage);
  EXPECT_TRUE(usage);
  ManPage page{"krv", "1.0", "2026-01-01", *usage, {{"NAME", "krv \\- operate Korvane\n"}}, ""};
  // Like krv-clidoc's man mode, the page carries the usage text and the option list rendered from
  // the help table.
  page.options = RenderManOptions(cli::HelpTable());
  base::Result<std::string> text = RenderManPage(page);
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text : std::string();
}

// Unlike the NodeAt in completion.cc, this finds without creating and returns nullptr for a
// missing word.
const CommandNode* NodeAt(const CommandTree& tree, const std::vector<std::string>& words) {
  const CommandNode* node = &tree.root;
  for (const std::string& word : words) {
    auto child = node->children.find(word);
    if (child == node->children.end()) return nullptr;
    node = &child->second;
  }
  return node;
}

// The help, the manual page and the completion list the same options for
// every command, and the help lists every option the usage text shows.
TEST(Help, HelpManualPageAndCompletionListTheSameOptions) {
  const CommandTree tree = ShippedTree();
  const std::string page = ShippedPage();
  const std::string bash = RenderBash(tree);
  for (const CommandHelp& help : cli::HelpTable()) {
    SCOPED_TRACE(Join(help.words));
    const std::string text = RenderHelp(help);
    EXPECT_TRUE(text.starts_with("Usage: krv " + Join(help.words)));
    EXPECT_NE(text.find("\nExample:\n  krv " + help.example + "\n"), std::string::npos);
    const std::size_t section = page.find(".SS " + RoffEscape("krv " + Join(help.words)) + "\n");
    ASSERT_NE(section, std::string::npos);
    // The section runs to the next .SS or, for the last command, to the end of the page, since
    // substr clamps the count when find returns npos.
    const std::size_t section_end = page.find(".SS ", section + 1);
    const std::string man = page.substr(section, section_end - section);
    const CommandNode* node = NodeAt(tree, help.words);
    ASSERT_NE(node, nullptr);
    for (const HelpOption& option : help.options) {
      const std::string label = option.value.empty() ? option.name : option.name + " " + option.value;
      // Columns pads every label with at least two spaces, so the trailing space marks the end of
      // the label.
      EXPECT_NE(text.find("\n  " + label + " "), std::string::npos) << option.name;
      EXPECT_NE(man.find(".TP\n\\fB" + RoffEscape(label) + "\\fR\n"), std::string::npos)
          << option.name;
      EXPECT_TRUE(node->options.contains(option.name)) << option.name;
      // This is only a substring check: the name may be found anywhere in the script.
      EXPECT_NE(bash.find(option.name), std::string::npos) << option.name;
    }
    EXPECT_NE(text.find("\n  -h, --help "), std::string::npos);
    EXPECT_TRUE(node->options.contains("--help"));
  }
  base::Result<Usage> usage = ParseUsage(cli::kUsage);
  ASSERT_TRUE(usage);
  for (const UsageEntry& entry : usage->entries) {
    base::Result<Form> form = ParseForm(entry.synopsis);
    ASSERT_TRUE(form) << entry.synopsis;
    // A usage entry may describe a group rather than one command, so its options may be listed on
    // its own help row or on any row below it.
    std::vector<const CommandHelp*> helps = HelpBelow(cli::HelpTable(), form->words);
    if (const CommandHelp* own = FindHelp(cli::HelpTable(), form->words)) helps.push_back(own);
    ASSERT_FALSE(helps.empty()) << entry.synopsis;
    for (const Option& option : form->options) {
      bool listed = false;
      for (const CommandHelp* help : helps) {
        for (const HelpOption& o : help->options) listed = listed || o.name == option.name;
      }
      EXPECT_TRUE(listed) << entry.synopsis << ": " << option.name;
    }
  }
}

TEST(Help, EveryRoutedCommandHasHelp) {
  for (const cli::RouteName& name : cli::RouteNames()) {
    // help is the one route not required to have a help row.
    if (name.command == "help") continue;
    std::vector<std::string> words{name.command};
    if (!name.subcommand.empty()) words.push_back(name.subcommand);
    // A routed group with subcommands passes through HelpBelow instead of an exact row.
    EXPECT_TRUE(FindHelp(cli::HelpTable(), words) != nullptr ||
                !HelpBelow(cli::HelpTable(), words).empty())
        << Join(words);
  }
}

TEST(Help, RendersOneLinePerOptionAndGroups) {
  const CommandHelp help{{"auth", "user", "add"},
                         "USERNAME",
                         "Add a local user.",
                         {{"--role", "user|admin", "The role."}, {"--yes", "", "Confirm."}},
                         "auth user add alice --role user"};
  // The width is 17, from "--role user|admin", so the text column starts at the same place on all
  // three rows.
  EXPECT_EQ(RenderHelp(help),
            "Usage: krv auth user add USERNAME [--role user|admin] [--yes]\n"
            "\n"
            "Add a local user.\n"
            "\n"
            "Options:\n"
            "  --role user|admin  The role.\n"
            "  --yes              Confirm.\n"
            "  -h, --help         Show this help and exit.\n"
            "\n"
            "Example:\n"
            "  krv auth user add alice --role user\n");
  const CommandHelp list{{"auth", "user", "list"}, "", "List.", {}, "auth user list"};
  // Group rows drop the "auth user" prefix, so the labels are add and list, padded to width 4.
  EXPECT_EQ(RenderGroupHelp({"auth", "user"}, {&help, &list}),
            "Usage: krv auth user <subcommand> [options]\n"
            "\n"
            "Subcommands:\n"
            "  add   Add a local user.\n"
            "  list  List.\n"
            "\n"
            "Run `krv auth user <subcommand> --help` for its options and an example.\n");
}

}  // namespace
}  // namespace krv::clidoc
