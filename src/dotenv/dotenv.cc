/*
 * Parses dotenv text into ordered entries in a single pass over the source. For each statement,
 * the parser reads a key, a separator ('=' or ':'), and an unquoted, single-quoted or
 * double-quoted value. Values may interpolate $VAR, ${VAR} and ${VAR[:]-?+word}; names resolve
 * first against values defined earlier in the same text and then through the lookup. Limits cap
 * each value and the sum of all values, both measured after substitution. ParseEntries returns
 * full entries, Parse reduces them to key/value pairs, and ParseMap collapses those into a map.
 */
#include "dotenv/dotenv.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>

namespace krv::dotenv {

// Every failure names this error as its cause and carries a ParseFailure payload with the line and
// reason, so callers can match one sentinel.
const base::Error& ErrParse() {
  static const base::Error err("dotenv parsing failed");
  return err;
}

namespace {

// Nesting of ${...} inside default and alternative words.
constexpr int kMaxInterpolationDepth = 64;

base::Error Failure(int line, std::string reason) {
  return base::Error::WithPayload(ErrParse().Message(), ParseFailure{line, std::move(reason)},
                                  {ErrParse()});
}

// Newline is deliberately absent: the parser counts lines on it and ends unquoted values there.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) { return IsAlpha(c) || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The byte length of the multi-byte Unicode white space character (White_Space
// property) that starts at s[i], or 0.
std::size_t WideSpaceAt(std::string_view s, std::size_t i) {
  // Matched as prefixes of the rest of s; the first sequence found gives the length.
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",         "\xC2\xA0",         "\xE1\x9A\x80",     "\xE2\x80\xA8",
      "\xE2\x80\xA9",     "\xE2\x80\xAF",     "\xE2\x81\x9F",     "\xE3\x80\x80"};
  const std::string_view rest = s.substr(i);
  for (std::string_view w : kWide) {
    if (rest.starts_with(w)) return w.size();
  }
  // U+2000 to U+200A
  if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' &&
      static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

// s without trailing Unicode white space.
std::string_view TrimRightSpace(std::string_view s) {
  // Repeatedly strips one trailing character, either an ASCII blank or a multi-byte space. For the
  // multi-byte case, both 2- and 3-byte tails are tried, and a tail counts only when the sequence
  // found there is exactly that long, so it must end at the end of s.
  while (!s.empty()) {
    if (IsBlank(s.back())) {
      s.remove_suffix(1);
      continue;
    }
    std::size_t cut = 0;
    for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n) {
      if (WideSpaceAt(s, s.size() - n) == n) cut = n;
    }
    if (cut == 0) break;
    s.remove_suffix(cut);
  }
  return s;
}

// Characters a key may hold, as Compose reads keys: Unicode letters and
// digits, "_.-[]", and the blanks that Compose skips while it looks for the
// separator (a plain space is refused separately).
const RE2& KeyRegex() {
  // Matched against the untrimmed key. Trailing blanks therefore pass here and are then trimmed,
  // while a space inside the key is caught afterwards: "A =1" gives key A, but "A B=1" fails.
  static const RE2 re("[\\p{L}\\p{N}_.\\[\\]\\t\\x{0B}\\f\\r \\x{85}\\x{A0}-]+", [] {
    RE2::Options options;
    options.set_log_errors(false);
    return options;
  }());
  return re;
}

// Used once per call. pos_ and line_ only move forward, and defined_ collects every assigned value
// so that later values can refer to earlier keys.
class Parser {
 public:
  // lookup_ and limits_ are references, so the caller's objects must outlive the parser;
  // ParseEntries keeps it within one expression.
  Parser(std::string_view src, const Lookup& lookup, const Limits& limits)
      : src_(src), lookup_(lookup), limits_(limits), remaining_total_(limits.MaxTotalBytes) {}

  base::Result<std::vector<Entry>> Run() {
    std::vector<Entry> out;
    // A byte order mark is skipped only at the very start of the text.
    if (src_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
    while (true) {
      SkipSpaceAndComments();
      if (pos_ >= src_.size()) break;
      // A statement stops before the newline that ends it, so the next skip counts that line.
      auto statement = Statement(out);
      if (!statement) return base::Fail(statement.error());
    }
    return out;
  }

 private:
  // '#' starts a comment here only because this runs between statements; inside unquoted values,
  // Unquoted needs a space before '#'.
  void SkipSpaceAndComments() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (IsBlank(c)) {
        ++pos_;
      } else if (std::size_t wide = WideSpaceAt(src_, pos_); wide > 0) {
        pos_ += wide;
      } else if (c == '#') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  base::Status Statement(std::vector<Entry>& out) {
    // "export" followed by blanks introduces the key.
    constexpr std::string_view kExport = "export";
    // "export" counts only when a space or tab follows. "export=1" and "exported=1" therefore
    // define keys named export and exported.
    if (src_.substr(pos_, kExport.size()) == kExport && pos_ + kExport.size() < src_.size() &&
        (src_[pos_ + kExport.size()] == ' ' || src_[pos_ + kExport.size()] == '\t')) {
      pos_ += kExport.size();
      while (pos_ < src_.size() && IsBlank(src_[pos_])) ++pos_;
    }

    const int key_line = line_;
    std::size_t start = pos_;
    // The key runs to the first '=', ':' or newline, so "A:1" and "A=1" mean the same.
    while (pos_ < src_.size() && src_[pos_] != '=' && src_[pos_] != ':' && src_[pos_] != '\n') {
      ++pos_;
    }
    const std::string_view raw_key = src_.substr(start, pos_ - start);
    const std::string_view key = TrimRightSpace(raw_key);
    // For example "=1", or a line of blanks before '='.
    if (key.empty()) return base::Fail(Failure(key_line, "empty variable name"));
    if (!RE2::FullMatch(raw_key, KeyRegex())) {
      return base::Fail(Failure(key_line, "unexpected character in variable name"));
    }
    if (key.find(' ') != std::string_view::npos) {
      return base::Fail(Failure(key_line, "variable name contains a space"));
    }

    // A key on its own takes its value from the environment.
    if (pos_ >= src_.size() || src_[pos_] == '\n') {
      if (lookup_) {
        if (std::optional<std::string> value = lookup_(key)) {
          std::string literal = *value;
          return Assign(out, key, std::move(*value), std::move(literal), false, key_line);
        }
      }
      return {};
    }

    // After the separator come blanks and the two 2-byte spaces that WideSpaceAt also knows; a
    // newline is not skipped, so "A=" followed by a newline gives an empty value.
    ++pos_;  // the separator
    while (pos_ < src_.size()) {
      if (IsBlank(src_[pos_])) {
        ++pos_;
      } else if (src_.substr(pos_, 2) == "\xC2\x85" || src_.substr(pos_, 2) == "\xC2\xA0") {
        pos_ += 2;
      } else {
        break;
      }
    }

    const int value_line = line_;
    // Reset per value; ResolveReference sets it when any plain reference inside the value is
    // unset.
    unset_reference_ = false;
    base::Result<std::string> value;
    std::string_view literal;
    if (pos_ < src_.size() && (src_[pos_] == '"' || src_[pos_] == '\'')) {
      value = Quoted(literal);
    } else {
      value = Unquoted(literal);
    }
    if (!value) return base::Fail(value.error());
    return Assign(out, key, std::move(*value), std::string(literal), unset_reference_, value_line);
  }

  // Charges the value against the total before recording it. The value goes into defined_ for
  // later references and into out in source order. A repeated key therefore appears twice in out,
  // while defined_ keeps the later value.
  base::Status Assign(std::vector<Entry>& out, std::string_view key, std::string value,
                      std::string literal, bool unset_reference, int line) {
    if (value.size() > Budget()) return base::Fail(TooLarge(line));
    remaining_total_ -= value.size();
    defined_[std::string(key)] = value;
    out.push_back(Entry{std::string(key), std::move(value), std::move(literal), unset_reference});
    return {};
  }

  // The most bytes the value being read may still take.
  std::size_t Budget() const { return std::min(limits_.MaxValueBytes, remaining_total_); }

  static base::Error TooLarge(int line) {
    return Failure(line, "value is too large after variable substitution");
  }

  // An inline comment needs a space before '#': "a#b" stays whole, while "a #b" gives "a". The
  // literal is the trimmed text before substitution.
  base::Result<std::string> Unquoted(std::string_view& literal) {
    const int value_line = line_;
    std::size_t end = src_.find('\n', pos_);
    if (end == std::string_view::npos) end = src_.size();
    std::string_view value = src_.substr(pos_, end - pos_);
    pos_ = end;
    if (std::size_t comment = value.find(" #"); comment != std::string_view::npos) {
      value = value.substr(0, comment);
    }
    value = TrimRightSpace(value);
    literal = value;
    return Expand(value, value_line, 0, Budget());
  }

  // The value may span lines. A backslash before the quote character yields the quote itself. Any
  // other escaped character keeps its backslash in chars, for ExpandEscapes to interpret later.
  base::Result<std::string> Quoted(std::string_view& literal) {
    const int value_line = line_;
    const std::size_t open = pos_;
    const char quote = src_[pos_++];
    std::string chars;
    bool escaped = false;
    for (; pos_ < src_.size(); ++pos_) {
      char c = src_[pos_];
      if (c == '\n') ++line_;
      if (c != quote) {
        if (!escaped && c == '\\') {
          escaped = true;
          continue;
        }
        if (escaped) {
          escaped = false;
          chars.push_back('\\');
        }
        chars.push_back(c);
        continue;
      }
      if (escaped) {  // an escaped quote character stands for itself
        escaped = false;
        chars.push_back(c);
        continue;
      }
      // The literal is the raw text between the quotes, escapes still included.
      literal = src_.substr(open + 1, pos_ - open - 1);
      ++pos_;  // the closing quote
      // Only blanks and a comment may follow on the same line.
      while (pos_ < src_.size() && IsBlank(src_[pos_])) ++pos_;
      // "\"a\" b" fails, while "\"a\" # note" is accepted and the comment skipped.
      if (pos_ < src_.size() && src_[pos_] != '\n' && src_[pos_] != '#') {
        return base::Fail(Failure(line_, "unexpected characters after a quoted value"));
      }
      while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      // Single-quoted values undergo no escape or variable expansion, apart from the escaped quote
      // handled above.
      if (quote == '\'') return chars;
      return Expand(ExpandEscapes(chars), value_line, 0, Budget());
    }
    return base::Fail(Failure(value_line, "unterminated quoted value"));
  }

  // Escape sequences of double-quoted values. "\$" becomes "$$" so that the
  // interpolation that follows yields a literal dollar sign.
  static std::string ExpandEscapes(std::string_view in) {
    // Quoted turns a written double backslash into two backslash characters in chars; the '\\'
    // case here turns them back into one.
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      char c = in[i];
      if (c != '\\' || i + 1 >= in.size()) {
        out.push_back(c);
        continue;
      }
      char e = in[i + 1];
      char replacement = 0;
      bool known = true;
      switch (e) {
        case 'a': replacement = '\a'; break;
        case 'b': replacement = '\b'; break;
        case 'f': replacement = '\f'; break;
        case 'n': replacement = '\n'; break;
        case 'r': replacement = '\r'; break;
        case 't': replacement = '\t'; break;
        case 'v': replacement = '\v'; break;
        case '\\': replacement = '\\'; break;
        case '"': replacement = '"'; break;
        default: known = false;
      }
      if (known) {
        out.push_back(replacement);
        ++i;
        continue;
      }
      if (e == '$') {
        out += "$$";
        ++i;
        continue;
      }
      // \0NNN: one byte given by three octal digits.
      if (e == '0' && i + 5 <= in.size()) {
        std::string_view digits = in.substr(i + 2, 3);
        bool octal = true;
        int value = 0;
        for (char d : digits) {
          if (d < '0' || d > '7') octal = false;
          value = value * 8 + (d - '0');
        }
        if (octal && value <= 0377) {
          out.push_back(static_cast<char>(value));
          i += 4;
          continue;
        }
      }
      // Anything else stays as written.
      out.push_back(c);
    }
    return out;
  }

  // Values defined earlier in the text take precedence over the lookup.
  std::optional<std::string> Resolve(std::string_view name) const {
    if (auto it = defined_.find(std::string(name)); it != defined_.end()) return it->second;
    if (lookup_) return lookup_(name);
    return std::nullopt;
  }

  // A plain reference ($VAR or ${VAR}): a variable set nowhere is empty.
  std::string ResolveReference(std::string_view name) {
    std::optional<std::string> value = Resolve(name);
    if (!value) {
      unset_reference_ = true;
      return std::string();
    }
    return std::move(*value);
  }

  // Interpolates variables in text into at most budget bytes.
  base::Result<std::string> Expand(std::string_view text, int line, int depth, std::size_t budget) {
    // Each nested default or alternative word adds one level, so "${A:-${B:-x}}" expands its
    // innermost word at depth 2.
    if (depth > kMaxInterpolationDepth) {
      return base::Fail(Failure(line, "variable substitution nested too deeply"));
    }
    std::string out;
    // out never exceeds budget, so budget - out.size() cannot wrap around.
    auto append = [&](std::string_view piece) {
      if (piece.size() > budget - out.size()) return false;
      out.append(piece);
      return true;
    };
    std::size_t i = 0;
    while (i < text.size()) {
      // Plain text up to the next '$' that may start a substitution.
      std::size_t dollar = text.find('$', i);
      // A '$' at the very end is treated as plain text.
      if (dollar == std::string_view::npos || dollar + 1 >= text.size()) dollar = text.size();
      if (dollar > i) {
        if (!append(text.substr(i, dollar - i))) return base::Fail(TooLarge(line));
        i = dollar;
        continue;
      }
      char d = text[i + 1];
      // "$$" yields one '$', so ExpandEscapes' "\$" ends up as a literal dollar sign.
      if (d == '$') {
        if (!append("$")) return base::Fail(TooLarge(line));
        i += 2;
        continue;
      }
      // The longest run of name characters is taken, so "$AB_1x" refers to AB_1x.
      if (IsNameStart(d)) {
        std::size_t j = i + 1;
        while (j < text.size() && IsNameChar(text[j])) ++j;
        if (!append(ResolveReference(text.substr(i + 1, j - i - 1)))) {
          return base::Fail(TooLarge(line));
        }
        i = j;
        continue;
      }
      // For example "$1" or "$-" stays as written.
      if (d != '{') {  // not a substitution: a literal dollar sign
        if (!append("$")) return base::Fail(TooLarge(line));
        ++i;
        continue;
      }
      // The braced value gets only the budget that remains after what is already expanded.
      auto braced = Braced(text, i, line, depth, budget - out.size());
      if (!braced) return base::Fail(braced.error());
      if (!append(braced->first)) return base::Fail(TooLarge(line));
      i = braced->second;
    }
    return out;
  }

  // Evaluates the ${...} starting at text[start]; returns the value and the
  // index after the closing brace.
  base::Result<std::pair<std::string, std::size_t>> Braced(std::string_view text, std::size_t start,
                                                           int line, int depth, std::size_t budget) {
    // "${}" and "${1}" are refused, because a name must start with a letter or '_'.
    std::size_t j = start + 2;
    if (j >= text.size() || !IsNameStart(text[j])) {
      return base::Fail(Failure(line, "invalid variable substitution"));
    }
    std::size_t name_start = j;
    while (j < text.size() && IsNameChar(text[j])) ++j;
    std::string_view name = text.substr(name_start, j - name_start);
    if (j >= text.size()) return base::Fail(Failure(line, "unterminated variable substitution"));
    if (text[j] == '}') return std::make_pair(ResolveReference(name), j + 1);

    // With ':', an empty value counts as unset. If A is empty, "${A-x}" gives "" while "${A:-x}"
    // gives "x".
    bool colon = false;
    if (text[j] == ':') {
      colon = true;
      ++j;
    }
    if (j >= text.size()) return base::Fail(Failure(line, "unterminated variable substitution"));
    char op = text[j];
    if (op != '-' && op != '?' && op != '+') {
      return base::Fail(Failure(line, "invalid variable substitution"));
    }
    ++j;

    // The word runs to the matching closing brace; nested ${...} count.
    std::size_t word_start = j;
    int nesting = 0;
    bool closed = false;
    while (j < text.size()) {
      // "$$" is skipped as a pair so that "$${" opens no nesting. Each "${" must then meet its own
      // '}' before the word can close, so "${A:-${B}}" has the word "${B}".
      if (text[j] == '$' && j + 1 < text.size() && (text[j + 1] == '$' || text[j + 1] == '{')) {
        if (text[j + 1] == '{') ++nesting;
        j += 2;
        continue;
      }
      if (text[j] == '}') {
        if (nesting == 0) {
          closed = true;
          break;
        }
        --nesting;
      }
      ++j;
    }
    if (!closed) return base::Fail(Failure(line, "unterminated variable substitution"));
    std::string_view word = text.substr(word_start, j - word_start);
    const std::size_t next = j + 1;

    std::optional<std::string> value = Resolve(name);
    const bool set = value.has_value();
    const bool usable = colon ? (set && !value->empty()) : set;
    // The word is expanded only when chosen, so a faulty word inside an unused branch raises no
    // error.
    auto expand_word = [&]() { return Expand(word, line, depth + 1, budget); };
    switch (op) {
      case '-': {
        if (usable) return std::make_pair(std::move(*value), next);
        auto w = expand_word();
        if (!w) return base::Fail(w.error());
        return std::make_pair(std::move(*w), next);
      }
      case '?': {
        if (usable) return std::make_pair(std::move(*value), next);
        // The word after '?' is not used, not even as the failure message.
        return base::Fail(Failure(line, "required variable is missing a value"));
      }
      default: {  // '+'
        // '+' gives the expanded word when the variable is usable, and empty otherwise.
        if (!usable) return std::make_pair(std::string(), next);
        auto w = expand_word();
        if (!w) return base::Fail(w.error());
        return std::make_pair(std::move(*w), next);
      }
    }
  }

  std::string_view src_;
  const Lookup& lookup_;
  const Limits& limits_;
  // The bytes all values may still take together, starting at MaxTotalBytes.
  std::size_t remaining_total_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool unset_reference_ = false;  // of the value being read
  std::map<std::string, std::string> defined_;
};

}  // namespace

// Full entries, including each literal and whether an unset variable was referenced.
base::Result<std::vector<Entry>> ParseEntries(std::string_view content, const Lookup& lookup,
                                              const Limits& limits) {
  return Parser(content, lookup, limits).Run();
}

// Keeps the order and any repeated keys, dropping the literals and the unset flags.
base::Result<Pairs> Parse(std::string_view content, const Lookup& lookup, const Limits& limits) {
  auto entries = ParseEntries(content, lookup, limits);
  if (!entries) return base::Fail(entries.error());
  Pairs out;
  out.reserve(entries->size());
  for (Entry& entry : *entries) out.emplace_back(std::move(entry.Key), std::move(entry.Value));
  return out;
}

// For a repeated key, the later value replaces the earlier one.
base::Result<std::map<std::string, std::string>> ParseMap(std::string_view content,
                                                          const Lookup& lookup,
                                                          const Limits& limits) {
  auto pairs = Parse(content, lookup, limits);
  if (!pairs) return base::Fail(pairs.error());
  std::map<std::string, std::string> out;
  for (auto& [key, value] : *pairs) out[key] = std::move(value);
  return out;
}

}  // namespace krv::dotenv
