/*
 * Provides the filesystem primitives of the projection store, all working relative to directory
 * descriptors. The root is opened one path element at a time without following links. Reads, scans
 * and directory opens compare stat results taken before and after, so an object swapped under a
 * name is refused. Files and directories are created exclusively, chowned to the spec's owner and
 * fsynced, and CURRENT is replaced by renaming a temporary over it. Generations are read back and
 * verified against their manifest, and only directories and temporaries shaped like the store's
 * own are removed. Each durable step is reported through the StepHook, and each failure is
 * ErrIntegrity().
 */
#include "authprojection/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "safeio/unix_util.h"

namespace krv::authprojection::store {
namespace {

using safeio::internal::Sync;
using safeio::internal::WriteAll;

// Each open uses O_NOFOLLOW, so a symlink at the final name fails to open. O_NONBLOCK on reads
// keeps an object swapped to a FIFO from blocking the open.
constexpr int kDirFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// O_EXCL makes creation fail when the name already exists, so an existing file is never reused or
// truncated.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t kReadChunk = 32768;
constexpr std::size_t kDirentBuffer = 4096;
constexpr std::string_view kTempPrefix = ".current-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kStagePrefix = ".stage-";

std::unexpected<base::Error> Integrity() { return base::Fail(ErrIntegrity()); }

// The hook is optional; without one, steps are not reported.
void Step(const StepHook& hook, std::string_view step) {
  if (hook) hook(step);
}

// Retries only on EINTR. Any other failure returns -1 with errno set.
int OpenAt(int dir, std::string_view name, int flags, mode_t mode = 0) {
  const std::string n(name);
  int fd;
  do {
    fd = ::openat(dir, n.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// AT_SYMLINK_NOFOLLOW describes a link as a link, which every regular-file and directory check
// rejects.
bool StatAt(int dir, std::string_view name, struct stat* st) {
  const std::string n(name);
  return ::fstatat(dir, n.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool Fstat(int fd, struct stat* st) { return ::fstat(fd, st) == 0; }

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Also accepts the effective user, because an object created before its fchown step (for example
// by a killed process) is still owned by its creator.
bool OwnedByStoreOrUs(const struct stat& st, const Spec& spec) {
  return st.st_uid == spec.UID || st.st_uid == ::geteuid();
}

// Leftover checks ignore the mode and group, since a kill can come before fchmod or fchown.
bool IsLeftoverDirectory(const struct stat& st, const Spec& spec) {
  return S_ISDIR(st.st_mode) && OwnedByStoreOrUs(st, spec);
}

bool IsLeftoverFile(const struct stat& st, const Spec& spec) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && OwnedByStoreOrUs(st, spec);
}

using StatCheck = std::function<bool(const struct stat&)>;

// Opens dir/name as a directory accepted by check, the same object the name
// showed before the open.
base::Result<UniqueFd> OpenCheckedDirectory(int dir, std::string_view name, const StatCheck& check) {
  // The name is checked by stat, then opened with O_NOFOLLOW and O_DIRECTORY. SameStat on the
  // opened descriptor proves the open reached the object that was checked.
  struct stat before {};
  if (!StatAt(dir, name, &before) || !check(before)) return Integrity();
  UniqueFd fd(OpenAt(dir, name, kDirFlags));
  struct stat after {};
  if (!fd.Valid() || !Fstat(fd.Get(), &after) || !SameStat(before, after) || !check(after)) {
    return Integrity();
  }
  return fd;
}

// Reopens "." through dir to get a separate open file description with its own offset, so reading
// entries leaves dir's position alone. The reopened descriptor must match dir in SameStat.
base::Result<std::vector<std::string>> ScanNames(int dir, const StatCheck& check) {
  struct stat st {};
  if (!Fstat(dir, &st) || !check(st)) return Integrity();
  UniqueFd self(OpenAt(dir, ".", kDirFlags));
  struct stat again {};
  if (!self.Valid() || !Fstat(self.Get(), &again) || !SameStat(st, again) || !check(again)) {
    return Integrity();
  }
  std::vector<std::string> names;
  std::set<std::string> seen;
  alignas(struct dirent64) char buffer[kDirentBuffer];
  for (;;) {
    // getdents64 returns the number of buffer bytes filled, and 0 at the end of the directory.
    long n = ::syscall(SYS_getdents64, self.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Integrity();
    if (n == 0) break;
    for (long offset = 0; offset < n;) {
      auto* entry = reinterpret_cast<struct dirent64*>(buffer + offset);
      // A zero record length would never advance the offset, so it is treated as corruption.
      if (entry->d_reclen == 0) return Integrity();
      offset += entry->d_reclen;
      std::string name(entry->d_name);
      if (name == "." || name == "..") continue;
      // Empty or repeated names fail. The count excludes "." and "..", and exactly
      // kMaxDirectoryNames names are allowed.
      if (name.empty() || !seen.insert(name).second) return Integrity();
      names.push_back(std::move(name));
      if (names.size() > kMaxDirectoryNames) return Integrity();
    }
  }
  return names;
}

// Returns false as soon as the bytes read exceed limit, so exactly limit bytes pass. With limit
// 99, a 100-byte file fails on the first 100-byte chunk.
bool ReadAllBounded(int fd, std::int64_t limit, std::string& out) {
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(chunk, static_cast<std::size_t>(n));
    if (out.size() > static_cast<std::size_t>(limit)) return false;
  }
}

// Removes dir/name when it is still the file described by st.
void UnlinkIfSame(int dir, std::string_view name, const struct stat& st) {
  // Compares only device and inode, so a different file now under the name is kept. Failures of
  // stat or unlink are ignored.
  struct stat now {};
  if (StatAt(dir, name, &now) && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
    const std::string n(name);
    ::unlinkat(dir, n.c_str(), 0);
  }
}

bool IsDocumentName(std::string_view name) {
  return name == kAuthFile || name == kUsersFile || name == kManifestFile;
}

}  // namespace

// Strict directory check: owned by the spec's UID and GID, with mode exactly 0700.
bool IsProjectionDirectory(const struct stat& st, const Spec& spec) {
  return S_ISDIR(st.st_mode) && st.st_uid == spec.UID && st.st_gid == spec.GID &&
         (st.st_mode & 07777) == 0700;
}

// Strict file check: regular, one link, owned by the spec's UID and GID, with mode exactly 0600.
bool IsProjectionFile(const struct stat& st, const Spec& spec) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == spec.UID &&
         st.st_gid == spec.GID && (st.st_mode & 07777) == 0600;
}

// Compares identity, mode, links, owner, size, mtime and ctime. A chmod, chown or write between
// two stats changes at least ctime. atime is left out because reading updates it.
bool SameStat(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_nlink == b.st_nlink && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
         a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim) &&
         SameTime(a.st_ctim, b.st_ctim);
}

bool IsSelectorTemporary(std::string_view name, std::string* transaction) {
  // The name must be exactly the prefix, 32 characters accepted by ValidTransaction, and the
  // suffix. The ID is copied out only on success.
  if (name.size() != kTempPrefix.size() + 32 + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  std::string_view id = name.substr(kTempPrefix.size(), 32);
  if (!ValidTransaction(id)) return false;
  if (transaction != nullptr) *transaction = std::string(id);
  return true;
}

std::string SelectorTemporary(std::string_view transaction) {
  return std::string(kTempPrefix) + std::string(transaction) + std::string(kTempSuffix);
}

std::string StageName(std::string_view transaction, std::string_view generation) {
  return std::string(kStagePrefix) + std::string(transaction) + "-" + std::string(generation);
}

bool IsStageOf(std::string_view name, std::string_view transaction) {
  // Accepts only the prefix, the given transaction, '-', and a name accepted by ValidGeneration: 7
  // + 32 + 1 + 64 = 104 characters in all.
  if (name.size() != kStagePrefix.size() + 32 + 1 + 64 || !name.starts_with(kStagePrefix)) {
    return false;
  }
  std::string_view rest = name.substr(kStagePrefix.size());
  return rest.substr(0, 32) == transaction && ValidTransaction(transaction) && rest[32] == '-' &&
         ValidGeneration(rest.substr(33));
}

base::Result<UniqueFd> OpenRoot(const Spec& spec) {
  const std::string& path = spec.RuntimeRoot;
  // Only absolute paths are accepted.
  if (path.empty() || path[0] != '/') return Integrity();
  // Canonical: no empty, "." or ".." element and no trailing separator.
  std::vector<std::string_view> elements;
  std::string_view rest(path);
  rest.remove_prefix(1);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return Integrity();
    elements.push_back(element);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    // A trailing separator leaves rest empty after the slash, so "/a/b/" is refused. "/a//b" fails
    // on its empty element.
    if (rest.empty()) return Integrity();
  }
  // Walk one element at a time so that no link is followed anywhere on the path.
  UniqueFd dir(OpenAt(AT_FDCWD, "/", kDirFlags));
  if (!dir.Valid()) return Integrity();
  for (std::string_view element : elements) {
    UniqueFd next(OpenAt(dir.Get(), element, kDirFlags));
    if (!next.Valid()) return Integrity();
    dir = std::move(next);
  }
  struct stat st {};
  // Only the final directory is checked for the spec's owner and mode.
  if (!Fstat(dir.Get(), &st) || !IsProjectionDirectory(st, spec)) return Integrity();
  return dir;
}

base::Result<UniqueFd> OpenDirectoryAt(int dir, std::string_view name, const Spec& spec) {
  return OpenCheckedDirectory(dir, name,
                              [&](const struct stat& st) { return IsProjectionDirectory(st, spec); });
}

base::Result<std::vector<std::string>> ScanDirectoryNames(int dir, const Spec& spec) {
  return ScanNames(dir, [&](const struct stat& st) { return IsProjectionDirectory(st, spec); });
}

base::Result<std::string> ReadRegularAt(int dir, std::string_view name, const Spec& spec,
                                        std::int64_t limit) {
  struct stat first {};
  // A negative limit cannot be compared with a byte count, so it is refused before any access.
  if (limit < 0 || !StatAt(dir, name, &first) || !IsProjectionFile(first, spec)) {
    return Integrity();
  }
  UniqueFd fd(OpenAt(dir, name, kReadFlags));
  struct stat opened {};
  if (!fd.Valid() || !Fstat(fd.Get(), &opened) || !SameStat(first, opened)) return Integrity();
  std::string contents;
  if (!ReadAllBounded(fd.Get(), limit, contents)) return Integrity();
  struct stat named {};
  struct stat held {};
  // After reading, both the name and the descriptor must still match the first stat, so a rename
  // over the name or a change during the read fails.
  if (!StatAt(dir, name, &named) || !Fstat(fd.Get(), &held) || !SameStat(first, named) ||
      !SameStat(first, held) || !IsProjectionFile(held, spec)) {
    return Integrity();
  }
  return contents;
}

base::Status WriteRegularAt(int dir, std::string_view name, const Spec& spec,
                            std::string_view contents, const StepHook& hook) {
  // Exclusive creation. fchmod then sets 0600 exactly, whatever the umask removed. Ownership and
  // mode are checked before any byte is written.
  UniqueFd fd(OpenAt(dir, name, kCreateFlags, 0600));
  if (!fd.Valid()) return Integrity();
  struct stat st {};
  bool ok = ::fchown(fd.Get(), spec.UID, spec.GID) == 0 && ::fchmod(fd.Get(), 0600) == 0 &&
            Fstat(fd.Get(), &st) && IsProjectionFile(st, spec) && WriteAll(fd.Get(), contents) &&
            Sync(fd.Get());
  // The "sync file" step is reported only once the contents are on disk.
  if (ok) Step(hook, "sync file");
  struct stat after {};
  // The final size must equal the contents, so a short write fails.
  ok = ok && Fstat(fd.Get(), &after) && IsProjectionFile(after, spec) &&
       after.st_size == static_cast<off_t>(contents.size());
  if (!ok) {
    struct stat mine {};
    // Removes only the file this call created, found again by device and inode. When the exclusive
    // open failed, the earlier return leaves the existing file alone.
    if (Fstat(fd.Get(), &mine)) UnlinkIfSame(dir, name, mine);
    return Integrity();
  }
  // A close error fails the write as well.
  if (!fd.Close()) return Integrity();
  return {};
}

base::Result<UniqueFd> MakeDirectoryAt(int dir, std::string_view name, const Spec& spec,
                                       const StepHook& hook) {
  const std::string n(name);
  if (::mkdirat(dir, n.c_str(), 0700) != 0) return Integrity();
  // Reported before fchown, so a kill here leaves a directory owned by the running user, which the
  // leftover checks accept.
  Step(hook, "create directory");
  UniqueFd fd(OpenAt(dir, name, kDirFlags));
  struct stat st {};
  if (!fd.Valid() || ::fchown(fd.Get(), spec.UID, spec.GID) != 0 || ::fchmod(fd.Get(), 0700) != 0 ||
      !Fstat(fd.Get(), &st) || !IsProjectionDirectory(st, spec)) {
    return Integrity();
  }
  // The new directory is synced, then its parent, so both the directory and its entry survive a
  // crash.
  if (auto synced = SyncDirectory(fd.Get(), "sync new directory", hook); !synced) {
    return base::Fail(synced.error());
  }
  if (auto synced = SyncDirectory(dir, "sync parent of new directory", hook); !synced) {
    return base::Fail(synced.error());
  }
  return fd;
}

base::Status SyncDirectory(int dir, std::string_view step, const StepHook& hook) {
  if (!Sync(dir)) return Integrity();
  Step(hook, step);
  return {};
}

// Returns true only for ENOENT. An existing object of any type gives false, and other stat errors
// give an integrity failure.
base::Result<bool> MissingAt(int dir, std::string_view name) {
  struct stat st {};
  if (StatAt(dir, name, &st)) return false;
  if (errno == ENOENT) return true;
  return Integrity();
}

base::Result<Selector> ReadSelector(int root, const Spec& spec) {
  base::Result<std::string> bytes = ReadRegularAt(root, kCurrent, spec, kMaxMetadataBytes);
  if (!bytes) return base::Fail(bytes.error());
  return DecodeSelector(*bytes);
}

base::Status WriteSelector(int root, const Spec& spec, const Selector& selector,
                           const StepHook& hook) {
  base::Result<std::string> bytes = EncodeSelector(selector);
  if (!bytes) return base::Fail(bytes.error());
  // The temporary is named by the selector's transaction, so exclusive creation fails while a
  // temporary of that transaction still exists.
  const std::string temporary = SelectorTemporary(selector.Transaction);
  if (auto written = WriteRegularAt(root, temporary, spec, *bytes, hook); !written) return written;
  const std::string current(kCurrent);
  // The rename replaces CURRENT in one step, and the contents were already synced, so readers see
  // either the old selector or the new one. On failure the temporary is removed.
  if (::renameat(root, temporary.c_str(), root, current.c_str()) != 0) {
    ::unlinkat(root, temporary.c_str(), 0);
    return Integrity();
  }
  Step(hook, "rename selector");
  // Syncs the root so the rename itself is durable.
  return SyncDirectory(root, "sync root", hook);
}

base::Result<Snapshot> ReadGeneration(int root, const Spec& spec, std::string_view generation) {
  if (!ValidGeneration(generation)) return Integrity();
  base::Result<UniqueFd> generations = OpenDirectoryAt(root, kGenerations, spec);
  if (!generations) return base::Fail(generations.error());
  base::Result<UniqueFd> dir = OpenDirectoryAt(generations->Get(), generation, spec);
  if (!dir) return base::Fail(dir.error());
  base::Result<std::string> manifest_bytes =
      ReadRegularAt(dir->Get(), kManifestFile, spec, kMaxMetadataBytes);
  if (!manifest_bytes) return base::Fail(manifest_bytes.error());
  // The manifest is read first because its mode decides whether users.yaml must exist.
  base::Result<Manifest> manifest = DecodeManifest(*manifest_bytes);
  if (!manifest) return base::Fail(manifest.error());
  const bool local = manifest->Mode == kModeLocal;
  base::Result<std::vector<std::string>> names = ScanDirectoryNames(dir->Get(), spec);
  if (!names) return base::Fail(names.error());
  std::set<std::string> expected{std::string(kAuthFile), std::string(kManifestFile)};
  if (local) expected.insert(std::string(kUsersFile));
  // The names must be exactly the expected set, so an extra or missing file fails.
  if (std::set<std::string>(names->begin(), names->end()) != expected) return Integrity();
  base::Result<std::string> auth = ReadRegularAt(dir->Get(), kAuthFile, spec, kMaxDocumentBytes);
  if (!auth) return base::Fail(auth.error());
  std::string users;
  if (local) {
    base::Result<std::string> read = ReadRegularAt(dir->Get(), kUsersFile, spec, kMaxDocumentBytes);
    if (!read) return base::Fail(read.error());
    users = std::move(*read);
  }
  base::Result<Snapshot> snapshot = NewSnapshot(manifest->Mode, *auth, users);
  // Rebuilding the snapshot from the documents must give back the directory's own name and the
  // stored manifest, so a renamed or edited generation fails.
  if (!snapshot || snapshot->Generation != generation || NewManifest(*snapshot) != *manifest) {
    return Integrity();
  }
  return snapshot;
}

base::Status RemoveConfinedDirectory(int dir, std::string_view name, const Spec& spec,
                                     Ownership ownership, const StepHook& hook) {
  // kProjection requires the strict owner and mode checks. Any other ownership accepts leftovers
  // of a killed transaction.
  const bool strict = ownership == Ownership::kProjection;
  StatCheck dir_check = [&](const struct stat& st) {
    return strict ? IsProjectionDirectory(st, spec) : IsLeftoverDirectory(st, spec);
  };
  base::Result<UniqueFd> sub = OpenCheckedDirectory(dir, name, dir_check);
  if (!sub) return base::Fail(sub.error());
  base::Result<std::vector<std::string>> names = ScanNames(sub->Get(), dir_check);
  // Refuses more than three entries or any name other than a document name, so only a directory
  // shaped like a generation or a stage can be removed.
  if (!names || names->size() > 3) return Integrity();
  for (const std::string& file : *names) {
    if (!IsDocumentName(file)) return Integrity();
  }
  for (const std::string& file : *names) {
    struct stat before {};
    if (!StatAt(sub->Get(), file, &before)) return Integrity();
    if (!(strict ? IsProjectionFile(before, spec) : IsLeftoverFile(before, spec))) {
      return Integrity();
    }
    UniqueFd fd(OpenAt(sub->Get(), file, kReadFlags));
    struct stat held {};
    // Each file is checked by name and then by descriptor before its unlink. A non-regular entry
    // with a document name fails these checks.
    if (!fd.Valid() || !Fstat(fd.Get(), &held) || !SameStat(before, held)) return Integrity();
    if (::unlinkat(sub->Get(), file.c_str(), 0) != 0) return Integrity();
  }
  // The emptied directory is synced before its removal, and the parent after, so the deletions are
  // durable in order.
  if (auto synced = SyncDirectory(sub->Get(), "sync emptied directory", hook); !synced) {
    return synced;
  }
  const std::string n(name);
  if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0) return Integrity();
  Step(hook, "remove directory");
  return SyncDirectory(dir, "sync parent of removed directory", hook);
}

base::Status RemoveSelectorTemporary(int root, std::string_view name, const Spec& spec,
                                     const StepHook& hook) {
  std::string transaction;
  if (!IsSelectorTemporary(name, &transaction)) return Integrity();
  struct stat before {};
  // The size limit is checked before reading, and the bounded read enforces it again.
  if (!StatAt(root, name, &before) || !IsLeftoverFile(before, spec) ||
      before.st_size > kMaxMetadataBytes) {
    return Integrity();
  }
  UniqueFd fd(OpenAt(root, name, kReadFlags));
  struct stat held {};
  if (!fd.Valid() || !Fstat(fd.Get(), &held) || !SameStat(before, held)) return Integrity();
  std::string bytes;
  if (!ReadAllBounded(fd.Get(), kMaxMetadataBytes, bytes)) return Integrity();
  // A crash can leave it empty or half-written; one that decodes must be its own.
  if (base::Result<Selector> decoded = DecodeSelector(bytes);
      decoded && decoded->Transaction != transaction) {
    return Integrity();
  }
  const std::string n(name);
  if (::unlinkat(root, n.c_str(), 0) != 0) return Integrity();
  Step(hook, "remove selector temporary");
  return {};
}

}  // namespace krv::authprojection::store
