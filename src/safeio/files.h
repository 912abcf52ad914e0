#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"

namespace krv::safeio {

// The one error of this package: every refused rule and every failed system
// call, so that no caller learns which check failed. Compare with Is().
const base::Error& ErrUnsafeFile();

// A path is canonical when it is absolute and equal to its lexically cleaned
// form. "/" passes; every operation that needs a final component refuses it.
base::Status ValidateCanonicalPath(const std::string& path);

// Checks the directory at path without creating it. Returns false (no error)
// when it is missing and the effective user may create it in its parent;
// true when it exists as a private directory (owner the effective user, mode 0700).
base::Result<bool> PreflightPrivateDirectory(const std::string& path);

// Creates the private directory at path when missing (never its parents) and
// validates it. An existing directory with another mode is refused, not repaired.
base::Status EnsurePrivateDirectory(const std::string& path);

base::Status ValidatePrivateDirectory(const std::string& path);

// Creates an installation's control directory and its missing parents (mode
// 0700 before the umask), walking from "/" one component at a time and never
// through a symbolic link. The directory and its parent must belong to the
// effective user or to root.
base::Status EnsureControlDirectory(const std::string& path);

// A private regular file: one link, owner the effective user, mode 0600.
base::Status ValidatePrivateRegular(const std::string& path);

// Tightens an own, single-linked regular file to 0600 and validates it.
base::Status ProtectPrivateRegular(const std::string& path);

// Reads a single-linked regular file of at most max_bytes without following
// links; owner and mode are not checked.
base::Result<std::string> ReadCanonicalRegular(const std::string& path, std::int64_t max_bytes);

// ReadCanonicalRegular for a private regular file, validated before and after.
base::Result<std::string> ReadCanonicalPrivateRegular(const std::string& path,
                                                      std::int64_t max_bytes);

// Creates a new 0600 file exclusively and writes contents durably; never
// overwrites anything. mode is accepted for the callers' clarity and ignored.
base::Status WriteCanonicalNewFile(const std::string& path, std::string_view contents, mode_t mode);
// As WriteCanonicalNewFile, with the parent required to be a private directory.
base::Status WriteCanonicalNewPrivateFile(const std::string& path, std::string_view contents,
                                          mode_t mode);

// Publishes contents as the new private file at path: a complete, synced
// temporary (".krv-auth-<32 hex>.tmp") beside it is renamed onto the name
// without replacing anything, and the directory synced, so the name never
// holds a partial file. Returns false (no error) when the name exists. Where
// the file system lacks rename without replacement, the name is checked and
// then renamed onto: the caller excludes other writers of it. A process that
// dies before the rename leaves its temporary (RemoveLeftoverTemporaries).
base::Result<bool> PublishCanonicalNewPrivateFile(const std::string& path,
                                                  std::string_view contents,
                                                  base::RandomSource& random);

// Removes the temporaries (".krv-auth-<32 hex>.tmp") that writers killed
// before their rename left in the private directory at path: call it only
// while every writer of the directory is excluded. Returns how many went.
base::Result<int> RemoveLeftoverTemporaries(const std::string& directory);

// Atomically and durably replaces an existing single-linked regular file with
// a new 0600 file owned by the effective user. mode must be 0600. Never creates.
base::Status ReplaceCanonicalRegular(const std::string& path, std::string_view contents,
                                     mode_t mode);
base::Status ReplaceCanonicalRegular(const std::string& path, std::string_view contents,
                                     mode_t mode, base::RandomSource& random);

// Removes a private regular file and flushes its directory.
base::Status RemoveCanonicalPrivateRegular(const std::string& path);

namespace detail {
// Test seam: runs after a read has taken the bytes and before the checks that
// follow it, so tests can change the file at exactly that moment.
using ReadHook = std::function<void()>;
base::Result<std::string> ReadCanonicalRegularWithHook(const std::string& path,
                                                       std::int64_t max_bytes,
                                                       const ReadHook& after_read);
}  // namespace detail

}  // namespace krv::safeio
