#pragma once

// Parser for Compose environment files (".env" style KEY=value documents).
//
// Accepted forms, one statement after another:
//   - blank lines and lines whose first non-blank character is '#';
//   - "KEY=value" or "KEY: value", optionally preceded by "export ";
//     spaces around the separator are ignored;
//   - unquoted values: trimmed, an inline comment starting at " #" removed,
//     variables interpolated;
//   - single-quoted values: literal (only \' stands for a quote), may span lines;
//   - double-quoted values: escapes \n \r \t \a \b \f \v \\ \" \$ and \0NNN
//     (octal), then variables interpolated; may span lines;
//   - after a closing quote only blanks and a '#' comment may follow on the line;
//   - "KEY" alone: the value comes from the lookup; left out when it has none.
// Interpolation: $$ is a literal '$'; $VAR, ${VAR}, ${VAR:-word}, ${VAR-word},
// ${VAR:?word}, ${VAR?word}, ${VAR:+word}, ${VAR+word}. Variables resolve from
// keys assigned earlier in the same content, then from the lookup. A variable
// that resolves nowhere (outside a default or alternative form) is a failure,
// as are malformed keys, unterminated quotes or "${", and a failing "?" form.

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

// Parses content into ordered key/value assignments.
base::Result<Pairs> Parse(std::string_view content, const Lookup& lookup = nullptr);

// Parses content into a map; the last assignment of a key wins.
base::Result<std::map<std::string, std::string>> ParseMap(std::string_view content,
                                                          const Lookup& lookup = nullptr);

}  // namespace krv::dotenv
