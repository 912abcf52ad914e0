#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Reading the usage text as data, so the manual page and shell completion are
// made from the same text that krv --help prints.
namespace krv::clidoc {

// One command form of the usage text.
struct UsageEntry {
  std::string synopsis;     // continuation lines joined, white space collapsed
  std::string description;  // empty for an entry without a description of its own
};

struct Usage {
  std::string synopsis;            // the text after "Usage: "
  std::vector<std::string> intro;  // the lines between the synopsis and "Commands:"
  std::vector<UsageEntry> entries;
};

// Splits the usage text into its synopsis, introduction and command entries.
// An entry line is indented by two spaces; a synopsis continues on lines
// indented by three to eight; a description stands on the entry line after the
// synopsis or on lines indented further.
base::Result<Usage> ParseUsage(std::string_view text);

// A plain lower-case command or option word: letters, digits and inner dashes.
bool IsCommandWord(std::string_view word);

// What an argument's value completes to.
struct ValueKind {
  enum class Kind {
    kNone,    // free text (an ID, a version)
    kWords,   // one of words
    kFile,    // any file
    kNamed,   // a file whose name is pattern
    kSuffix,  // a file whose name ends in pattern
  };
  Kind kind = Kind::kNone;
  std::vector<std::string> words;
  std::string pattern;

  bool operator==(const ValueKind&) const = default;
};

struct Option {
  std::string name;                // "--output"
  bool takes_value = false;
  ValueKind value;                 // meaningful when takes_value
};

// One synopsis read as a command path, its options and its positional arguments.
struct Form {
  std::vector<std::string> words;  // "pi", "maintenance", "recover"
  std::vector<Option> options;
  std::vector<ValueKind> positionals;
};

// Reads a synopsis such as "restore ARCHIVE --yes [--drain]". Brackets only
// mark optional parts and are dropped; "a|b" after an option lists its values;
// a placeholder's name says what it completes to.
base::Result<Form> ParseForm(std::string_view synopsis);

}  // namespace krv::clidoc
