#include "dotenv/dotenv.h"

#include <cstddef>

namespace krv::dotenv {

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

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsKeyChar(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '_' || c == '.' || c == '-' || c == '[' || c == ']';
}
bool IsNameStart(char c) { return IsAlpha(c) || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }

class Parser {
 public:
  Parser(std::string_view src, const Lookup& lookup) : src_(src), lookup_(lookup) {}

  base::Result<Pairs> Run() {
    Pairs out;
    while (true) {
      SkipSpaceAndComments();
      if (pos_ >= src_.size()) break;
      auto statement = Statement(out);
      if (!statement) return base::Fail(statement.error());
    }
    return out;
  }

 private:
  void SkipSpaceAndComments() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (IsBlank(c)) {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  base::Status Statement(Pairs& out) {
    // "export" followed by blanks introduces the key.
    constexpr std::string_view kExport = "export";
    if (src_.substr(pos_, kExport.size()) == kExport && pos_ + kExport.size() < src_.size() &&
        (src_[pos_ + kExport.size()] == ' ' || src_[pos_ + kExport.size()] == '\t')) {
      pos_ += kExport.size();
      while (pos_ < src_.size() && IsBlank(src_[pos_])) ++pos_;
    }

    const int key_line = line_;
    std::size_t start = pos_;
    while (pos_ < src_.size() && src_[pos_] != '=' && src_[pos_] != ':' && src_[pos_] != '\n') {
      ++pos_;
    }
    std::string_view key = src_.substr(start, pos_ - start);
    while (!key.empty() && IsBlank(key.back())) key.remove_suffix(1);
    if (key.empty()) return base::Fail(Failure(key_line, "empty variable name"));
    for (char c : key) {
      if (IsBlank(c)) return base::Fail(Failure(key_line, "variable name contains a space"));
      if (!IsKeyChar(c)) {
        return base::Fail(Failure(key_line, "unexpected character in variable name"));
      }
    }

    // A key on its own takes its value from the environment.
    if (pos_ >= src_.size() || src_[pos_] == '\n') {
      if (lookup_) {
        if (std::optional<std::string> value = lookup_(key)) {
          Assign(out, key, std::move(*value));
        }
      }
      return {};
    }

    ++pos_;  // the separator
    while (pos_ < src_.size() && IsBlank(src_[pos_])) ++pos_;

    base::Result<std::string> value;
    if (pos_ < src_.size() && (src_[pos_] == '"' || src_[pos_] == '\'')) {
      value = Quoted();
    } else {
      value = Unquoted();
    }
    if (!value) return base::Fail(value.error());
    Assign(out, key, std::move(*value));
    return {};
  }

  void Assign(Pairs& out, std::string_view key, std::string value) {
    defined_[std::string(key)] = value;
    out.emplace_back(std::string(key), std::move(value));
  }

  base::Result<std::string> Unquoted() {
    const int value_line = line_;
    std::size_t end = src_.find('\n', pos_);
    if (end == std::string_view::npos) end = src_.size();
    std::string_view value = src_.substr(pos_, end - pos_);
    pos_ = end;
    if (std::size_t comment = value.find(" #"); comment != std::string_view::npos) {
      value = value.substr(0, comment);
    }
    while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
    return Expand(value, value_line, 0);
  }

  base::Result<std::string> Quoted() {
    const int value_line = line_;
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
      ++pos_;  // the closing quote
      // Only blanks and a comment may follow on the same line.
      while (pos_ < src_.size() && IsBlank(src_[pos_])) ++pos_;
      if (pos_ < src_.size() && src_[pos_] != '\n' && src_[pos_] != '#') {
        return base::Fail(Failure(line_, "unexpected characters after a quoted value"));
      }
      while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      if (quote == '\'') return chars;
      return Expand(ExpandEscapes(chars), value_line, 0);
    }
    return base::Fail(Failure(value_line, "unterminated quoted value"));
  }

  // Escape sequences of double-quoted values. "\$" becomes "$$" so that the
  // interpolation that follows yields a literal dollar sign.
  static std::string ExpandEscapes(std::string_view in) {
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

  std::optional<std::string> Resolve(std::string_view name) const {
    if (auto it = defined_.find(std::string(name)); it != defined_.end()) return it->second;
    if (lookup_) return lookup_(name);
    return std::nullopt;
  }

  // Interpolates variables in text.
  base::Result<std::string> Expand(std::string_view text, int line, int depth) const {
    if (depth > kMaxInterpolationDepth) {
      return base::Fail(Failure(line, "variable substitution nested too deeply"));
    }
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c != '$' || i + 1 >= text.size()) {
        out.push_back(c);
        ++i;
        continue;
      }
      char d = text[i + 1];
      if (d == '$') {
        out.push_back('$');
        i += 2;
        continue;
      }
      if (IsNameStart(d)) {
        std::size_t j = i + 1;
        while (j < text.size() && IsNameChar(text[j])) ++j;
        std::string_view name = text.substr(i + 1, j - i - 1);
        std::optional<std::string> value = Resolve(name);
        if (!value) return base::Fail(Failure(line, "variable is not set"));
        out += *value;
        i = j;
        continue;
      }
      if (d != '{') {  // not a substitution: a literal dollar sign
        out.push_back('$');
        ++i;
        continue;
      }
      auto braced = Braced(text, i, line, depth);
      if (!braced) return base::Fail(braced.error());
      out += braced->first;
      i = braced->second;
    }
    return out;
  }

  // Evaluates the ${...} starting at text[start]; returns the value and the
  // index after the closing brace.
  base::Result<std::pair<std::string, std::size_t>> Braced(std::string_view text, std::size_t start,
                                                           int line, int depth) const {
    std::size_t j = start + 2;
    if (j >= text.size() || !IsNameStart(text[j])) {
      return base::Fail(Failure(line, "invalid variable substitution"));
    }
    std::size_t name_start = j;
    while (j < text.size() && IsNameChar(text[j])) ++j;
    std::string_view name = text.substr(name_start, j - name_start);
    if (j >= text.size()) return base::Fail(Failure(line, "unterminated variable substitution"));
    if (text[j] == '}') {
      std::optional<std::string> value = Resolve(name);
      if (!value) return base::Fail(Failure(line, "variable is not set"));
      return std::make_pair(std::move(*value), j + 1);
    }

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
    auto expand_word = [&]() { return Expand(word, line, depth + 1); };
    switch (op) {
      case '-': {
        if (usable) return std::make_pair(std::move(*value), next);
        auto w = expand_word();
        if (!w) return base::Fail(w.error());
        return std::make_pair(std::move(*w), next);
      }
      case '?': {
        if (usable) return std::make_pair(std::move(*value), next);
        return base::Fail(Failure(line, "required variable is missing a value"));
      }
      default: {  // '+'
        if (!usable) return std::make_pair(std::string(), next);
        auto w = expand_word();
        if (!w) return base::Fail(w.error());
        return std::make_pair(std::move(*w), next);
      }
    }
  }

  std::string_view src_;
  const Lookup& lookup_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::map<std::string, std::string> defined_;
};

}  // namespace

base::Result<Pairs> Parse(std::string_view content, const Lookup& lookup) {
  return Parser(content, lookup).Run();
}

base::Result<std::map<std::string, std::string>> ParseMap(std::string_view content,
                                                          const Lookup& lookup) {
  auto pairs = Parse(content, lookup);
  if (!pairs) return base::Fail(pairs.error());
  std::map<std::string, std::string> out;
  for (auto& [key, value] : *pairs) out[key] = std::move(value);
  return out;
}

}  // namespace krv::dotenv
