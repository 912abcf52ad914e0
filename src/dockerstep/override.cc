/*
 * Creates, writes and removes a private override file under the control directory, working through
 * directory descriptors instead of paths once the first checks pass. Create opens the control
 * directory once and makes a randomly named subdirectory in it. It hands the descriptor to an
 * Override, whose Write and Remove act relative to it. SweepOverrides clears directories left
 * behind by killed runs.
 */
#include "dockerstep/override.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "safeio/files.h"

namespace krv::dockerstep {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

base::Result<std::unique_ptr<Override>> Override::Create(const std::string& control_directory,
                                                         std::string_view prefix,
                                                         std::string_view contents,
                                                         const OverrideMessages& messages,
                                                         base::RandomSource& random) {
  struct stat st {};
  // An existing path that is not a directory is refused before anything is created, and that
  // includes a link, because lstat does not follow it.
  if (::lstat(control_directory.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return base::Fail(messages.ControlUnsafe);
  }
  // Created and checked without following a link anywhere on its path.
  if (!safeio::EnsureControlDirectory(control_directory)) return base::Fail(messages.ControlCreate);
  // The path is checked again after creation and then opened with O_NOFOLLOW and O_DIRECTORY, so
  // every later step works on this directory even if the path changes.
  if (::lstat(control_directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(messages.ControlUnsafe);
  }
  const int raw = ::open(control_directory.c_str(), kDirectoryFlags);
  if (raw < 0) return base::Fail(messages.ControlUnsafe);
  base::UniqueFd control(raw);
  auto suffix = base::RandomHex(random, 8);
  if (!suffix) return base::Fail(messages.DirectoryCreate);
  std::string name(prefix);
  name += *suffix;
  // mkdirat fails when the name already exists, so an existing directory is never reused.
  if (::mkdirat(control.Get(), name.c_str(), 0700) != 0) {
    return base::Fail(messages.DirectoryCreate);
  }
  std::string path = control_directory + "/" + name + "/" + kOverrideFileName;
  std::unique_ptr<Override> created(
      new Override(std::move(control), std::move(name), std::move(path), messages.Remove));
  if (!created->Write(contents)) {
    (void)created->Remove();
    return base::Fail(messages.Write);
  }
  return created;
}

Override::Override(base::UniqueFd control, std::string name, std::string path,
                   std::string remove_message)
    : control_(std::move(control)),
      name_(std::move(name)),
      path_(std::move(path)),
      remove_message_(std::move(remove_message)) {}

Override::~Override() { (void)Remove(); }

bool Override::Write(std::string_view contents) {
  const int raw_dir = ::openat(control_.Get(), name_.c_str(), kDirectoryFlags);
  if (raw_dir < 0) return false;
  base::UniqueFd dir(raw_dir);
  // fchmod: the mode must not depend on the umask.
  if (::fchmod(dir.Get(), 0700) != 0) return false;
  const int raw = ::openat(dir.Get(), kOverrideFileName,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return false;
  base::UniqueFd file(raw);
  if (::fchmod(file.Get(), 0600) != 0) return false;
  // Short writes continue from where they stopped and EINTR retries. A zero return ends in failure
  // rather than looping.
  while (!contents.empty()) {
    const ssize_t n = ::write(file.Get(), contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  // The file is synced and closed with its errors checked, then the directory is synced so that
  // its new entry persists.
  if (::fsync(file.Get()) != 0 || !file.Close()) return false;
  return ::fsync(dir.Get()) == 0;
}

base::Status Override::Remove() {
  if (removed_) return {};
  bool ok = true;
  const int raw = ::openat(control_.Get(), name_.c_str(), kDirectoryFlags);
  if (raw >= 0) {
    base::UniqueFd dir(raw);
    // ENOENT counts as success, so parts that are already gone do not make Remove fail.
    if (::unlinkat(dir.Get(), kOverrideFileName, 0) != 0 && errno != ENOENT) ok = false;
  } else if (errno != ENOENT) {
    ok = false;
  }
  if (ok && ::unlinkat(control_.Get(), name_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    ok = false;
  }
  // removed_ stays false on failure, so a later call or the destructor tries again.
  if (!ok) return base::Fail(remove_message_);
  ::fsync(control_.Get());
  removed_ = true;
  return {};
}

void SweepOverrides(const std::string& control_directory, std::string_view prefix) {
  const int raw = ::open(control_directory.c_str(), kDirectoryFlags);
  if (raw < 0) return;
  base::UniqueFd control(raw);
  // fdopendir takes ownership of the descriptor it gets and closedir closes it, so the listing
  // uses a duplicate and control stays open.
  const int listing_fd = ::dup(control.Get());
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> stale;
  // Names are gathered first and removed only after the listing is closed. The length test skips
  // an entry that is exactly the prefix.
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      stale.push_back(name);
    }
  }
  ::closedir(listing);
  for (const std::string& name : stale) {
    const int dir_raw = ::openat(control.Get(), name.c_str(), kDirectoryFlags);
    if (dir_raw < 0) continue;  // a link or not a directory: not ours
    {
      base::UniqueFd dir(dir_raw);
      struct stat st {};
      // Only a regular override file is unlinked. A link of that name stays, and then the
      // directory removal fails.
      if (::fstatat(dir.Get(), kOverrideFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        ::unlinkat(dir.Get(), kOverrideFileName, 0);
      }
    }
    // Refused when anything else is inside: such a directory is left alone.
    ::unlinkat(control.Get(), name.c_str(), AT_REMOVEDIR);
  }
  ::fsync(control.Get());
}

std::string QuotedImage(const std::string& image) {
  // An indent of -1 gives one line, and ensure_ascii false keeps UTF-8 as it is. replace turns
  // invalid UTF-8 into U+FFFD instead of throwing.
  return nlohmann::json(image).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace krv::dockerstep
