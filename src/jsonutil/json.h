#pragma once

// Decoding of JSON that comes from outside the process (child output, replies,
// files). Every decode bounds its nesting depth before the document is built,
// so hostile input can neither exhaust the stack nor the heap through depth.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace krv::jsonutil {

// Deep enough for every document this tool reads; far below what could
// exhaust the stack of a recursive walk.
inline constexpr std::size_t kMaxDepth = 64;

// "JSON nesting is too deep"
const base::Error& ErrTooDeep();

// True when no array or object in text nests deeper than max_depth levels.
// Text inside strings is skipped; the text need not be valid JSON.
bool WithinDepth(std::string_view text, std::size_t max_depth = kMaxDepth);

// Parses exactly one JSON value (surrounding white space allowed, nothing
// else; a NUL byte anywhere is a syntax error). Fails with ErrTooDeep when nested deeper than max_depth, otherwise
// with "invalid JSON" for any syntax error. Never throws.
base::Result<nlohmann::json> Parse(std::string_view text, std::size_t max_depth = kMaxDepth);
base::Result<nlohmann::ordered_json> ParseOrdered(std::string_view text,
                                                  std::size_t max_depth = kMaxDepth);

}  // namespace krv::jsonutil
