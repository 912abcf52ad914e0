/*
 * Slash-separated path arithmetic done on strings, plus one containment check that also consults
 * the file system. CleanPath is the core: JoinPath and DirName pass their results through it, and
 * WithinDirectory cleans both arguments before comparing them. The comparison is first made as
 * text, then again after Resolved resolves links; Resolved itself walks upward with BaseName,
 * DirName and JoinPath.
 */
#include "config/pathutil.h"

#include <limits.h>
#include <stdlib.h>

#include <vector>

namespace krv::config {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view element = path.substr(i, j - i);
    i = j + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." cancels the previous real element. With none to cancel, a relative path keeps the
      // ".." and a rooted path drops it, so "a/../../b" gives "../b" and "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
      }
      continue;
    }
    parts.push_back(element);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Reached when every element cancelled, as in "a/.." giving "."; a rooted path never gets here
  // because out already holds "/".
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(element);
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

std::string DirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" yield "/" rather than an empty string, and cleaning drops it
  // otherwise: "a/b" gives "a".
  return CleanPath(path.substr(0, slash + 1));
}

namespace {

bool LexicallyWithin(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  // The added slash stops "/ab" from counting as inside "/a"; the root already ends in one.
  const std::string prefix = dir == "/" ? dir : dir + "/";
  return path.starts_with(prefix);
}

// The path with its links resolved: the deepest existing ancestor resolved,
// the rest joined to it.
std::string Resolved(const std::string& path) {
  std::string existing = path;
  std::string rest;
  for (;;) {
    char buffer[PATH_MAX];
    if (::realpath(existing.c_str(), buffer) != nullptr) return JoinPath({buffer, rest});
    if (existing == "/" || existing == ".") return path;
    // Each failed realpath moves one element from existing to the front of rest. For /x/new/f with
    // only /x present, the answer is the resolved /x joined with new/f.
    rest = rest.empty() ? BaseName(existing) : JoinPath({BaseName(existing), rest});
    existing = DirName(existing);
  }
}

}  // namespace

bool WithinDirectory(std::string_view path, std::string_view dir) {
  const std::string clean_path = CleanPath(path);
  const std::string clean_dir = CleanPath(dir);
  return LexicallyWithin(clean_path, clean_dir) || LexicallyWithin(Resolved(clean_path), Resolved(clean_dir));
}

}  // namespace krv::config
