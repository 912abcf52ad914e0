/*
 * Decides which installation descriptor path a command works on: an explicit path first, then the
 * environment variable, then an upward search from the working directory. Explicit choices go
 * through validateSelectedPath, which needs an absolute path, the descriptor base name and a
 * descriptor that Load accepts. Otherwise Discover needs project::Discover to find a project root,
 * resolves links in the working directory and climbs one directory at a time. At each level it
 * lists candidates, drops the invalid ones and merges those sharing a canonical path. The climb
 * stops at the first level with a kept candidate, at the project root or at "/".
 */
#include "config/discovery.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "base/format.h"
#include "config/installation.h"
#include "config/pathutil.h"
#include "config/project_discovery.h"

namespace krv::config {
namespace {

constexpr std::string_view kArtifactsDirectory = ".artifacts";

// Returns an empty string when text holds only white space; Resolve treats that as the variable
// being unset.
std::string TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  std::size_t last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

// realpath with a null buffer allocates its result, which the unique_ptr releases with std::free.
// Returns nullopt when the path or any of its components cannot be resolved.
std::optional<std::string> ResolveLinks(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The base-name check runs on the cleaned form, and that form is what is returned, so
// "/p/deploy//local/./x" comes back as "/p/deploy/local/x". A Load failure is kept as the cause
// under label.
base::Result<std::string> validateSelectedPath(const std::string& path, std::string_view label) {
  if (!IsAbsolutePath(path)) return base::Fail(base::Sprintf("%s must be an absolute path", label));
  std::string cleaned = CleanPath(path);
  if (BaseName(cleaned) != kDescriptorName) {
    return base::Fail(base::Sprintf("%s must name %s", label, kDescriptorName));
  }
  if (auto loaded = Load(cleaned); !loaded) {
    return base::Fail(base::Errorf("%s is unavailable: %w", label, loaded.error()));
  }
  return cleaned;
}

// Only when the file system reports DT_UNKNOWN does lstat decide. lstat does not follow links, so
// a deploy entry that is a symbolic link to a directory never counts as a directory.
bool IsDirectoryEntry(const std::string& dir, const struct dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  if (::lstat(JoinPath({dir, entry.d_name}).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// The descriptor beside dir is listed even when absent, and a missing or unreadable deploy
// directory leaves only that one. The result is sorted by path, so "/p/deploy/x/..." comes before
// "/p/korvane-installation.yaml".
std::vector<std::string> discoveryCandidates(const std::string& dir) {
  std::vector<std::string> candidates{JoinPath({dir, kDescriptorName})};
  const std::string deploy = JoinPath({dir, "deploy"});
  if (DIR* stream = ::opendir(deploy.c_str())) {
    while (const struct dirent* entry = ::readdir(stream)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (!IsDirectoryEntry(deploy, *entry)) continue;
      candidates.push_back(JoinPath({deploy, name, kDescriptorName}));
    }
    ::closedir(stream);
  }
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

// Falls back to the cleaned path when realpath fails, so an unresolvable candidate still gets its
// own key.
std::string canonicalPath(const std::string& path) {
  if (std::optional<std::string> resolved = ResolveLinks(path)) return CleanPath(*resolved);
  return CleanPath(path);
}

// Splits the cleaned path on '/'. The bound i <= size makes the final component get compared too.
// For "/p/.artifacts/x" the components are "", "p", ".artifacts" and "x", and the third one
// matches.
bool hasArtifactsComponent(const std::string& path) {
  std::string cleaned = CleanPath(path);
  std::size_t i = 0;
  while (i <= cleaned.size()) {
    std::size_t j = cleaned.find('/', i);
    if (j == std::string::npos) j = cleaned.size();
    if (std::string_view(cleaned).substr(i, j - i) == kArtifactsDirectory) return true;
    i = j + 1;
  }
  return false;
}

// The cheap name and stat checks run before Load. Load's error is dropped, so an invalid
// descriptor simply does not count.
bool IsValidCandidate(const std::string& candidate) {
  if (hasArtifactsComponent(candidate)) return false;
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return Load(candidate).has_value();
}

// Labels each candidate with its parent directory's name, e.g. "/p/deploy/server/d" becomes
// "server: /p/deploy/server/d".
std::string formatCandidates(const std::vector<std::string>& candidates) {
  std::string out;
  for (const std::string& candidate : candidates) {
    if (!out.empty()) out += ", ";
    out += base::Sprintf("%s: %s", BaseName(DirName(candidate)), candidate);
  }
  return out;
}

std::string NotFoundMessage(const std::string& working_directory) {
  return base::Sprintf(
      "installation descriptor not found from %s; run krv setup or use --installation <absolute-path>/%s",
      working_directory, kDescriptorName);
}

base::Result<std::string> Discover(const std::string& working_directory) {
  std::string absolute = working_directory;
  // A relative working directory is taken against the process's current directory.
  if (!IsAbsolutePath(absolute)) {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) {
      return base::Fail("installation discovery could not resolve the current directory");
    }
    absolute = JoinPath({buffer, absolute});
  }
  absolute = CleanPath(absolute);
  struct stat st {};
  if (::stat(absolute.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail("installation discovery could not read the current directory");
  }
  // Without a project root, discovery fails with the not-found message even if a descriptor lies
  // nearby.
  auto project = project::Discover(absolute);
  if (!project) return base::Fail(NotFoundMessage(absolute));
  // Climbing from the resolved path means a linked working directory walks the real parent
  // directories.
  std::optional<std::string> resolved = ResolveLinks(absolute);
  if (!resolved) return base::Fail("installation discovery could not resolve the current directory");
  std::string level = CleanPath(*resolved);
  while (true) {
    std::map<std::string, std::string> by_canonical;
    // Candidates arrive sorted and later ones overwrite earlier ones under the same canonical key,
    // so of several links to one file, the last in byte order is kept.
    for (const std::string& candidate : discoveryCandidates(level)) {
      if (IsValidCandidate(candidate)) by_canonical[canonicalPath(candidate)] = candidate;
    }
    std::vector<std::string> kept;
    for (const auto& [canonical, candidate] : by_canonical) kept.push_back(candidate);
    // Re-sorted because the map iterates in canonical-path order; the multiple-descriptor message
    // lists candidates in this order.
    std::sort(kept.begin(), kept.end());
    if (kept.size() == 1) return kept.front();
    if (kept.size() > 1) {
      return base::Fail(base::Sprintf(
          "multiple valid installation descriptors found: %s; use --installation <absolute-path>/%s",
          formatCandidates(kept), kDescriptorName));
    }
    std::string parent = DirName(level);
    // The project root is searched before stopping, and DirName("/") returning "/" ends the climb
    // outside any root.
    if (level == project->root || parent == level) return base::Fail(NotFoundMessage(absolute));
    level = parent;
  }
}

}  // namespace

EnvironmentLookup ProcessEnvironmentLookup() {
  // The value is copied out of getenv's storage before returning.
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

base::Result<std::string> Resolve(const std::string& installation_path, const EnvironmentLookup& lookup,
                                  const std::string& working_directory) {
  // A non-empty flag wins even when the variable is also set; a variable that is only white space
  // falls through to discovery.
  if (!installation_path.empty()) return validateSelectedPath(installation_path, "--installation");
  if (lookup) {
    if (std::optional<std::string> value = lookup("KORVANE_INSTALLATION")) {
      std::string trimmed = TrimSpace(*value);
      if (!trimmed.empty()) return validateSelectedPath(trimmed, "KORVANE_INSTALLATION");
    }
  }
  return Discover(working_directory);
}

}  // namespace krv::config
