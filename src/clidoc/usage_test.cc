/*
 * Tests ParseUsage against the real help text and ParseForm against chosen synopses. The first
 * test rebuilds the command list from the parsed entries and compares it word by word with the raw
 * text, so a lost or reordered word fails. The other tests check how synopsis and description are
 * split, which malformed texts are refused, how values are classified, and which synopses
 * completion cannot use.
 */
#include "clidoc/usage.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/usage.h"

namespace krv::clidoc {
namespace {

// Splits on any white space, so differences in layout between the parsed entries and the raw text
// do not count.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST(ParseUsage, KeepsEveryWordOfTheCommandListInItsEntry) {
  base::Result<Usage> usage = ParseUsage(cli::kUsage);
  ASSERT_TRUE(usage) << usage.error().Message();
  EXPECT_EQ(usage->synopsis,
            "krv [--installation <absolute-path>/korvane-installation.yaml] <command>");
  EXPECT_EQ(usage->intro.size(), 2u);

  // Nothing is lost or moved: the entries, read back in order, are the command list.
  const std::string text = cli::kUsage;
  std::vector<std::string> read_back;
  int entry_lines = 0;
  for (const UsageEntry& e : usage->entries) {
    for (const std::string& w : Words(e.synopsis + " " + e.description)) read_back.push_back(w);
  }
  // 10 is the length of "Commands:\n", so reading starts at the first entry line.
  std::istringstream lines(text.substr(text.find("Commands:\n") + 10));
  std::string listed;
  for (std::string line; std::getline(lines, line);) {
    listed += line + "\n";
    // An entry line has two leading spaces followed by a non-space, matching ParseUsage's indent
    // of 2.
    entry_lines += line.starts_with("  ") && line[2] != ' ';
  }
  // Equal word sequences mean every word of the list ended up in some entry, in order; the entry
  // count then checks that the list was split at the same places.
  EXPECT_EQ(read_back, Words(listed));
  EXPECT_EQ(usage->entries.size(), static_cast<std::size_t>(entry_lines));
}

TEST(ParseUsage, SplitsSynopsisFromDescription) {
  base::Result<Usage> usage = ParseUsage(cli::kUsage);
  ASSERT_TRUE(usage);
  struct Case {
    const char* synopsis;
    const char* description;
  };
  // Each case is found by its exact synopsis, so a wrong split changes the synopsis and shows up
  // as not found.
  const Case cases[] = {
      // description one blank after the synopsis
      {"auth status [--json]", "Show the redacted authentication configuration status."},
      {"update --check-only", "Validate the current installation without changing containers."},
      {"auth user ...", "Manage local users; unavailable for OIDC installations."},
      // a synopsis continued on a second line
      {"setup [--complete|--configure-only] [--installation-id ID] [--profile local|server] "
       "[--shell-mode full|embedded] [--shell-default-locale BCP47-TAG] [--shell-adapter dezov-edozor]",
       "Create, validate, and optionally complete the local installation."},
      // an entry without a description of its own
      {"workspace inspect --workspace ID [--json]", ""},
      {"remove --yes ID...", "Remove only the stopped IDs copied from the preceding display."},
  };
  for (const Case& c : cases) {
    bool found = false;
    for (const UsageEntry& e : usage->entries) {
      if (e.synopsis != c.synopsis) continue;
      found = true;
      EXPECT_EQ(e.description, c.description) << c.synopsis;
    }
    EXPECT_TRUE(found) << c.synopsis;
  }
}

TEST(ParseUsage, RefusesTextThatIsNotAUsageText) {
  const char* cases[] = {
      "krv <command>\nCommands:\n  start\n",                          // no "Usage: "
      "Usage: krv <command>\n\n  start  Start.\n",                     // no command list
      "Usage: krv <command>\nCommands:\n",                             // no entries
      "Usage: krv <command>\nCommands:\n start\n",                     // indent of one
      "Usage: krv <command>\nCommands:\n      --x\n",                  // continuation first
      "Usage: krv <command>\nCommands:\n  start\n                 Go.\n      --late\n",
  };
  // Each text must be refused; the text is streamed into the message to name any case that passed.
  for (const char* text : cases) EXPECT_FALSE(ParseUsage(text)) << text;
}

TEST(ParseForm, ReadsCommandPathOptionsAndPositionals) {
  using K = ValueKind::Kind;
  // ARCHIVE is the placeholder that completes to .zip files, and --yes is followed by an option,
  // so it takes no value.
  base::Result<Form> restore = ParseForm("restore ARCHIVE --yes [--drain]");
  ASSERT_TRUE(restore);
  EXPECT_EQ(restore->words, std::vector<std::string>{"restore"});
  ASSERT_EQ(restore->positionals.size(), 1u);
  EXPECT_EQ(restore->positionals[0].kind, K::kSuffix);
  EXPECT_EQ(restore->positionals[0].pattern, ".zip");
  ASSERT_EQ(restore->options.size(), 2u);
  EXPECT_FALSE(restore->options[0].takes_value);

  base::Result<Form> global = ParseForm(
      "krv [--installation <absolute-path>/korvane-installation.yaml] <command>");
  ASSERT_TRUE(global);
  ASSERT_EQ(global->options.size(), 1u);
  EXPECT_EQ(global->options[0].value.kind, K::kNamed);
  EXPECT_EQ(global->options[0].value.pattern, "korvane-installation.yaml");

  base::Result<Form> pull = ParseForm(
      "pi update --version V --source pull --image IMAGE@sha256:DIGEST --yes [--drain]");
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->words, (std::vector<std::string>{"pi", "update"}));
  // --version V is free text, --source pull is a one-word list, IMAGE@sha256:DIGEST is free text
  // because of its capitals, --yes takes no value, and --drain is the fifth option.
  ASSERT_EQ(pull->options.size(), 5u);
  EXPECT_EQ(pull->options[0].value.kind, K::kNone);
  EXPECT_EQ(pull->options[1].value.words, std::vector<std::string>{"pull"});
  EXPECT_EQ(pull->options[2].value.kind, K::kNone);
  EXPECT_FALSE(pull->options[3].takes_value);

  // The bar list of options gives two options, and local|server after --profile becomes the third
  // option's word list.
  base::Result<Form> setup = ParseForm("setup [--complete|--configure-only] [--profile local|server]");
  ASSERT_TRUE(setup);
  ASSERT_EQ(setup->options.size(), 3u);
  EXPECT_EQ(setup->options[1].name, "--configure-only");
  EXPECT_EQ(setup->options[2].value.words, (std::vector<std::string>{"local", "server"}));

  // A repeated positional after a flag is not the flag's value.
  base::Result<Form> remove = ParseForm("remove --yes ID...");
  ASSERT_TRUE(remove);
  EXPECT_FALSE(remove->options[0].takes_value);
  // ID... stays a single positional, since Classify drops the trailing dots.
  EXPECT_EQ(remove->positionals.size(), 1u);

  // MANIFEST and NEW_PLAN contain placeholder names that complete to any file.
  base::Result<Form> plan = ParseForm("installation plan --release MANIFEST --output NEW_PLAN");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->options[0].value.kind, K::kFile);
  EXPECT_EQ(plan->options[1].value.kind, K::kFile);
}

TEST(ParseForm, RefusesWhatCannotBeCompleted) {
  EXPECT_FALSE(ParseForm("--json"));           // no command word
  EXPECT_FALSE(ParseForm("start -b"));         // not a long option
  EXPECT_FALSE(ParseForm("start --b$(x)"));    // not a plain option name
  // An empty synopsis has no tokens and so no command word.
  EXPECT_FALSE(ParseForm(""));
}

}  // namespace
}  // namespace krv::clidoc
