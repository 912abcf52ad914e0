#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clidoc/usage.h"

// The help of each command: its synopsis, every option on one line and an
// example. The same tables give `krv COMMAND --help`, the manual page's option
// lists and the shell completion, so no option is missing from one of them.
namespace krv::clidoc {

struct HelpOption {
  std::string name;   // "--role"
  std::string value;  // "user|admin", "PATH"; empty for a flag
  std::string text;   // one line
};

struct CommandHelp {
  std::vector<std::string> words;  // {"auth", "user", "add"}
  std::string arguments;           // positional arguments after the words: "USERNAME"
  std::string summary;
  std::vector<HelpOption> options;
  std::string example;             // one command line, without the leading "krv "
};

// The entry whose words are exactly words, or nullptr.
const CommandHelp* FindHelp(const std::vector<CommandHelp>& table,
                            const std::vector<std::string>& words);

// The entries below words (words a strict prefix of theirs), in table order.
std::vector<const CommandHelp*> HelpBelow(const std::vector<CommandHelp>& table,
                                          const std::vector<std::string>& words);

// "auth user add USERNAME [--role user|admin] ...": the words, arguments and
// every option, in the synopsis form that ParseForm reads.
std::string HelpSynopsis(const CommandHelp& help);

// The text of `krv WORDS --help`.
std::string RenderHelp(const CommandHelp& help);

// The text of `krv WORDS --help` for a command group such as `auth user`.
std::string RenderGroupHelp(const std::vector<std::string>& words,
                            const std::vector<const CommandHelp*>& below);

// The usage text's entries followed by one entry per help table row, so that
// completion offers every option the help lists.
Usage WithHelpForms(Usage usage, const std::vector<CommandHelp>& table);

// The option list of a manual page: one subsection per command, one tagged
// paragraph per option, and the example.
std::string RenderManOptions(const std::vector<CommandHelp>& table);

}  // namespace krv::clidoc
