/*
 * Thin wrappers over POSIX calls that retry on EINTR, predicates on stat results, a bounded
 * reader, a full writer, and the creation of randomly named temporaries. WriteTemporary yields a
 * name in dir that RenameNoReplace can then move onto the target in the same dir without replacing
 * anything.
 */
#include "safeio/unix_util.h"

#include <unistd.h>

#include <cerrno>

#include "safeio/files.h"

namespace krv::safeio::internal {

std::unexpected<base::Error> Unsafe() { return base::Fail(ErrUnsafeFile()); }

int OpenAt(int dir, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool Fstat(int fd, struct stat* st) { return ::fstat(fd, st) == 0; }

bool FstatAtNoFollow(int dir, const std::string& name, struct stat* st) {
  return ::fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool IsPrivateDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

bool IsPrivateRegularAnyLinks(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600;
}

bool ValidReadLimit(std::int64_t max) {
  // Negative limits and INT64_MAX are refused, keeping max + 1 within the signed 64-bit range.
  return max >= 0 && max < INT64_MAX;
}

base::Result<std::string> ReadBounded(int fd, std::int64_t max) {
  if (!ValidReadLimit(max)) return Unsafe();
  // Grow the buffer as data arrives rather than trusting a large limit up front.
  const std::uint64_t want = static_cast<std::uint64_t>(max) + 1;
  std::string out;
  char chunk[65536];
  while (out.size() < want) {
    std::uint64_t room = want - out.size();
    // Each read asks for at most one chunk.
    std::size_t ask = room < sizeof chunk ? static_cast<std::size_t>(room) : sizeof chunk;
    ssize_t n = ::read(fd, chunk, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unsafe();
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  if (out.size() > static_cast<std::uint64_t>(max)) return Unsafe();
  return out;
}

bool WriteAll(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero-length write is treated as failure so the loop cannot spin without progress.
    if (n == 0) return false;
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Sync(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

base::Result<std::string> TemporaryName(base::RandomSource& random) {
  auto hex = base::RandomHex(random, 16);
  // 16 random bytes in hex are expected to give 32 characters; anything else is refused.
  if (!hex || hex->size() != 32) return Unsafe();
  return ".krv-auth-" + *hex + ".tmp";
}

bool IsTemporaryName(std::string_view name) {
  constexpr std::string_view kPrefix = ".krv-auth-";
  constexpr std::string_view kSuffix = ".tmp";
  // The length must be 10 + 32 + 4 = 46, and the middle must be lowercase hex.
  if (name.size() != kPrefix.size() + 32 + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  for (char c : name.substr(kPrefix.size(), 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<std::string> WriteTemporary(int dir, std::string_view contents,
                                         base::RandomSource& random) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto name = TemporaryName(random);
    if (!name) return Unsafe();
    UniqueFd file(OpenAt(dir, *name, kNewFileFlags, 0600));
    if (!file.Valid()) {
      if (errno == EEXIST) continue;
      return Unsafe();
    }
    bool ok = ::fchmod(file.Get(), 0600) == 0 && WriteAll(file.Get(), contents) &&
              Sync(file.Get());
    ok = file.Close() && ok;
    // The partial temporary is removed before failure is reported. A name collision above instead
    // retries with a fresh name, up to 16 times.
    if (!ok) {
      ::unlinkat(dir, name->c_str(), 0);
      return Unsafe();
    }
    return *name;
  }
  return Unsafe();
}

int RenameNoReplace(int dir, const std::string& temporary, const std::string& name,
                    bool force_fallback) {
  if (!force_fallback) {
    const int rc = static_cast<int>(
        ::renameat2(dir, temporary.c_str(), dir, name.c_str(), RENAME_NOREPLACE));
    // Only EINVAL or ENOSYS, where the flag or the call is unsupported, fall through to the
    // check-then-rename path. Any other errno is returned as is.
    if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) return rc;
  }
  struct stat st {};
  if (FstatAtNoFollow(dir, name, &st)) {
    errno = EEXIST;
    return -1;
  }
  // A lookup failure other than absence returns -1 with errno left from fstatat.
  if (errno != ENOENT) return -1;
  return ::renameat(dir, temporary.c_str(), dir, name.c_str());
}

bool ValidLeafName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

std::int64_t ModifiedUnixMs(const struct stat& st) {
  // Example: 2 s and 500000000 ns give 2500 ms; leftover nanoseconds are truncated.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::int64_t>(st.st_mtim.tv_nsec) / 1000000;
}

}  // namespace krv::safeio::internal
