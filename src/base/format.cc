/*
 * Formats values for messages. SprintfArgs walks the format once, consuming one FormatArg per verb
 * and turning each into text through PlainText; %q hands that text to Quote, and %x hands it to
 * HexEncode unless the argument is an integer. Quote decodes UTF-8 rune by rune with DecodeRune,
 * copies what IsPrintable accepts and escapes the rest, one byte at a time for invalid input. When
 * a vector is passed, %w error arguments are collected so that Errorf can keep them as causes.
 */
#include "base/format.h"

#include <charconv>
#include <cstdio>
#include <cwctype>

namespace krv::base {
namespace {

// Decodes one UTF-8 sequence at text[i]. Returns the code point and its length;
// an invalid sequence yields code point -1 and length 1.
std::pair<std::int32_t, std::size_t> DecodeRune(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  std::int32_t cp = 0;
  std::int32_t min = 0;
  // The lead byte sets the length and its payload bits: 110xxxxx means two bytes, 1110xxxx three,
  // 11110xxx four. min is the smallest code point that length may encode.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of text is invalid, and only one byte is consumed, so Quote
  // escapes that byte and resumes at the next one.
  if (i + len > text.size()) return {-1, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, with length 2.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms (C0 80 would give 0, below min 0x80), values past U+10FFFF and UTF-16
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Printable in the sense of the Unicode graphic categories (letters, marks,
// numbers, punctuation, symbols and the ASCII space). Approximated for code
// points outside ASCII: control, format, surrogate, private-use, unassigned
// noncharacters and separators other than U+0020 are not printable.
bool IsPrintable(std::int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp < 0xA0) return false;   // C1 controls
  if (cp == 0xAD) return false;  // soft hyphen (format)
  // Other format characters, among them the Arabic letter mark (a bidi control).
  if ((cp >= 0x0600 && cp <= 0x0605) || cp == 0x061C || cp == 0x06DD || cp == 0x070F ||
      cp == 0x0890 || cp == 0x0891 || cp == 0x08E2 || cp == 0x180E || cp == 0x110BD ||
      cp == 0x110CD || (cp >= 0x13430 && cp <= 0x1343F) || (cp >= 0x1BCA0 && cp <= 0x1BCA3) ||
      (cp >= 0x1D173 && cp <= 0x1D17A)) {
    return false;
  }
  if (cp == 0x2028 || cp == 0x2029) return false;  // line/paragraph separators
  if (cp >= 0x2000 && cp <= 0x200F) return false;  // spaces and format marks
  if (cp >= 0x202A && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x00A0 || cp == 0x1680 || cp == 0x3000) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // Matches the last two code points of every plane, for example 0x1FFFE and 0x1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;       // noncharacters
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xF0000) return false;                   // supplementary private use
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;  // tags
  return true;
}

void AppendHex(std::string& out, std::uint64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Writes exactly digits nibbles, high first and zero-padded: value 5 with 2 digits gives 05.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kDigits[(value >> shift) & 0xF];
  }
}

std::string ToHex(std::uint64_t value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    // Prepends each low nibble, so the result is the shortest form with no padding: 255 gives ff.
    out.insert(out.begin(), "0123456789abcdef"[value & 0xF]);
    value >>= 4;
  }
  return out;
}

// This text form is used by every verb. Bytes pass through raw, and an error contributes only its
// message.
std::string PlainText(const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::kText:
    case FormatArg::Kind::kBytes:
      return std::string(arg.text());
    case FormatArg::Kind::kSigned:
      return std::to_string(arg.signed_value());
    case FormatArg::Kind::kUnsigned:
      return std::to_string(arg.unsigned_value());
    case FormatArg::Kind::kFloat:
      return FormatFloat(arg.float_value());
    case FormatArg::Kind::kBool:
      return arg.bool_value() ? "true" : "false";
    case FormatArg::Kind::kError:
      return arg.error()->Message();
  }
  return {};
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = DecodeRune(text, i);
    // An invalid byte is escaped on its own as \xNN, and the scan advances one byte so that the
    // valid text after it prints normally.
    if (cp < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // A printable rune copies its original bytes, so valid non-ASCII UTF-8 is not escaped.
        if (IsPrintable(cp)) {
          out.append(text.substr(i, len));
        } else if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          AppendHex(out, static_cast<std::uint64_t>(cp), 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          AppendHex(out, static_cast<std::uint64_t>(cp), 4);
        } else {
          out += "\\U";
          AppendHex(out, static_cast<std::uint64_t>(cp), 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) AppendHex(out, static_cast<unsigned char>(c), 2);
  return out;
}

std::string FormatFloat(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args,
                        std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone '%' at the very end of the format is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Arguments are consumed in order. A verb past the last argument renders as %!d(MISSING) and
    // consumes nothing.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    switch (verb) {
      case 's':
      case 'v':
        out += PlainText(arg);
        break;
      // Neither %d nor %t checks the kind; each prints the same text as %v.
      case 'd':
        out += PlainText(arg);
        break;
      case 't':
        out += PlainText(arg);
        break;
      case 'x':
        if (arg.kind() == FormatArg::Kind::kUnsigned) {
          out += ToHex(arg.unsigned_value());
        } else if (arg.kind() == FormatArg::Kind::kSigned) {
          std::int64_t v = arg.signed_value();
          if (v < 0) out += '-';
          // Negating through uint64 keeps INT64_MIN representable; -255 gives -ff.
          out += ToHex(v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v));
        } else {
          // Text, bytes, floats, bools and errors hex-encode their plain text: "ab" gives 6162.
          out += HexEncode(PlainText(arg));
        }
        break;
      case 'q':
        out += Quote(PlainText(arg));
        break;
      case 'w':
        out += PlainText(arg);
        // Only error arguments become causes; %w with any other kind only prints its text.
        if (wrapped != nullptr && arg.kind() == FormatArg::Kind::kError) {
          wrapped->push_back(*arg.error());
        }
        break;
      default:
        out += "%!";
        out += verb;
        out += '(';
        out += PlainText(arg);
        // An unknown verb still consumes its argument and shows both, as in %!z(text).
        out += ')';
    }
  }
  // Leftover arguments are flagged once, without being listed.
  if (next < args.size()) out += "%!(EXTRA)";
  return out;
}

std::string TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t begin = text.find_first_not_of(kSpace);
  // An empty or all-white-space input gives an empty string.
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(kSpace);
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace krv::base
