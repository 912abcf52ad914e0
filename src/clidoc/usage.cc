/*
 * Parses the help usage text into data, and reads each synopsis as a command form for shell
 * completion. ParseUsage takes the text after "Usage: " as the synopsis and the lines before
 * "Commands:" as the intro, then groups later lines by indent: 2 opens an entry, 3 to 8 continues
 * its synopsis, and deeper continues its description. ParseForm tokenises one synopsis, drops the
 * brackets, and reads leading command words, then options and positionals. Classify decides from
 * its spelling what each value completes to.
 */
#include "clidoc/usage.h"

#include <cstddef>

#include "base/format.h"

namespace krv::clidoc {
namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A trailing newline adds no empty last line; blank lines inside the text are kept as empty views
// into the text, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct Token {
  std::string_view text;
  std::size_t offset;
};

// Each token keeps its offset so a caller can cut the original text at that token; spaces and tabs
// are the only separators.
std::vector<Token> Tokens(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    tokens.push_back({text.substr(start, i - start), start});
  }
  return tokens;
}

// Joins tokens with single spaces, so "  a \t b " becomes "a b"; blank input gives an empty
// string.
std::string Collapse(std::string_view text) {
  std::string out;
  for (const Token& t : Tokens(text)) {
    if (!out.empty()) out += ' ';
    out += t.text;
  }
  return out;
}

// A description on the entry line starts with its first capitalised word
// outside brackets: placeholders are all capitals, command words lower case.
void SplitEntryLine(std::string_view body, UsageEntry& entry) {
  int depth = 0;
  const std::vector<Token> tokens = Tokens(body);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view t = tokens[i].text;
    // Only bracket depth 0 counts, and the first token is never a description. "auth status
    // [--json] Show the ..." splits before "Show"; "ARCHIVE" and "ID" fail because their second
    // letter is not lower case.
    if (i > 0 && depth == 0 && t.size() >= 2 && IsUpper(t[0]) && IsLower(t[1])) {
      entry.synopsis = Collapse(body.substr(0, tokens[i].offset));
      entry.description = Collapse(body.substr(tokens[i].offset));
      return;
    }
    // Depth is updated after the test, counting every bracket in the token, so "[--json]" opens
    // and closes within itself and leaves depth at 0.
    for (char c : t) depth += c == '[' ? 1 : c == ']' ? -1 : 0;
  }
  // With no capitalised word outside brackets, the whole line is synopsis and the description
  // stays empty unless deeper lines add one.
  entry.synopsis = Collapse(body);
}

// "local|server", "build", "en|it": the literal values an option takes.
bool IsWordList(std::string_view t) {
  // Each |-separated piece must start with a lower-case letter or digit and may go on with
  // letters, digits, dots and dashes; an empty piece, as in "a||b" or a trailing "|", fails.
  if (t.empty()) return false;
  bool piece_start = true;
  for (char c : t) {
    if (c == '|') {
      if (piece_start) return false;
      piece_start = true;
      continue;
    }
    if (piece_start ? !(IsLower(c) || IsDigit(c)) : !(IsLower(c) || IsDigit(c) || c == '.' || c == '-')) {
      return false;
    }
    piece_start = false;
  }
  return !piece_start;
}

bool IsFileName(std::string_view t) {
  // Needs a dot that is not the first character and only lower-case letters, digits, dots, dashes
  // and underscores, as in "korvane-installation.yaml".
  if (t.find('.') == std::string_view::npos || t.front() == '.') return false;
  for (char c : t) {
    if (!IsLower(c) && !IsDigit(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// Always returns at least one piece: "local|server" gives local and server, and text without a bar
// gives itself.
std::vector<std::string> SplitBars(std::string_view t) {
  std::vector<std::string> pieces;
  while (true) {
    const std::size_t bar = t.find('|');
    pieces.emplace_back(t.substr(0, bar));
    if (bar == std::string_view::npos) return pieces;
    t.remove_prefix(bar + 1);
  }
}

ValueKind Classify(std::string_view t) {
  // A trailing ... marks repetition, so "ID..." is classified as "ID".
  if (t.ends_with("...")) t.remove_suffix(3);
  ValueKind kind;
  // The order decides: a word list is tried first, so "pull" is a value list and never a file;
  // then a file name after the last slash; then the named placeholders; anything else stays kNone.
  if (IsWordList(t)) {
    kind.kind = ValueKind::Kind::kWords;
    kind.words = SplitBars(t);
    return kind;
  }
  const std::size_t slash = t.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? t : t.substr(slash + 1);
  // "<absolute-path>/korvane-installation.yaml" has the last part "korvane-installation.yaml", a
  // fixed name to complete.
  if (IsFileName(last)) {
    kind.kind = ValueKind::Kind::kNamed;
    kind.pattern = std::string(last);
  } else if (t == "ARCHIVE") {
    // Backup archives are ZIP files.
    kind.kind = ValueKind::Kind::kSuffix;
    kind.pattern = ".zip";
  } else if (t.find("PATH") != std::string_view::npos ||
             t.find("MANIFEST") != std::string_view::npos ||
             t.find("PLAN") != std::string_view::npos) {
    // Any placeholder containing PATH, MANIFEST or PLAN completes to any file, so NEW_PLAN
    // qualifies.
    kind.kind = ValueKind::Kind::kFile;
  }
  return kind;
}

}  // namespace

// The first character must be a lower-case letter, so "--json" and "2x" are not command words;
// later digits and dashes are allowed.
bool IsCommandWord(std::string_view t) {
  if (t.empty() || !IsLower(t[0])) return false;
  for (char c : t) {
    if (!IsLower(c) && !IsDigit(c) && c != '-') return false;
  }
  return true;
}

base::Result<Usage> ParseUsage(std::string_view text) {
  const std::vector<std::string_view> lines = SplitLines(text);
  constexpr std::string_view kPrefix = "Usage: ";
  // An empty text, or one that does not start with "Usage: ", is refused before anything else is
  // read.
  if (lines.empty() || !lines[0].starts_with(kPrefix)) {
    return base::Fail("usage text must begin with \"Usage: \"");
  }
  Usage usage;
  usage.synopsis = Collapse(lines[0].substr(kPrefix.size()));
  std::size_t i = 1;
  // Every non-blank line up to "Commands:" joins the intro in collapsed form; blank lines are
  // dropped.
  for (; i < lines.size() && lines[i] != "Commands:"; ++i) {
    if (!Collapse(lines[i]).empty()) usage.intro.push_back(Collapse(lines[i]));
  }
  // Reaching the end means no "Commands:" line was found.
  if (i == lines.size()) return base::Fail("usage text has no \"Commands:\" line");
  for (++i; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // Only spaces count toward the indent; a line of spaces alone is skipped like an empty one.
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) continue;
    const std::string_view body = line.substr(indent);
    if (indent == 2) {
      usage.entries.emplace_back();
      SplitEntryLine(body, usage.entries.back());
      continue;
    }
    // A deeper line before any entry, or a line indented by 0 or 1, has nothing to continue. The
    // message counts lines from 1, hence i + 1.
    if (usage.entries.empty() || indent < 2) {
      return base::Fail(base::Sprintf("usage line %d is not part of a command entry", i + 1));
    }
    UsageEntry& entry = usage.entries.back();
    if (indent <= 8) {
      // Once a description has begun, a line indented 3 to 8 would add synopsis text after it, so
      // it is refused.
      if (!entry.description.empty()) {
        return base::Fail(base::Sprintf("usage line %d continues a synopsis after its description", i + 1));
      }
      entry.synopsis += " " + Collapse(body);
    } else {
      // Lines indented more than 8 continue the description, joined by one space, whether it began
      // on the entry line or not.
      if (!entry.description.empty()) entry.description += ' ';
      entry.description += Collapse(body);
    }
  }
  // A "Commands:" line with no entries after it is refused.
  if (usage.entries.empty()) return base::Fail("usage text lists no commands");
  return usage;
}

base::Result<Form> ParseForm(std::string_view synopsis) {
  std::vector<std::string> tokens;
  // Brackets are stripped from each token, so "[--drain]" becomes "--drain"; tokens left empty or
  // reduced to "..." are skipped.
  for (const Token& t : Tokens(synopsis)) {
    std::string bare;
    for (char c : t.text) {
      if (c != '[' && c != ']') bare += c;
    }
    if (bare.empty() || bare == "...") continue;
    // "--complete|--configure-only" offers two options.
    if (bare.starts_with("--") && bare.find('|') != std::string::npos) {
      for (std::string& piece : SplitBars(bare)) tokens.push_back(std::move(piece));
      continue;
    }
    tokens.push_back(std::move(bare));
  }
  Form form;
  bool in_words = true;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    // Command words come only from the leading run; after the first other token, a lower-case word
    // such as "pull" is a value or a positional.
    if (in_words && IsCommandWord(t)) {
      form.words.push_back(t);
      continue;
    }
    in_words = false;
    // Anything not starting with a dash is a positional, classified by its spelling.
    if (!t.starts_with("-")) {
      form.positionals.push_back(Classify(t));
      continue;
    }
    // A single-dash option, or a long option whose name is not a command word, as in "--b$(x)",
    // cannot be completed and fails the whole synopsis.
    if (!t.starts_with("--") || !IsCommandWord(std::string_view(t).substr(2))) {
      return base::Fail(base::Sprintf("synopsis %q: %q is not a plain option name", synopsis, t));
    }
    Option option{t, false, {}};
    // A value follows unless the next word is an option or a repeated positional.
    if (i + 1 < tokens.size() && !tokens[i + 1].starts_with("-") && !tokens[i + 1].ends_with("...")) {
      option.takes_value = true;
      option.value = Classify(tokens[++i]);
    }
    form.options.push_back(std::move(option));
  }
  // An empty synopsis, or one that starts with an option, has no command path.
  if (form.words.empty()) {
    return base::Fail(base::Sprintf("synopsis %q does not begin with a command word", synopsis));
  }
  return form;
}

}  // namespace krv::clidoc
