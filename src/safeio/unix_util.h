#pragma once

// Helpers shared by the path operations and the directory handle. Internal to safeio.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "safeio/fd.h"

namespace krv::safeio::internal {

inline constexpr int kDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
inline constexpr int kRegularReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
inline constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::unexpected<base::Error> Unsafe();

// Descriptors of every directory from "/" to the parent of the final element,
// all held open until the operation ends, and the final element's name.
struct ParentWalk {
  std::vector<UniqueFd> dirs;
  std::string name;
  int Parent() const { return dirs.back().Get(); }
};

// Walks a canonical path from "/" one element at a time, never following a
// link; fails for "/" itself.
base::Result<ParentWalk> WalkToParent(const std::string& path);

// openat/fstat wrappers that retry on EINTR.
int OpenAt(int dir, const std::string& name, int flags, mode_t mode = 0);
bool Fstat(int fd, struct stat* st);
// fstatat without following a final link; errno is kept on failure.
bool FstatAtNoFollow(int dir, const std::string& name, struct stat* st);

bool IsPrivateDirectory(const struct stat& st);
// Regular, owned by the effective user, mode exactly 0600; any link count.
bool IsPrivateRegularAnyLinks(const struct stat& st);
inline bool IsPrivateRegular(const struct stat& st) {
  return IsPrivateRegularAnyLinks(st) && st.st_nlink == 1;
}
// Regular with exactly one link; owner and mode not considered.
inline bool IsSingleRegular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Reads at most max + 1 bytes; fails when the file holds more than max.
base::Result<std::string> ReadBounded(int fd, std::int64_t max);
bool ValidReadLimit(std::int64_t max);

// Writes everything; a write that makes no progress is a failure.
bool WriteAll(int fd, std::string_view contents);

bool Sync(int fd);

// ".krv-auth-" + 32 hexadecimal digits + ".tmp".
base::Result<std::string> TemporaryName(base::RandomSource& random);

// True for names TemporaryName makes.
bool IsTemporaryName(std::string_view name);

// Creates a temporary beside the target in dir holding contents (0600, synced,
// closed) and returns its name; on failure nothing of it is left behind.
base::Result<std::string> WriteTemporary(int dir, std::string_view contents, base::RandomSource& random);

// Renames the temporary onto name in dir without replacing anything. Where
// the file system lacks renameat2 without replacement (or force_fallback
// says so), name is looked at and the temporary renamed onto it when absent,
// so the caller must exclude other writers of name. Never a hard link: a
// death between a link and an unlink would leave two links to the file.
// Returns 0, or -1 with errno (EEXIST when name exists).
int RenameNoReplace(int dir, const std::string& temporary, const std::string& name,
                    bool force_fallback = false);

// Non-empty, not "." or "..", without "/", "\\", ":" or NUL.
bool ValidLeafName(std::string_view name);

std::int64_t ModifiedUnixMs(const struct stat& st);

}  // namespace krv::safeio::internal
