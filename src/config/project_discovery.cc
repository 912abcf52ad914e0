/*
 * Locates the checkout root for a starting directory by climbing parent directories until one
 * carries the expected marker entries. Discover turns the input into a cleaned absolute path,
 * resolves its links and requires a directory. It then tests each ancestor with IsProjectRoot,
 * returning the first match and whether that match's .git is a plain file.
 */
#include "config/project_discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/format.h"
#include "config/pathutil.h"

namespace krv::project {
namespace {

bool StatIs(const std::string& path, mode_t type) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Compares only the file-type bits, so permissions do not matter; stat follows links, so a link
  // to a directory passes as a directory.
  return (st.st_mode & S_IFMT) == type;
}

std::optional<std::string> CurrentDirectory() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

std::optional<std::string> ResolveLinks(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace

bool IsProjectRoot(const std::string& dir, bool* linked_worktree) {
  struct stat git {};
  // lstat does not follow links, so a .git that is a symbolic link is neither directory nor file
  // and the check fails.
  if (::lstat(config::JoinPath({dir, ".git"}).c_str(), &git) != 0) return false;
  const bool git_dir = S_ISDIR(git.st_mode);
  const bool git_file = S_ISREG(git.st_mode);
  if (!git_dir && !git_file) return false;
  if (!StatIs(config::JoinPath({dir, "compose.yaml"}), S_IFREG)) return false;
  for (const char* name : {"deploy", "backend", "frontend", "harness", "tools"}) {
    if (!StatIs(config::JoinPath({dir, name}), S_IFDIR)) return false;
  }
  // Written only on success; a caller's flag keeps its old value when the directory is rejected.
  if (linked_worktree != nullptr) *linked_worktree = git_file;
  return true;
}

base::Result<DiscoverResult> Discover(const std::string& path) {
  if (path.empty()) {
    return base::Fail("Korvane project root could not be discovered from an empty directory");
  }
  std::string absolute = path;
  if (!config::IsAbsolutePath(absolute)) {
    std::optional<std::string> cwd = CurrentDirectory();
    if (!cwd) return base::Fail("Korvane project root could not resolve the current directory");
    absolute = config::JoinPath({*cwd, absolute});
  }
  absolute = config::CleanPath(absolute);
  std::optional<std::string> resolved = ResolveLinks(absolute);
  if (!resolved) {
    return base::Fail(base::Sprintf("Korvane project root could not resolve %s", absolute));
  }
  if (!StatIs(*resolved, S_IFDIR)) {
    return base::Fail(base::Sprintf("Korvane project root could not read %s", absolute));
  }
  std::string dir = config::CleanPath(*resolved);
  while (true) {
    bool linked = false;
    if (IsProjectRoot(dir, &linked)) return DiscoverResult{dir, linked};
    std::string parent = config::DirName(dir);
    // DirName of "/" is "/", so the climb ends right after the root itself has been tested.
    if (parent == dir) break;
    dir = parent;
  }
  return base::Fail(base::Sprintf("Korvane project root not found from %s", absolute));
}

}  // namespace krv::project
