/*
 * Creates missing directories and publishes new files by walking from "/" with directory
 * descriptors, opening each element without following links. Publication writes and syncs a
 * randomly named temporary in the parent, hard-links it under the final name, then unlinks it, so
 * an existing name yields false instead of being replaced. Each failure records the PublishStep it
 * reached.
 */
#include "safeio/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "safeio/fd.h"
#include "safeio/files.h"
#include "safeio/unix_util.h"

namespace krv::safeio {
namespace {

using internal::Unsafe;

// Carries the step as payload beside the error's identity, so callers can test both
// Is(ErrUnsafeFile()) and As<PublishStep>().
std::unexpected<base::Error> StepFailure(PublishStep step) {
  return base::Fail(base::Error::WithPayload(ErrUnsafeFile().Message(), step, {ErrUnsafeFile()}));
}

// prefix + the decimal form of 8 random bytes.
base::Result<std::string> DigitName(std::string_view prefix, base::RandomSource& random) {
  // Bytes are folded big-endian: six zero bytes followed by 0x01 0x00 give 256, and so the name
  // prefix + "256". A short or failed read is refused.
  auto bytes = random.Bytes(8);
  if (!bytes || bytes->size() != 8) return Unsafe();
  std::uint64_t value = 0;
  for (char c : *bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return std::string(prefix) + std::to_string(value);
}

std::vector<std::string> Elements(const std::string& path) {
  std::vector<std::string> out;
  // Index 1 skips the leading slash, so "/a/b" yields "a" and "b". "/" alone would yield one empty
  // element, hence the early return for "/" in CreateMissingDirectories.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

int LinkAt(int dir, const std::string& from, const std::string& to) {
  int rc;
  do {
    rc = ::linkat(dir, from.c_str(), dir, to.c_str(), 0);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

base::Status CreateMissingDirectories(const std::string& path) {
  if (!ValidateCanonicalPath(path) || path.find('\0') != std::string::npos) return Unsafe();
  UniqueFd current;
  {
    int fd;
    do {
      fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    current = UniqueFd(fd);
  }
  if (!current.Valid()) return Unsafe();
  if (path == "/") return {};
  for (const std::string& element : Elements(path)) {
    UniqueFd next(internal::OpenAt(current.Get(), element, internal::kDirectoryFlags));
    if (!next.Valid()) {
      // Only ENOENT leads to creation. A link or a non-directory fails the O_NOFOLLOW |
      // O_DIRECTORY open with another errno and is refused.
      if (errno != ENOENT) return Unsafe();
      // EEXIST is tolerated when the element appears after the failed open; the reopen below still
      // refuses it if it is a link.
      if (::mkdirat(current.Get(), element.c_str(), 0700) != 0 && errno != EEXIST) return Unsafe();
      next = UniqueFd(internal::OpenAt(current.Get(), element, internal::kDirectoryFlags));
      if (!next.Valid()) return Unsafe();
      struct stat st {};
      // A directory this call made gets exactly 0700, whatever the umask took away.
      if (internal::Fstat(next.Get(), &st) && st.st_uid == ::geteuid() &&
          (st.st_mode & 07777) != 0700 && ::fchmod(next.Get(), 0700) != 0) {
        return Unsafe();
      }
      if (!internal::Sync(current.Get())) return Unsafe();
    }
    current = std::move(next);
  }
  return {};
}

base::Result<bool> PublishCanonicalNewFile(const std::string& path, std::string_view contents,
                                           std::string_view temporary_prefix,
                                           base::RandomSource& random) {
  return detail::PublishCanonicalNewFileWithHook(path, contents, temporary_prefix, random, nullptr);
}

base::Result<bool> detail::PublishCanonicalNewFileWithHook(const std::string& path,
                                                           std::string_view contents,
                                                           std::string_view temporary_prefix,
                                                           base::RandomSource& random,
                                                           const BeforeLinkHook& before_link) {
  if (temporary_prefix.empty() || !internal::ValidLeafName(temporary_prefix)) {
    return StepFailure(PublishStep::kCreate);
  }
  auto walk = internal::WalkToParent(path);
  if (!walk) return StepFailure(PublishStep::kCreate);
  const int dir = walk->Parent();

  std::string temporary;
  UniqueFd file;
  // Only EEXIST moves on to a new name. Any other open failure ends at kCreate, and sixteen
  // collisions fall through to the check below.
  for (int attempt = 0; attempt < 16 && !file.Valid(); ++attempt) {
    auto name = DigitName(temporary_prefix, random);
    if (!name) return StepFailure(PublishStep::kCreate);
    file = UniqueFd(internal::OpenAt(dir, *name, internal::kNewFileFlags, 0600));
    if (!file.Valid() && errno != EEXIST) return StepFailure(PublishStep::kCreate);
    temporary = *name;
  }
  if (!file.Valid()) return StepFailure(PublishStep::kCreate);

  bool written = ::fchmod(file.Get(), 0600) == 0 && internal::WriteAll(file.Get(), contents) &&
                 internal::Sync(file.Get());
  // Close runs even after a failed write, and a failed close also counts as a write failure.
  written = file.Close() && written;
  if (!written) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return StepFailure(PublishStep::kWrite);
  }
  if (before_link) before_link(temporary);
  const int linked = LinkAt(dir, temporary, walk->name);
  // Saved at once, since the unlinkat below may overwrite errno.
  const int link_errno = errno;
  ::unlinkat(dir, temporary.c_str(), 0);
  if (linked != 0) {
    (void)internal::Sync(dir);
    // linkat never replaces: an existing name, even a dangling symlink, gives EEXIST, which is
    // reported as false.
    if (link_errno == EEXIST) return false;
    return StepFailure(PublishStep::kLink);
  }
  if (!internal::Sync(dir)) return StepFailure(PublishStep::kLink);
  return true;
}

}  // namespace krv::safeio
