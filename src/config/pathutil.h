#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace krv::config {

// Lexical path helpers with the semantics of slash-separated path cleaning:
// nothing is looked up on disk.

// The shortest path equivalent to path: repeated separators collapse, "."
// elements go away, ".." elements remove the element before them (and are
// dropped at the root of an absolute path), a trailing separator goes away
// except for "/" itself. The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// The elements joined with "/" (empty elements ignored) and cleaned; "" when
// every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// The last element after trailing separators are removed; "." for the empty
// path and "/" for a path of separators only.
std::string BaseName(std::string_view path);

// Everything but the last element, cleaned.
std::string DirName(std::string_view path);

// True when path is dir or lies below it, compared lexically after cleaning,
// and, where both exist on disk, also after resolving their links: two
// spellings of one directory are the same directory.
bool WithinDirectory(std::string_view path, std::string_view dir);

// True when the path begins with "/".
inline bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace krv::config
