// Extraction of secret values from the content of one declared secret file.

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "dotenv/dotenv.h"
#include "output/sanitize.h"
#include "output/utf8.h"

namespace krv::output {

const base::Error& ErrSecretFilesUnreadable() {
  static const base::Error err("declared secret file could not be read");
  return err;
}

namespace detail {

JSONValue::JSONValue() = default;
JSONValue::JSONValue(const JSONValue&) = default;
JSONValue::JSONValue(JSONValue&&) noexcept = default;
JSONValue& JSONValue::operator=(const JSONValue&) = default;
JSONValue& JSONValue::operator=(JSONValue&&) noexcept = default;
JSONValue::~JSONValue() = default;

namespace {

// Some line that starts, after optional blanks and "export", with a
// variable-like name followed by '='. Names may hold non-ASCII letters and
// digits, as the env-file parser (like Compose) accepts them.
const RE2& EnvLineRegex() {
  static const RE2 re("(?m)^\\s*(?:export\\s+)?[\\p{L}_][\\p{L}\\p{N}_.-]*\\s*=", [] {
    RE2::Options options;
    options.set_log_errors(false);
    return options;
  }());
  return re;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Containers nested deeper than this are refused while decoding; collection
// refuses anything nested deeper than kMaxSecretJSONDepth anyway.
constexpr int kMaxDecodeDepth = 64;

std::string_view TrimUnicodeSpace(std::string_view s) {
  // Leading white space.
  while (!s.empty()) {
    const utf8::Rune r = utf8::Decode(s);
    if (!r.valid || !utf8::IsSpace(r.code)) break;
    s.remove_prefix(r.size);
  }
  // Trailing white space: step back over continuation bytes to a rune start.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const utf8::Rune r = utf8::Decode(s.substr(start));
    if (!r.valid || start + r.size != s.size() || !utf8::IsSpace(r.code)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

class JSONDecoder {
 public:
  explicit JSONDecoder(std::string_view src) : src_(src) {}

  base::Result<JSONValue> Document() {
    JSONValue value;
    SkipSpace();
    if (!Value(value, 0)) return base::Fail("secret JSON is invalid");
    SkipSpace();
    if (pos_ != src_.size()) return base::Fail("secret JSON contains multiple documents");
    return value;
  }

 private:
  void SkipSpace() {
    while (pos_ < src_.size() &&
           (src_[pos_] == ' ' || src_[pos_] == '\t' || src_[pos_] == '\n' || src_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    if (src_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Value(JSONValue& out, int depth) {
    if (depth > kMaxDecodeDepth || pos_ >= src_.size()) return false;
    switch (src_[pos_]) {
      case '{': return Object(out, depth);
      case '[': return Array(out, depth);
      case '"':
        out.kind = JSONValue::Kind::kString;
        return String(out.text);
      case 't':
        out.kind = JSONValue::Kind::kBool;
        out.boolean = true;
        return Literal("true");
      case 'f':
        out.kind = JSONValue::Kind::kBool;
        return Literal("false");
      case 'n':
        out.kind = JSONValue::Kind::kNull;
        return Literal("null");
      default:
        out.kind = JSONValue::Kind::kNumber;
        return Number(out.text);
    }
  }

  bool Digits() {
    const std::size_t start = pos_;
    while (pos_ < src_.size() && src_[pos_] >= '0' && src_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool Number(std::string& text) {
    const std::size_t start = pos_;
    if (pos_ < src_.size() && src_[pos_] == '-') ++pos_;
    if (pos_ < src_.size() && src_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (pos_ < src_.size() && src_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return false;
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
    }
    text.assign(src_.substr(start, pos_ - start));
    return true;
  }

  bool Hex4(char32_t& out) {
    if (pos_ + 4 > src_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = src_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // A string literal; invalid UTF-8 and lone surrogates become U+FFFD.
  bool String(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (pos_ < src_.size()) {
      const auto c = static_cast<unsigned char>(src_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++pos_ >= src_.size()) return false;
        const char e = src_[pos_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            char32_t code = 0;
            if (!Hex4(code)) return false;
            if (code >= 0xD800 && code < 0xDC00) {
              // A high surrogate combines with a following escaped low one.
              const std::size_t save = pos_;
              char32_t low = 0;
              if (src_.substr(pos_, 2) == "\\u" && (pos_ += 2, Hex4(low)) && low >= 0xDC00 &&
                  low < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
              } else {
                pos_ = save;
                code = 0xFFFD;
              }
            } else if (code >= 0xDC00 && code < 0xE000) {
              code = 0xFFFD;
            }
            utf8::Append(out, code);
            break;
          }
          default:
            return false;
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      const utf8::Rune r = utf8::Decode(src_.substr(pos_));
      if (r.valid) {
        out.append(src_.substr(pos_, r.size));
        pos_ += r.size;
      } else {
        utf8::Append(out, 0xFFFD);
        ++pos_;
      }
    }
    return false;
  }

  bool Array(JSONValue& out, int depth) {
    out.kind = JSONValue::Kind::kArray;
    ++pos_;
    SkipSpace();
    if (pos_ < src_.size() && src_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      out.items.emplace_back();
      if (!Value(out.items.back(), depth + 1)) return false;
      SkipSpace();
      if (pos_ >= src_.size()) return false;
      if (src_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (src_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  bool Object(JSONValue& out, int depth) {
    out.kind = JSONValue::Kind::kObject;
    ++pos_;
    SkipSpace();
    if (pos_ < src_.size() && src_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (pos_ >= src_.size() || src_[pos_] != '"') return false;
      std::string key;
      if (!String(key)) return false;
      SkipSpace();
      if (pos_ >= src_.size() || src_[pos_] != ':') return false;
      ++pos_;
      SkipSpace();
      out.members.emplace_back(std::move(key), JSONValue{});
      if (!Value(out.members.back().second, depth + 1)) return false;
      SkipSpace();
      if (pos_ >= src_.size()) return false;
      if (src_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (src_[pos_] == '}') {
        ++pos_;
        break;
      }
      return false;
    }
    // Members in key byte order; of repeated keys the last one counts.
    std::stable_sort(out.members.begin(), out.members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, JSONValue>> unique;
    unique.reserve(out.members.size());
    for (auto& member : out.members) {
      if (!unique.empty() && unique.back().first == member.first) {
        unique.back() = std::move(member);
      } else {
        unique.push_back(std::move(member));
      }
    }
    out.members = std::move(unique);
    return true;
  }

  std::string_view src_;
  std::size_t pos_ = 0;
};

}  // namespace

base::Result<JSONValue> decodeSecretJSON(std::string_view content) {
  return JSONDecoder(content).Document();
}

base::Status collectJSONSecretValues(const JSONValue& value, int depth, int& counter,
                                     std::vector<std::string>& list) {
  if (depth > kMaxSecretJSONDepth) return base::Fail("secret JSON nesting is too deep");
  switch (value.kind) {
    case JSONValue::Kind::kObject:
      for (const auto& [key, member] : value.members) {
        if (auto st = collectJSONSecretValues(member, depth + 1, counter, list); !st) return st;
      }
      return {};
    case JSONValue::Kind::kArray:
      for (const JSONValue& item : value.items) {
        if (auto st = collectJSONSecretValues(item, depth + 1, counter, list); !st) return st;
      }
      return {};
    default:
      if (++counter > kMaxSecretJSONScalars) {
        return base::Fail("secret JSON contains too many scalar values");
      }
      if (value.kind == JSONValue::Kind::kString && !value.text.empty()) list.push_back(value.text);
      return {};
  }
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a malformed escape is kept as written.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// The credentials of lines such as a Git credentials file holds
// ("https://user:password@host"): the password and "user:password", as
// written and percent-decoded.
void AppendURLCredentials(std::string_view text, std::vector<std::string>& values) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    line = TrimUnicodeSpace(line);
    const std::size_t scheme = line.find("://");
    if (scheme == std::string_view::npos) continue;
    std::string_view authority = line.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos || colon + 1 == userinfo.size()) continue;
    const std::string_view user = userinfo.substr(0, colon);
    const std::string_view password = userinfo.substr(colon + 1);
    for (std::string value : {std::string(password), std::string(userinfo), PercentDecoded(password),
                              PercentDecoded(user) + ":" + PercentDecoded(password)}) {
      if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(std::move(value));
    }
  }
}

base::Result<std::vector<std::string>> extractSecretValues(std::string_view content) {
  std::vector<std::string> values;
  const std::string_view trimmed = TrimUnicodeSpace(content);
  if (trimmed.empty()) return values;

  std::string_view whole = content;
  while (!whole.empty() && (whole.back() == '\r' || whole.back() == '\n')) whole.remove_suffix(1);
  if (!whole.empty()) values.emplace_back(whole);

  if (trimmed.starts_with("-----BEGIN ")) return values;

  if (trimmed.front() == '{' || trimmed.front() == '[') {
    auto document = decodeSecretJSON(content);
    if (!document) return base::Fail(document.error());
    int counter = 0;
    if (auto st = collectJSONSecretValues(*document, 0, counter, values); !st) {
      return base::Fail(st.error());
    }
    return values;
  }

  std::string_view lines = content;
  if (lines.starts_with(kByteOrderMark)) lines.remove_prefix(kByteOrderMark.size());
  if (RE2::PartialMatch(lines, EnvLineRegex())) {
    // No value may grow past what one secret file may hold.
    const dotenv::Limits limits{static_cast<std::size_t>(kMaxSecretFileBytes),
                                static_cast<std::size_t>(kMaxSecretFileBytes)};
    auto parsed = dotenv::ParseEntries(content, nullptr, limits);
    if (!parsed) return base::Fail("secret dotenv bundle is invalid");
    // The last assignment of each key counts; keys in byte order.
    std::map<std::string_view, const dotenv::Entry*> last;
    for (const dotenv::Entry& entry : *parsed) last[entry.Key] = &entry;
    if (last.size() > kMaxSecretEnvKeys) return base::Fail("secret dotenv bundle is invalid");
    for (const auto& [key, entry] : last) {
      values.push_back(entry->Value);
      // A reference to a variable set nowhere reads as empty here and in
      // Compose, which cuts the value short; a program that does not
      // interpolate sees the text as written. Both forms are secret.
      if (entry->UnsetReference && entry->Literal != entry->Value) values.push_back(entry->Literal);
    }
    return values;
  }
  AppendURLCredentials(lines, values);
  return values;
}

}  // namespace detail
}  // namespace krv::output
