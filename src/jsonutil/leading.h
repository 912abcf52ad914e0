#pragma once

// Splitting a reply that must hold one JSON object and nothing else, so that
// callers can tell a malformed object from output that follows a valid one.

#include <cstddef>
#include <optional>
#include <string_view>

namespace krv::jsonutil {

// The offset just past the closing brace of the JSON object that starts the
// text (after optional white space), found by bracket matching outside
// strings; nullopt when the text does not start with a balanced object. The
// object itself is not validated: parse text.substr(0, end) for that.
std::optional<std::size_t> LeadingObjectEnd(std::string_view text);

// True when the text holds only JSON white space (space, tab, CR, LF).
bool OnlyWhiteSpace(std::string_view text);

}  // namespace krv::jsonutil
