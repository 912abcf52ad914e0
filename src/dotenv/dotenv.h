#pragma once

// Parser for Compose environment files (".env" style KEY=value documents),
// reading them as Compose itself does.
//
// Accepted forms, one statement after another:
//   - a UTF-8 byte-order mark at the very start is skipped;
//   - blank lines and lines whose first non-blank character is '#';
//   - "KEY=value" or "KEY: value", optionally preceded by "export ";
//     spaces around the separator are ignored; a key is made of Unicode
//     letters and digits, '_', '.', '-', '[' and ']';
//   - unquoted values: trimmed, an inline comment starting at " #" removed,
//     variables interpolated;
//   - single-quoted values: literal (only \' stands for a quote), may span lines;
//   - double-quoted values: escapes \n \r \t \a \b \f \v \\ \" \$ and \0NNN
//     (octal), then variables interpolated; may span lines;
//   - after a closing quote only blanks and a '#' comment may follow on the line;
//   - "KEY" alone: the value comes from the lookup; left out when it has none.
// Interpolation: $$ is a literal '$'; $VAR, ${VAR}, ${VAR:-word}, ${VAR-word},
// ${VAR:?word}, ${VAR?word}, ${VAR:+word}, ${VAR+word}. Variables resolve from
// keys assigned earlier in the same content, then from the lookup; one that
// resolves nowhere is empty. Failures: malformed keys, unterminated quotes or
// "${", a failing "?" form, and values that grow past the limits.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace krv::dotenv {

// Environment lookup for variables the content does not define. An empty
// function means "no environment".
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// Assignments in the order they appear; a key may repeat.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// "dotenv parsing failed": every parse failure is this error (or carries it).
const base::Error& ErrParse();

// Attached to parse failures for diagnostics. Never holds values from the
// content, only where and what kind of problem was found.
struct ParseFailure {
  int line = 0;
  std::string reason;
};

// Bounds on what interpolation may build, so that a few bytes of content
// (each value doubling the one before) cannot exhaust memory. Past either
// limit the parse fails.
inline constexpr std::size_t kDefaultMaxExpandedBytes = std::size_t{1} << 20;
struct Limits {
  std::size_t MaxValueBytes = kDefaultMaxExpandedBytes;  // one value, interpolated
  std::size_t MaxTotalBytes = kDefaultMaxExpandedBytes;  // all values together
};

// One assignment.
struct Entry {
  std::string Key;
  std::string Value;    // as Compose reads it, variables interpolated
  std::string Literal;  // as written: the text between the quotes of a quoted value
  // Whether the value refers ($VAR or ${VAR}) to a variable that is set
  // nowhere, which then reads as empty: a reader that does not interpolate
  // sees Literal instead.
  bool UnsetReference = false;
};

// Parses content into its assignments, in order; a key may repeat.
base::Result<std::vector<Entry>> ParseEntries(std::string_view content, const Lookup& lookup = nullptr,
                                              const Limits& limits = {});

// Parses content into ordered key/value assignments.
base::Result<Pairs> Parse(std::string_view content, const Lookup& lookup = nullptr,
                          const Limits& limits = {});

// Parses content into a map; the last assignment of a key wins.
base::Result<std::map<std::string, std::string>> ParseMap(std::string_view content,
                                                          const Lookup& lookup = nullptr,
                                                          const Limits& limits = {});

}  // namespace krv::dotenv
