#pragma once

#include <string>

#include "base/error.h"

namespace krv::project {

// The Korvane project checkout that holds a directory.
struct DiscoverResult {
  std::string root;             // the project root, symbolic links resolved, cleaned
  bool linked_worktree = false;  // its .git is a regular file (a linked Git worktree)
};

// Finds the nearest project root at or above path. A project root has a .git
// directory or file (not a symbolic link), a regular compose.yaml and the
// directories deploy, backend, frontend, harness and tools (links to them count).
// A relative path is taken relative to the process's current directory.
base::Result<DiscoverResult> Discover(const std::string& path);

// Whether dir itself is a project root; linked_worktree is set when it is one
// whose .git is a regular file.
bool IsProjectRoot(const std::string& dir, bool* linked_worktree = nullptr);

}  // namespace krv::project
