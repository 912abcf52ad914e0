/*
 * Performs file operations on absolute canonical paths by walking from a descriptor for "/" one
 * element at a time, each opened relative to the previous directory. Every later check or change
 * is then made on the final name relative to an open parent descriptor. Files are judged with
 * fstat on the descriptor actually opened. New files are created through the parent, replacements
 * and publications write a temporary that is renamed into place, and removals use unlinkat, each
 * followed by a directory sync. Every refused rule and every failed system call becomes the same
 * Unsafe() error.
 */
#include "safeio/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "safeio/fd.h"
#include "safeio/private_dir.h"
#include "safeio/unix_util.h"

namespace krv::safeio {

using internal::ParentWalk;
using internal::Unsafe;
using internal::WalkToParent;

// A function-local static, so every call returns the same object, built once on first use.
const base::Error& ErrUnsafeFile() {
  static const base::Error e("unsafe file");
  return e;
}

namespace {

// Splits on every slash and keeps empty pieces: "a/b" gives {"a","b"}, "a//b" gives {"a","","b"}
// and "" gives {""}. Callers reject paths by those empty pieces.
std::vector<std::string> SplitElements(std::string_view rest) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(rest.substr(start));
      break;
    }
    out.emplace_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Retries when interrupted by a signal; any other failure returns an invalid descriptor, which
// every caller checks.
UniqueFd OpenRoot() {
  int fd;
  do {
    fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// The parent walk of replace and remove: one descriptor at a time, at least
// two elements (nothing directly under "/"), a non-empty final element.
struct Parent {
  // The opened parent. The walk keeps only this descriptor; each earlier directory is closed as it
  // is replaced.
  UniqueFd dir;
  std::string name;
};

// For "/a/b" the elements are {"a","b"}: "a" is opened under the root and returned with name "b".
// "/a" yields one element and is refused, and so is "/a/b/" for its empty last element.
base::Result<Parent> OpenParentDirectory(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return Unsafe();
  std::vector<std::string> elements = SplitElements(std::string_view(path).substr(1));
  if (elements.size() < 2 || elements.back().empty()) return Unsafe();
  UniqueFd current = OpenRoot();
  if (!current.Valid()) return Unsafe();
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    UniqueFd next(internal::OpenAt(current.Get(), elements[i], internal::kDirectoryFlags));
    if (!next.Valid()) return Unsafe();
    current = std::move(next);
  }
  return Parent{std::move(current), elements.back()};
}

// The checks run on the descriptor that was opened, so they cover the very file that out receives;
// a null out only validates.
base::Status CheckOpenPrivateRegular(const ParentWalk& walk, UniqueFd* out) {
  UniqueFd file(internal::OpenAt(walk.Parent(), walk.name, internal::kRegularReadFlags));
  if (!file.Valid()) return Unsafe();
  struct stat st {};
  if (!internal::Fstat(file.Get(), &st) || !internal::IsPrivateRegular(st)) return Unsafe();
  if (out != nullptr) *out = std::move(file);
  return {};
}

base::Status WriteNew(const std::string& path, std::string_view contents, bool private_parent) {
  if (!ValidateCanonicalPath(path)) return Unsafe();
  auto walk = WalkToParent(path);
  if (!walk) return Unsafe();
  // Only the private variant checks the parent's owner and mode, on the walked descriptor.
  if (private_parent) {
    struct stat parent {};
    if (!internal::Fstat(walk->Parent(), &parent) || !internal::IsPrivateDirectory(parent)) {
      return Unsafe();
    }
  }
  UniqueFd file(internal::OpenAt(walk->Parent(), walk->name, internal::kNewFileFlags, 0600));
  if (!file.Valid()) return Unsafe();
  struct stat st {};
  // fchmod sets exactly 0600 whatever the umask removed. If the fresh file still fails the check,
  // it is closed and its name unlinked through the same parent.
  if (::fchmod(file.Get(), 0600) != 0 || !internal::Fstat(file.Get(), &st) ||
      !internal::IsPrivateRegular(st)) {
    file.Reset();
    ::unlinkat(walk->Parent(), walk->name.c_str(), 0);
    return Unsafe();
  }
  bool ok = internal::WriteAll(file.Get(), contents) && internal::Sync(file.Get());
  // Close runs even after a failed write, and a failed close also counts.
  ok = file.Close() && ok;
  if (!ok) {
    (void)RemoveCanonicalPrivateRegular(path);
    return Unsafe();
  }
  return {};
}

}  // namespace

namespace internal {

// Walks a canonical path one element at a time without following links.
base::Result<ParentWalk> WalkToParent(const std::string& path) {
  // Keeps every directory descriptor in walk.dirs, root first. "/" passes the canonical check but
  // splits into {""} and is refused here; for "/x" the parent is the root itself.
  if (!ValidateCanonicalPath(path)) return Unsafe();
  // A NUL would silently cut the path short at the system call.
  if (path.find('\0') != std::string::npos) return Unsafe();
  std::vector<std::string> elements = SplitElements(std::string_view(path).substr(1));
  if (elements.empty() || elements.front().empty()) return Unsafe();
  ParentWalk walk;
  UniqueFd root = OpenRoot();
  if (!root.Valid()) return Unsafe();
  walk.dirs.push_back(std::move(root));
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    UniqueFd next(internal::OpenAt(walk.Parent(), elements[i], internal::kDirectoryFlags));
    if (!next.Valid()) return Unsafe();
    walk.dirs.push_back(std::move(next));
  }
  walk.name = elements.back();
  return walk;
}

}  // namespace internal

base::Status ValidateCanonicalPath(const std::string& path) {
  if (path.empty() || path.front() != '/') return Unsafe();
  // With the element loop below, "/a/./b", "/a//b" and "/.." all fail. "/" is the only path ending
  // in a slash that passes.
  if (path.find("/../") != std::string::npos) return Unsafe();
  if (path == "/") return {};
  if (path.back() == '/') return Unsafe();
  for (const std::string& element : SplitElements(std::string_view(path).substr(1))) {
    if (element.empty() || element == "." || element == "..") return Unsafe();
  }
  return {};
}

base::Result<bool> PreflightPrivateDirectory(const std::string& path) {
  auto walk = WalkToParent(path);
  if (!walk) return Unsafe();
  UniqueFd dir(internal::OpenAt(walk->Parent(), walk->name, internal::kDirectoryFlags));
  if (!dir.Valid()) {
    // ENOENT alone is not enough: the parent must also be writable and searchable for the
    // effective IDs, otherwise the result is Unsafe.
    if (errno == ENOENT && ::faccessat(walk->Parent(), ".", W_OK | X_OK, AT_EACCESS) == 0) {
      return false;
    }
    return Unsafe();
  }
  struct stat st {};
  if (!internal::Fstat(dir.Get(), &st) || !internal::IsPrivateDirectory(st)) return Unsafe();
  return true;
}

base::Status EnsurePrivateDirectory(const std::string& path) {
  auto exists = PreflightPrivateDirectory(path);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) {
    auto walk = WalkToParent(path);
    if (!walk) return Unsafe();
    if (::mkdirat(walk->Parent(), walk->name.c_str(), 0700) == 0) {
      UniqueFd dir(internal::OpenAt(walk->Parent(), walk->name, internal::kDirectoryFlags));
      if (!dir.Valid()) return Unsafe();
      struct stat st {};
      // fchmod undoes whatever the process umask took away.
      if (::fchmod(dir.Get(), 0700) != 0 || !internal::Fstat(dir.Get(), &st) ||
          !internal::IsPrivateDirectory(st)) {
        return Unsafe();
      }
    } else if (errno != EEXIST) {
      return Unsafe();
    }
  }
  return ValidatePrivateDirectory(path);
}

base::Status EnsureControlDirectory(const std::string& path) {
  // "/" is refused because there is no directory to create.
  if (!ValidateCanonicalPath(path) || path == "/") return Unsafe();
  const std::vector<std::string> elements = SplitElements(std::string_view(path).substr(1));
  UniqueFd current = OpenRoot();
  if (!current.Valid()) return Unsafe();
  const uid_t self = ::geteuid();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    UniqueFd next(internal::OpenAt(current.Get(), elements[i], internal::kDirectoryFlags));
    // A missing element is created, and EEXIST from a concurrent creator is accepted before the
    // element is reopened.
    if (!next.Valid() && errno == ENOENT) {
      if (::mkdirat(current.Get(), elements[i].c_str(), 0700) != 0 && errno != EEXIST) return Unsafe();
      next = UniqueFd(internal::OpenAt(current.Get(), elements[i], internal::kDirectoryFlags));
    }
    if (!next.Valid()) return Unsafe();
    // The directory and its parent hold the tool's state: another user's
    // (root's excepted) would let that user change it.
    struct stat st {};
    // Only the last two elements are owner-checked. For "/var/lib/krv" (three elements), that
    // means lib at i=1 and krv at i=2, not var; for "/krv", only krv itself.
    if (i + 2 >= elements.size() && (!internal::Fstat(next.Get(), &st) || (st.st_uid != self && st.st_uid != 0))) {
      return Unsafe();
    }
    current = std::move(next);
  }
  return {};
}

base::Status ValidatePrivateDirectory(const std::string& path) {
  auto walk = WalkToParent(path);
  if (!walk) return Unsafe();
  UniqueFd dir(internal::OpenAt(walk->Parent(), walk->name, internal::kDirectoryFlags));
  if (!dir.Valid()) return Unsafe();
  struct stat st {};
  if (!internal::Fstat(dir.Get(), &st) || !internal::IsPrivateDirectory(st)) return Unsafe();
  return {};
}

base::Status ValidatePrivateRegular(const std::string& path) {
  auto walk = WalkToParent(path);
  if (!walk) return Unsafe();
  return CheckOpenPrivateRegular(*walk, nullptr);
}

base::Status ProtectPrivateRegular(const std::string& path) {
  auto walk = WalkToParent(path);
  if (!walk) return Unsafe();
  UniqueFd file(internal::OpenAt(walk->Parent(), walk->name, internal::kRegularReadFlags));
  if (!file.Valid()) return Unsafe();
  struct stat st {};
  // Look before changing anything: a file of another user, a second link to
  // some other file or a non-regular file is refused with its mode untouched.
  if (!internal::Fstat(file.Get(), &st) || !internal::IsSingleRegular(st) ||
      st.st_uid != ::geteuid()) {
    return Unsafe();
  }
  // After fchmod the file is examined again to confirm the full private rule: owner and mode 0600.
  if (::fchmod(file.Get(), 0600) != 0 || !internal::Fstat(file.Get(), &st) ||
      !internal::IsPrivateRegular(st)) {
    return Unsafe();
  }
  return {};
}

base::Result<std::string> detail::ReadCanonicalRegularWithHook(const std::string& path,
                                                               std::int64_t max_bytes,
                                                               const ReadHook& after_read) {
  if (!ValidateCanonicalPath(path) || !internal::ValidReadLimit(max_bytes)) return Unsafe();
  auto walk = WalkToParent(path);
  if (!walk) return Unsafe();
  UniqueFd file(internal::OpenAt(walk->Parent(), walk->name, internal::kRegularReadFlags));
  if (!file.Valid()) return Unsafe();
  struct stat before {};
  // A single link is required, so a hard link to some other file is refused before anything is
  // read.
  if (!internal::Fstat(file.Get(), &before) || !internal::IsSingleRegular(before)) return Unsafe();
  auto contents = internal::ReadBounded(file.Get(), max_bytes);
  if (!contents) return Unsafe();
  if (after_read) after_read();
  struct stat after {};
  // The descriptor is examined again after the read, so a link added in the meantime makes the
  // read fail.
  if (!internal::Fstat(file.Get(), &after) || !internal::IsSingleRegular(after) ||
      after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    return Unsafe();
  }
  struct stat named {};
  // The name must still refer to the file that was read, not a replacement or a symbolic link at
  // the final element, or the bytes are discarded.
  if (::lstat(path.c_str(), &named) != 0 || !internal::IsSingleRegular(named) ||
      named.st_dev != before.st_dev || named.st_ino != before.st_ino) {
    return Unsafe();
  }
  return std::move(*contents);
}

base::Result<std::string> ReadCanonicalRegular(const std::string& path, std::int64_t max_bytes) {
  return detail::ReadCanonicalRegularWithHook(path, max_bytes, nullptr);
}

base::Result<std::string> ReadCanonicalPrivateRegular(const std::string& path,
                                                      std::int64_t max_bytes) {
  // Owner and mode are validated on both sides of the read, so a change during the read refuses
  // the contents.
  if (!ValidatePrivateRegular(path)) return Unsafe();
  auto contents = ReadCanonicalRegular(path, max_bytes);
  if (!contents) return Unsafe();
  if (!ValidatePrivateRegular(path)) return Unsafe();
  return contents;
}

base::Status WriteCanonicalNewFile(const std::string& path, std::string_view contents, mode_t) {
  return WriteNew(path, contents, false);
}

base::Status WriteCanonicalNewPrivateFile(const std::string& path, std::string_view contents,
                                          mode_t) {
  return WriteNew(path, contents, true);
}

base::Status ReplaceCanonicalRegular(const std::string& path, std::string_view contents,
                                     mode_t mode) {
  // A fresh system random source names the temporary.
  base::SystemRandom random;
  return ReplaceCanonicalRegular(path, contents, mode, random);
}

base::Status ReplaceCanonicalRegular(const std::string& path, std::string_view contents,
                                     mode_t mode, base::RandomSource& random) {
  if (!ValidateCanonicalPath(path)) return Unsafe();
  // 0600 passes. 0644 fails the second test, and a value carrying file-type bits such as 0100600
  // fails the first.
  if ((mode & ~static_cast<mode_t>(07777)) != 0 || (mode & 0777) != 0600) return Unsafe();
  auto parent = OpenParentDirectory(path);
  if (!parent) return Unsafe();
  const int dir = parent->dir.Get();
  struct stat st {};
  // The target must already exist as a single-linked regular file, so this never creates.
  if (!internal::FstatAtNoFollow(dir, parent->name, &st) || !internal::IsSingleRegular(st)) {
    return Unsafe();
  }
  auto temporary = internal::WriteTemporary(dir, contents, random);
  if (!temporary) return Unsafe();
  // The target is checked again just before renameat. On any failure the temporary is unlinked, so
  // none is left behind.
  if (!internal::FstatAtNoFollow(dir, parent->name, &st) || !internal::IsSingleRegular(st) ||
      ::renameat(dir, temporary->c_str(), dir, parent->name.c_str()) != 0) {
    ::unlinkat(dir, temporary->c_str(), 0);
    return Unsafe();
  }
  // The directory sync makes the rename durable. A failure here is reported even though the new
  // contents are already in place.
  if (!internal::Sync(dir)) return Unsafe();
  return {};
}

base::Result<bool> PublishCanonicalNewPrivateFile(const std::string& path,
                                                  std::string_view contents,
                                                  base::RandomSource& random) {
  if (!ValidateCanonicalPath(path)) return Unsafe();
  auto parent = OpenParentDirectory(path);
  if (!parent) return Unsafe();
  const int dir = parent->dir.Get();
  struct stat st {};
  // The parent must be a private directory before anything is written in it.
  if (!internal::Fstat(dir, &st) || !internal::IsPrivateDirectory(st)) return Unsafe();
  auto temporary = internal::WriteTemporary(dir, contents, random);
  if (!temporary) return Unsafe();
  if (internal::RenameNoReplace(dir, *temporary, parent->name) != 0) {
    // errno is saved before unlinkat can overwrite it, so an existing name still yields false
    // rather than an error.
    const int saved = errno;
    ::unlinkat(dir, temporary->c_str(), 0);
    if (saved == EEXIST) return false;
    return Unsafe();
  }
  if (!internal::Sync(dir)) return Unsafe();
  return true;
}

base::Result<int> RemoveLeftoverTemporaries(const std::string& directory) {
  auto opened = OpenPrivateDirectory(directory, false);
  if (!opened || !opened->found) return Unsafe();
  // The cutoff is the largest time point, so no temporary is spared for its age; hence the
  // exclusion of writers that the header requires.
  auto removed = opened->handle->RemoveStaleTemporaries(std::chrono::system_clock::time_point::max());
  // The handle is closed even when removal failed. Either failure refuses, and a failed close
  // discards a successful count.
  if (!opened->handle->Close() || !removed) return Unsafe();
  return removed;
}

base::Status RemoveCanonicalPrivateRegular(const std::string& path) {
  // The file is validated through a full walk, then reached again through a fresh parent and
  // rechecked as a single link with mode exactly 0600 before unlinkat.
  if (!ValidatePrivateRegular(path)) return Unsafe();
  auto parent = OpenParentDirectory(path);
  if (!parent) return Unsafe();
  const int dir = parent->dir.Get();
  struct stat st {};
  if (!internal::FstatAtNoFollow(dir, parent->name, &st) || !internal::IsSingleRegular(st) ||
      (st.st_mode & 07777) != 0600) {
    return Unsafe();
  }
  if (::unlinkat(dir, parent->name.c_str(), 0) != 0) return Unsafe();
  if (!internal::Sync(dir)) return Unsafe();
  return {};
}

}  // namespace krv::safeio
