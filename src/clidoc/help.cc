/*
 * Renders the help tables into the text of a command's --help, group help, synopses that ParseForm
 * reads, extra usage entries for completion, and the manual page's option list. FindHelp and
 * HelpBelow are linear scans of the table. The renderers share OptionLabel, so every output labels
 * an option the same way.
 */
#include "clidoc/help.h"

#include <algorithm>

#include "clidoc/manpage.h"

namespace krv::clidoc {
namespace {

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string OptionLabel(const HelpOption& option) {
  return option.value.empty() ? option.name : option.name + " " + option.value;
}

// Appended as the last row of every command's option list, shown as "-h, --help".
const HelpOption kHelpOption{"--help", "", "Show this help and exit."};

// Two columns: the label padded to a common width, then the text.
void Columns(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  // The text column starts two spaces after the longest label. Labels of 17, 5 and 10 characters
  // give width 17, so "--yes" is followed by 14 spaces. No rows print nothing.
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& row : rows) {
    out += "  " + row.first + std::string(width - row.first.size() + 2, ' ') + row.second + "\n";
  }
}

}  // namespace

const CommandHelp* FindHelp(const std::vector<CommandHelp>& table,
                            const std::vector<std::string>& words) {
  for (const CommandHelp& help : table) {
    if (help.words == words) return &help;
  }
  return nullptr;
}

std::vector<const CommandHelp*> HelpBelow(const std::vector<CommandHelp>& table,
                                          const std::vector<std::string>& words) {
  std::vector<const CommandHelp*> below;
  for (const CommandHelp& help : table) {
    // The prefix must be strict: an entry with exactly words is excluded, and empty words match
    // every entry with at least one word.
    if (help.words.size() > words.size() &&
        std::equal(words.begin(), words.end(), help.words.begin())) {
      below.push_back(&help);
    }
  }
  return below;
}

std::string HelpSynopsis(const CommandHelp& help) {
  std::string out = Join(help.words);
  if (!help.arguments.empty()) out += " " + help.arguments;
  for (const HelpOption& option : help.options) out += " [" + OptionLabel(option) + "]";
  return out;
}

std::string RenderHelp(const CommandHelp& help) {
  std::string out = "Usage: krv " + HelpSynopsis(help) + "\n\n" + help.summary + "\n\nOptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const HelpOption& option : help.options) rows.emplace_back(OptionLabel(option), option.text);
  rows.emplace_back("-h, " + kHelpOption.name, kHelpOption.text);
  Columns(out, rows);
  out += "\nExample:\n  krv " + help.example + "\n";
  return out;
}

std::string RenderGroupHelp(const std::vector<std::string>& words,
                            const std::vector<const CommandHelp*>& below) {
  const std::string group = Join(words);
  std::string out = "Usage: krv " + group + " <subcommand> [options]\n\nSubcommands:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CommandHelp* help : below) {
    // Assumes each entry's words start with words and are longer, as HelpBelow returns them. rest
    // is what follows the group, such as "add" under "auth user".
    std::vector<std::string> rest(help->words.begin() + static_cast<long>(words.size()),
                                  help->words.end());
    rows.emplace_back(Join(rest), help->summary);
  }
  Columns(out, rows);
  out += "\nRun `krv " + group + " <subcommand> --help` for its options and an example.\n";
  return out;
}

Usage WithHelpForms(Usage usage, const std::vector<CommandHelp>& table) {
  for (const CommandHelp& help : table) {
    // The " [--help]" suffix gives each help command a --help flag in the completion tree built
    // from these entries.
    usage.entries.push_back({HelpSynopsis(help) + " [--help]", help.summary});
  }
  return usage;
}

std::string RenderManOptions(const std::vector<CommandHelp>& table) {
  // \\- is roff's minus sign, so the dashes print as such.
  std::string out = ".SH OPTIONS\nEvery command also accepts \\fB\\-\\-help\\fR.\n";
  for (const CommandHelp& help : table) {
    out += ".SS " + RoffEscape("krv " + Join(help.words)) + "\n";
    out += RoffEscape(help.summary) + "\n";
    for (const HelpOption& option : help.options) {
      out += ".TP\n\\fB" + RoffEscape(OptionLabel(option)) + "\\fR\n" + RoffEscape(option.text) + "\n";
    }
    out += ".PP\nExample:\n.RS\n.B " + RoffEscape("krv " + help.example) + "\n.RE\n";
  }
  return out;
}

}  // namespace krv::clidoc
