#pragma once

#include <cstdint>
#include <string_view>

namespace krv::authconfig {

// Calls fn(code_point) for each character of text; false when text is not
// valid UTF-8 (overlong forms, surrogates and values above U+10FFFF are invalid).
template <class Fn>
bool ForEachCodePoint(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1Fu;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0Fu;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07u;
      len = 4;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    fn(cp);
    i += len;
  }
  return true;
}

inline bool ValidUTF8(std::string_view text) {
  return ForEachCodePoint(text, [](std::uint32_t) {});
}

// U+0000 to U+001F and U+007F to U+009F.
inline bool IsControl(std::uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Valid UTF-8 without any control character.
inline bool PrintableUTF8(std::string_view text) {
  bool clean = true;
  return ForEachCodePoint(text, [&](std::uint32_t cp) { clean = clean && !IsControl(cp); }) && clean;
}

}  // namespace krv::authconfig
