/*
 * Decodes outside JSON into nlohmann values. A cheap scan first rejects input nested too deep,
 * then NUL bytes are refused, and only then does the library parse, without exceptions.
 */
#include "jsonutil/json.h"

namespace krv::jsonutil {

// A function-local static: the same object is returned on every call.
const base::Error& ErrTooDeep() {
  static const base::Error e("JSON nesting is too deep");
  return e;
}

// Counts brackets outside strings in one pass. For example, "[[1]]" with max_depth 1 fails at the
// second '['. A stray closer at depth 0 is ignored, and an unterminated string skips the rest.
bool WithinDepth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

namespace {

template <class Json>
base::Result<Json> ParseAs(std::string_view text, std::size_t max_depth) {
  // The depth check runs before the library's recursive parse.
  if (!WithinDepth(text, max_depth)) return base::Fail(ErrTooDeep());
  // The library takes a NUL byte for the end of the input and would accept
  // whatever follows it; valid JSON holds no NUL byte anywhere.
  if (text.find('\0') != std::string_view::npos) return base::Fail("invalid JSON");
  // With exceptions off, a syntax error yields a discarded value instead of throwing.
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return base::Fail("invalid JSON");
  return value;
}

}  // namespace

base::Result<nlohmann::json> Parse(std::string_view text, std::size_t max_depth) {
  return ParseAs<nlohmann::json>(text, max_depth);
}

base::Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, std::size_t max_depth) {
  return ParseAs<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace krv::jsonutil
