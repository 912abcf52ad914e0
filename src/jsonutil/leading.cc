/*
 * Scans text byte by byte without building any values. OnlyWhiteSpace checks each byte against the
 * four JSON blanks, and LeadingObjectEnd tracks nesting depth and string state to find where the
 * first object closes.
 */
#include "jsonutil/leading.h"

namespace krv::jsonutil {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool OnlyWhiteSpace(std::string_view text) {
  for (char c : text) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

std::optional<std::size_t> LeadingObjectEnd(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size() || text[i] != '{') return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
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
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return std::nullopt;
      // Braces and brackets count alike, so only the closer that brings depth back to zero must be
      // a brace; for example "{]" gives nullopt.
      if (--depth == 0) return c == '}' ? std::optional<std::size_t>(i + 1) : std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace krv::jsonutil
