/*
 * Keeps one open descriptor of a private directory and does every file operation relative to it,
 * so the directory's path is resolved only once, when OpenPrivateDirectory walks to the parent and
 * OpenDirectoryAt opens or makes the leaf. Most handle methods call Validate before and after
 * their work, so a directory that stops being private fails the call. New files are created
 * exclusively or written to a temporary and then renamed into place. Reads compare stats taken
 * before and after the read. A file counts as claimed while a second hard link, the claim name,
 * points at it. Optional hooks in the options run between a read and its later checks, and just
 * before a rename.
 */
#include "safeio/private_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <queue>
#include <set>

#include "safeio/files.h"
#include "safeio/unix_util.h"

namespace krv::safeio {

using internal::Unsafe;

// Writes an entry as an object with the keys "name" and "modifiedUnixMs"; from_json below reads
// the same two keys.
void to_json(nlohmann::json& j, const PrivateDirectoryEntry& entry) {
  j = nlohmann::json{{"name", entry.Name}, {"modifiedUnixMs", entry.ModifiedUnixMs}};
}

// at() throws when a key is absent, so a partial object does not give a half-filled entry.
void from_json(const nlohmann::json& j, PrivateDirectoryEntry& entry) {
  j.at("name").get_to(entry.Name);
  j.at("modifiedUnixMs").get_to(entry.ModifiedUnixMs);
}

namespace {

// ListPage refuses any limit outside 1 to 4096.
constexpr int kMaxListLimit = 4096;
// Bounds how many entries one scan looks at. ListPage fails once seen holds this many names.
// RemoveStaleTemporaries allows two more because it also counts "." and "..".
constexpr std::size_t kMaxListEntries = 16384;
// ClaimRegular waits 1 ms per attempt, so it spends about 100 ms at most before calling a state
// foreign.
constexpr int kClaimSettleAttempts = 100;

// Timestamps are equal only when both seconds and nanoseconds match.
bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same, unchanged file.
bool SameRegular(const struct stat& a, const struct stat& b) {
  // Device and inode alone would accept the same file after its content changed. Size, both times,
  // mode and link count also catch a write, a chmod or an added link between two stats.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         SameTime(a.st_mtim, b.st_mtim) && SameTime(a.st_ctim, b.st_ctim) &&
         a.st_mode == b.st_mode && a.st_nlink == b.st_nlink;
}

// The identity the claim protocol compares (the link count and change time
// differ between the two names' moments by design).
bool SameClaimFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         SameTime(a.st_mtim, b.st_mtim);
}

bool IsClaimedFile(const struct stat& st) {
  // A claimed file is a private regular file with exactly two links: its name and its claim name.
  return internal::IsPrivateRegularAnyLinks(st) && st.st_nlink == 2;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The next entry of dir; null at the end.
base::Result<struct dirent*> NextEntry(DIR* dir) {
  // readdir returns null both at the end and on error, so errno is cleared first; only a set errno
  // marks an error.
  errno = 0;
  struct dirent* entry = ::readdir(dir);
  if (entry == nullptr && errno != 0) return Unsafe();
  return entry;
}

// Handle over one directory descriptor. Every public method except Close starts with Validate, and
// those that change entries sync the directory before they report success.
class PrivateDirectory final : public PrivateDirectoryHandle {
 public:
  PrivateDirectory(UniqueFd fd, const PrivateDirectoryOptions& options)
      : fd_(std::move(fd)), options_(options) {
    // The options' random source is used when given and is not owned here; otherwise the handle's
    // own system source is used.
    random_ = options_.random != nullptr ? options_.random : &system_random_;
  }

  base::Result<bool> ClaimRegular(std::string_view name, std::string_view claim) override;
  base::Status Close() override;
  base::Result<bool> CreateRegular(std::string_view name, std::string_view contents) override;
  base::Result<CreatedFile> CreateRegularFile(std::string_view name) override;
  base::Result<PrivateDirectoryPage> ListPage(int limit, std::string_view after,
                                              const NameFilter& name_filter,
                                              const EntryFilter& entry_filter) override;
  base::Result<OpenResult> OpenChild(std::string_view name, bool create) override;
  base::Result<ReadResult> ReadClaim(std::string_view name, std::string_view claim,
                                     std::int64_t max_bytes) override;
  base::Result<ReadResult> ReadRegular(std::string_view name, std::int64_t max_bytes) override;
  base::Result<bool> RemoveClaim(std::string_view name, std::string_view claim) override;
  base::Result<bool> RemoveRegular(std::string_view name) override;
  base::Status ReplaceRegular(std::string_view name, std::string_view contents) override;
  base::Status Validate() override;
  base::Result<bool> CreateRegularComplete(std::string_view name, std::string_view contents) override;
  base::Result<int> RemoveStaleTemporaries(std::chrono::system_clock::time_point cutoff) override;
  base::Status Lock(const base::Context& ctx, bool exclusive) override;

 private:
  // kClaimed: name and claim are the same two-link file. kAbsentOrOrphaned: name is missing, and
  // claim is missing or a lone private file. kOther: any other state.
  enum class ClaimState { kClaimed, kAbsentOrOrphaned, kOther };

  // A private regular file with one link under name.
  bool IsHandleFile(const std::string& name, struct stat* st) const {
    return internal::FstatAtNoFollow(fd_.Get(), name, st) && internal::IsPrivateRegular(*st);
  }
  ClaimState Claim(const std::string& name, const std::string& claim, struct stat* named) const;
  base::Result<std::string> CreateNew(const std::string& name, int flags, UniqueFd* file);
  // Reads the entries through a duplicate of the descriptor, from the top;
  // null on failure.
  std::unique_ptr<DIR, DirCloser> Entries() const {
    // A duplicate descriptor lets closedir close only the copy and leave fd_ open.
    int dup_fd = ::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return nullptr;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dup_fd));
    if (!dir) {
      ::close(dup_fd);
      return nullptr;
    }
    // The duplicate shares the position of the handle's descriptor.
    ::rewinddir(dir.get());
    return dir;
  }
  void AfterRead(std::string_view name) const {
    // Runs the caller's hook, if any, after the contents are read and before the stats that check
    // them.
    if (options_.after_read) options_.after_read(name);
  }
  void BeforeRename(std::string_view name) const {
    // Runs the caller's hook, if any, after the last check and before the rename.
    if (options_.before_rename) options_.before_rename(name);
  }

  // The directory every *at call is made relative to.
  UniqueFd fd_;
  PrivateDirectoryOptions options_;
  base::SystemRandom system_random_;
  // Points either at options_.random or at system_random_.
  base::RandomSource* random_;
};

// Opens (and with create, makes) the private directory name under parent.
base::Result<OpenResult> OpenDirectoryAt(int parent, const std::string& name, bool create,
                                         const PrivateDirectoryOptions& options) {
  // Allows two attempts: a first open, and one more after mkdirat. ENOENT on the second attempt
  // fails.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(internal::OpenAt(parent, name, internal::kDirectoryFlags));
    if (fd.Valid()) {
      auto handle = std::make_unique<PrivateDirectory>(std::move(fd), options);
      // A directory that does not stat as private is closed and refused, so a handle is only ever
      // handed out for a private directory.
      if (!handle->Validate()) {
        (void)handle->Close();
        return Unsafe();
      }
      return OpenResult{std::move(handle), true};
    }
    // Any error other than ENOENT fails, as does ENOENT again after the directory was just made.
    if (errno != ENOENT || attempt == 1) return Unsafe();
    if (create) {
      // EEXIST means someone else made the directory in between; the next attempt opens it and
      // validates it like any other.
      if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return Unsafe();
      continue;
    }
    // Without create, a missing directory is reported as absent only if the effective user could
    // make it, which needs write and search rights on parent; otherwise the call fails.
    if (::faccessat(parent, ".", W_OK | X_OK, AT_EACCESS) == 0) return OpenResult{nullptr, false};
    return Unsafe();
  }
  return Unsafe();
}

// Stats the open descriptor rather than a path, so it judges the directory the handle holds even
// if its path now names something else.
base::Status PrivateDirectory::Validate() {
  if (!fd_.Valid()) return Unsafe();
  struct stat st {};
  if (!internal::Fstat(fd_.Get(), &st) || !internal::IsPrivateDirectory(st)) return Unsafe();
  return {};
}

base::Status PrivateDirectory::Close() {
  // Close on an already closed handle succeeds, so it may be called twice.
  if (!fd_.Valid()) return {};
  if (!fd_.Close()) return Unsafe();
  return {};
}

base::Result<OpenResult> PrivateDirectory::OpenChild(std::string_view name, bool create) {
  // ValidLeafName keeps name to a single entry of this directory.
  if (!Validate() || !internal::ValidLeafName(name)) return Unsafe();
  auto child = OpenDirectoryAt(fd_.Get(), std::string(name), create, options_);
  if (!child) return Unsafe();
  // The parent is checked again after the child is opened; on failure the child handle is closed,
  // not leaked.
  if (!Validate()) {
    if (child->handle) (void)child->handle->Close();
    return Unsafe();
  }
  return child;
}

// Creates name exclusively with flags. Returns "" with no file when an
// acceptable file already exists; on success *file holds the checked new file.
base::Result<std::string> PrivateDirectory::CreateNew(const std::string& name, int flags,
                                                      UniqueFd* file) {
  // The flags are the caller's and the mode is 0600. With O_EXCL, an existing name fails with
  // EEXIST.
  UniqueFd created(internal::OpenAt(fd_.Get(), name, flags, 0600));
  if (!created.Valid()) {
    if (errno != EEXIST) return Unsafe();
    struct stat st {};
    // An existing name is accepted only as a private one-link file. The empty string then tells
    // the caller that nothing was made.
    if (IsHandleFile(name, &st) && Validate()) return std::string();
    return Unsafe();
  }
  struct stat st {};
  // fchmod sets exactly 0600 whatever the umask is. A file that still does not stat private is
  // removed, since this call made it.
  if (::fchmod(created.Get(), 0600) != 0 || !internal::Fstat(created.Get(), &st) ||
      !internal::IsPrivateRegular(st)) {
    created.Reset();
    ::unlinkat(fd_.Get(), name.c_str(), 0);
    return Unsafe();
  }
  *file = std::move(created);
  // Returning the non-empty name marks that a new file was made.
  return name;
}

base::Result<bool> PrivateDirectory::CreateRegular(std::string_view name_view,
                                                   std::string_view contents) {
  // Empty contents are refused.
  if (!Validate() || !internal::ValidLeafName(name_view) || contents.empty()) return Unsafe();
  const std::string name(name_view);
  UniqueFd file;
  auto created = CreateNew(name, internal::kNewFileFlags, &file);
  if (!created) return Unsafe();
  // The name already exists as a private file, which is left unchanged.
  if (created->empty()) return false;
  // The contents are synced before close, and a close error also counts as a failure.
  bool ok = internal::WriteAll(file.Get(), contents) && internal::Sync(file.Get());
  ok = file.Close() && ok;
  // Syncing the directory makes the new entry itself durable.
  ok = ok && Validate() && internal::Sync(fd_.Get());
  if (!ok) {
    ::unlinkat(fd_.Get(), name.c_str(), 0);
    return Unsafe();
  }
  return true;
}

// Writes contents to a temporary and renames it to name without replacing, so name appears
// complete or not at all. An existing private name gives false.
base::Result<bool> PrivateDirectory::CreateRegularComplete(std::string_view name_view,
                                                           std::string_view contents) {
  if (!Validate() || !internal::ValidLeafName(name_view) || contents.empty()) return Unsafe();
  const std::string name(name_view);
  struct stat st {};
  auto existing = [&]() -> base::Result<bool> {
    if (IsHandleFile(name, &st) && Validate()) return false;
    return Unsafe();
  };
  // Name already exists: the result is false if it is a private one-link file, otherwise the call
  // fails. No temporary is written.
  if (internal::FstatAtNoFollow(fd_.Get(), name, &st)) return existing();
  if (errno != ENOENT) return Unsafe();
  // The temporary's name comes from random_.
  auto temporary = internal::WriteTemporary(fd_.Get(), contents, *random_);
  if (!temporary) return Unsafe();
  BeforeRename(name);
  const int rc = internal::RenameNoReplace(fd_.Get(), *temporary, name, options_.no_rename_noreplace);
  // errno is saved because the unlinkat below may overwrite it.
  const int saved = errno;
  if (rc != 0) {
    ::unlinkat(fd_.Get(), temporary->c_str(), 0);
    // Another writer took the name between the first stat and the rename; its file is judged as if
    // it had existed all along.
    if (saved == EEXIST) return existing();
    return Unsafe();
  }
  if (!internal::Sync(fd_.Get()) || !Validate()) return Unsafe();
  return true;
}

// Removes temporaries whose mtime is older than cutoff and returns how many were removed.
base::Result<int> PrivateDirectory::RemoveStaleTemporaries(
    std::chrono::system_clock::time_point cutoff) {
  if (!Validate()) return Unsafe();
  std::unique_ptr<DIR, DirCloser> dir = Entries();
  if (!dir) return Unsafe();
  // The cutoff in nanoseconds since the epoch, to compare with st_mtim.
  const auto cutoff_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             cutoff.time_since_epoch())
                             .count();
  std::size_t seen = 0;
  int removed = 0;
  while (true) {
    auto entry = NextEntry(dir.get());
    if (!entry) return Unsafe();
    if (*entry == nullptr) break;
    // The count includes "." and "..", hence the extra two.
    if (++seen > kMaxListEntries + 2) return Unsafe();
    const std::string name((*entry)->d_name);
    if (!internal::IsTemporaryName(name)) continue;
    struct stat st {};
    // A temporary name that is not a private one-link file is skipped, not removed and not an
    // error.
    if (!IsHandleFile(name, &st)) continue;
    // Example: an mtime of 10 s and 5 ns gives 10000000005.
    const auto modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                             st.st_mtim.tv_nsec;
    // A newer temporary may belong to a write still in progress, so it is kept.
    if (modified_ns >= cutoff_ns) continue;
    // A failed unlink is not counted and does not fail the call.
    if (::unlinkat(fd_.Get(), name.c_str(), 0) == 0) ++removed;
  }
  if (removed > 0 && !internal::Sync(fd_.Get())) return Unsafe();
  if (!Validate()) return Unsafe();
  return removed;
}

// Takes a flock on the directory descriptor by polling without blocking every 10 ms, and gives up
// when ctx.WaitFor returns true.
base::Status PrivateDirectory::Lock(const base::Context& ctx, bool exclusive) {
  if (!Validate()) return Unsafe();
  while (::flock(fd_.Get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    // An interrupted flock is retried at once.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Unsafe();
    if (ctx.WaitFor(std::chrono::milliseconds(10))) return Unsafe();
  }
  if (!Validate()) return Unsafe();
  return {};
}

// Makes name as a new empty private file and returns it open for reading and writing. Returns an
// empty CreatedFile when a private file already has that name.
base::Result<CreatedFile> PrivateDirectory::CreateRegularFile(std::string_view name_view) {
  if (!Validate() || !internal::ValidLeafName(name_view)) return Unsafe();
  const std::string name(name_view);
  UniqueFd file;
  // With O_EXCL, an existing name or link fails at open. CreateNew then accepts only an existing
  // private one-link file.
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  auto created = CreateNew(name, flags, &file);
  if (!created) return Unsafe();
  if (created->empty()) return CreatedFile{};
  if (!Validate() || !internal::Sync(fd_.Get())) {
    file.Reset();
    ::unlinkat(fd_.Get(), name.c_str(), 0);
    return Unsafe();
  }
  return CreatedFile{std::move(file), true};
}

// Reads name up to max_bytes. A missing name gives an empty ReadResult rather than an error.
base::Result<ReadResult> PrivateDirectory::ReadRegular(std::string_view name_view,
                                                       std::int64_t max_bytes) {
  if (!Validate() || !internal::ValidLeafName(name_view) || !internal::ValidReadLimit(max_bytes)) {
    return Unsafe();
  }
  const std::string name(name_view);
  struct stat first {};
  if (!internal::FstatAtNoFollow(fd_.Get(), name, &first)) {
    if (errno == ENOENT) return ReadResult{};
    return Unsafe();
  }
  if (!internal::IsPrivateRegular(first)) return Unsafe();
  // Opens the file only after the first stat found it private.
  UniqueFd file(internal::OpenAt(fd_.Get(), name, internal::kRegularReadFlags));
  if (!file.Valid()) return Unsafe();
  auto contents = internal::ReadBounded(file.Get(), max_bytes);
  if (!contents) return Unsafe();
  AfterRead(name);
  struct stat second {};
  if (!internal::Fstat(file.Get(), &second) || !file.Close()) return Unsafe();
  struct stat third {};
  if (!internal::FstatAtNoFollow(fd_.Get(), name, &third)) return Unsafe();
  // first against second: the descriptor read is the file that was stat'd, unchanged. second
  // against third: name still names that file after the read. Any rename, link or change in
  // between fails the read.
  if (!internal::IsPrivateRegular(second) || !internal::IsPrivateRegular(third) ||
      !SameRegular(first, second) || !SameRegular(second, third) || !Validate()) {
    return Unsafe();
  }
  return ReadResult{std::move(*contents), true};
}

// Replaces an existing private one-link file by writing a temporary and renaming it over name, so
// readers see the old or the new contents and never a mix.
base::Status PrivateDirectory::ReplaceRegular(std::string_view name_view,
                                              std::string_view contents) {
  if (!Validate() || !internal::ValidLeafName(name_view) || contents.empty()) return Unsafe();
  const std::string name(name_view);
  struct stat st {};
  if (!IsHandleFile(name, &st)) return Unsafe();
  auto temporary = internal::WriteTemporary(fd_.Get(), contents, *random_);
  if (!temporary) return Unsafe();
  // Checked again after the temporary is written, since name may have changed during the write.
  bool renamed = IsHandleFile(name, &st) && Validate();
  if (renamed) BeforeRename(name);
  renamed = renamed && ::renameat(fd_.Get(), temporary->c_str(), fd_.Get(), name.c_str()) == 0;
  if (!renamed) {
    ::unlinkat(fd_.Get(), temporary->c_str(), 0);
    return Unsafe();
  }
  if (!internal::Sync(fd_.Get()) || !Validate()) return Unsafe();
  return {};
}

// Returns false when name is missing, true once it has been removed.
base::Result<bool> PrivateDirectory::RemoveRegular(std::string_view name_view) {
  if (!Validate() || !internal::ValidLeafName(name_view)) return Unsafe();
  const std::string name(name_view);
  struct stat st {};
  if (!internal::FstatAtNoFollow(fd_.Get(), name, &st)) {
    if (errno == ENOENT) return false;
    return Unsafe();
  }
  // Only a private one-link regular file is removed; anything else is refused and left in place.
  if (!internal::IsPrivateRegular(st)) return Unsafe();
  if (::unlinkat(fd_.Get(), name.c_str(), 0) != 0 || !internal::Sync(fd_.Get()) || !Validate()) {
    return Unsafe();
  }
  return true;
}

// Returns up to limit names after the cursor after, in ascending order. More is set when further
// names follow. Any entry that is not acceptable fails the whole page.
base::Result<PrivateDirectoryPage> PrivateDirectory::ListPage(int limit, std::string_view after,
                                                              const NameFilter& name_filter,
                                                              const EntryFilter& entry_filter) {
  if (!Validate() || limit < 1 || limit > kMaxListLimit || !name_filter || !entry_filter) {
    return Unsafe();
  }
  // A non-empty cursor must itself pass name_filter.
  if (!after.empty() && !name_filter(after)) return Unsafe();
  struct stat before {};
  if (!internal::Fstat(fd_.Get(), &before) || !internal::IsPrivateDirectory(before)) {
    return Unsafe();
  }

  std::unique_ptr<DIR, DirCloser> dir = Entries();
  if (!dir) return Unsafe();

  // One extra name is kept to learn whether more follow. For example, with limit 2 the heap holds
  // 3 names.
  const std::size_t keep = static_cast<std::size_t>(limit) + 1;
  // Max-heap of the smallest candidate names seen so far.
  std::priority_queue<PrivateDirectoryEntry, std::vector<PrivateDirectoryEntry>,
                      decltype([](const PrivateDirectoryEntry& a, const PrivateDirectoryEntry& b) {
                        return a.Name < b.Name;
                      })>
      kept;
  // Catches a name that readdir returns twice, which fails the page.
  std::set<std::string, std::less<>> seen;
  while (true) {
    auto entry = NextEntry(dir.get());
    if (!entry) return Unsafe();
    if (*entry == nullptr) break;
    std::string_view name((*entry)->d_name);
    if (name == "." || name == "..") continue;
    if (seen.size() >= kMaxListEntries) return Unsafe();
    if (internal::IsTemporaryName(name)) {
      // A writer's temporary, of a live write or of a killed one: not a
      // file of the listing, yet a private file like the others.
      struct stat st {};
      // A temporary must still be a private file with any link count, or the page fails. It is
      // never listed.
      if (!internal::FstatAtNoFollow(fd_.Get(), std::string(name), &st) ||
          !internal::IsPrivateRegularAnyLinks(st) || !seen.emplace(name).second) {
        return Unsafe();
      }
      continue;
    }
    // A name that is not a valid leaf or fails the filter fails the page rather than being
    // skipped.
    if (!internal::ValidLeafName(name) || !name_filter(name)) return Unsafe();
    if (!seen.emplace(name).second) return Unsafe();
    struct stat st {};
    const std::string owned(name);
    if (!internal::FstatAtNoFollow(fd_.Get(), owned, &st) ||
        !internal::IsPrivateRegularAnyLinks(st) ||
        !entry_filter(name, static_cast<std::uint64_t>(st.st_nlink))) {
      return Unsafe();
    }
    // Names at or below the cursor belong to earlier pages.
    if (name <= after) continue;
    if (kept.size() < keep) {
      kept.push(PrivateDirectoryEntry{owned, internal::ModifiedUnixMs(st)});
    } else if (name < kept.top().Name) {
      kept.pop();
      kept.push(PrivateDirectoryEntry{owned, internal::ModifiedUnixMs(st)});
    }
  }
  // The stream is closed before the directory's final checks.
  dir.reset();

  struct stat done {};
  // Unchanged mtime and ctime on the directory mean no entry was added, removed or renamed during
  // the scan, so the page is consistent.
  if (!internal::Fstat(fd_.Get(), &done) || !internal::IsPrivateDirectory(done) ||
      done.st_dev != before.st_dev || done.st_ino != before.st_ino ||
      done.st_mode != before.st_mode || done.st_uid != before.st_uid ||
      !SameTime(done.st_mtim, before.st_mtim) || !SameTime(done.st_ctim, before.st_ctim) ||
      !Validate()) {
    return Unsafe();
  }

  PrivateDirectoryPage page;
  page.Entries.reserve(kept.size());
  // Pops come out largest first. Example: kept {a,b,c} with limit 2 pops c,b,a, reverses to a,b,c,
  // then resizes to a,b and sets More.
  while (!kept.empty()) {
    page.Entries.push_back(kept.top());
    kept.pop();
  }
  std::reverse(page.Entries.begin(), page.Entries.end());
  if (page.Entries.size() > static_cast<std::size_t>(limit)) {
    page.Entries.resize(static_cast<std::size_t>(limit));
    page.More = true;
  }
  return page;
}

// Sorts name and claim into one ClaimState. named receives name's stat only for kClaimed.
PrivateDirectory::ClaimState PrivateDirectory::Claim(const std::string& name,
                                                     const std::string& claim,
                                                     struct stat* named) const {
  struct stat n {};
  struct stat c {};
  if (!internal::FstatAtNoFollow(fd_.Get(), name, &n)) {
    if (errno != ENOENT) return ClaimState::kOther;
    if (!internal::FstatAtNoFollow(fd_.Get(), claim, &c)) {
      return errno == ENOENT ? ClaimState::kAbsentOrOrphaned : ClaimState::kOther;
    }
    // A lone private claim file is what RemoveClaim leaves if it stops after unlinking name, so it
    // counts as orphaned rather than foreign.
    return internal::IsPrivateRegular(c) ? ClaimState::kAbsentOrOrphaned : ClaimState::kOther;
  }
  // name exists but claim does not: not a claim this protocol made.
  if (!internal::FstatAtNoFollow(fd_.Get(), claim, &c)) return ClaimState::kOther;
  if (IsClaimedFile(n) && IsClaimedFile(c) && SameClaimFile(n, c)) {
    if (named != nullptr) *named = n;
    return ClaimState::kClaimed;
  }
  return ClaimState::kOther;
}

// Claims name by hard-linking claim to it. Returns true when this call made the claim, and false
// when name is absent or already claimed.
base::Result<bool> PrivateDirectory::ClaimRegular(std::string_view name_view,
                                                  std::string_view claim_view) {
  if (!Validate() || !internal::ValidLeafName(name_view) || !internal::ValidLeafName(claim_view)) {
    return Unsafe();
  }
  const std::string name(name_view);
  const std::string claim(claim_view);
  struct stat single {};
  // name is not a one-link private file, so it is absent, already claimed, or foreign.
  if (!IsHandleFile(name, &single)) {
    ClaimState state = Claim(name, claim, nullptr);
    // The kernel counts the new link before the new name becomes visible, so a
    // concurrent claimer can briefly see two links on the file and no claim
    // name. Look again for a moment before calling that state foreign.
    for (int wait = 0; state == ClaimState::kOther && wait < kClaimSettleAttempts; ++wait) {
      struct stat n {};
      struct stat c {};
      // Waiting continues only while name shows two links and claim is still missing.
      if (!internal::FstatAtNoFollow(fd_.Get(), name, &n) || !IsClaimedFile(n) ||
          internal::FstatAtNoFollow(fd_.Get(), claim, &c) || errno != ENOENT) {
        // Out of the window: the claim name has appeared meanwhile, or the
        // state is foreign for good. Judge it once more as it is now.
        state = Claim(name, claim, nullptr);
        break;
      }
      ::usleep(1000);
      state = Claim(name, claim, nullptr);
    }
    // Absent, orphaned and claimed states all give false; only a foreign state fails.
    if (state == ClaimState::kOther) return Unsafe();
    return false;
  }
  if (::linkat(fd_.Get(), name.c_str(), fd_.Get(), claim.c_str(), 0) != 0) {
    // EEXIST: the claim name is taken. It is somebody else's claim if it is a private file with
    // one or two links.
    if (errno != EEXIST) return Unsafe();
    struct stat c {};
    if (internal::FstatAtNoFollow(fd_.Get(), claim, &c) && internal::IsPrivateRegularAnyLinks(c) &&
        (c.st_nlink == 1 || c.st_nlink == 2)) {
      return false;  // somebody else holds a claim
    }
    return Unsafe();
  }
  // Confirms that both names now show the same two-link file, then makes the new link durable.
  if (Claim(name, claim, nullptr) == ClaimState::kClaimed && internal::Sync(fd_.Get()) &&
      Validate()) {
    return true;
  }
  // Take back the claim name this call made, so a failed claim does not leave
  // the file looking taken; only when it still is the file that was linked.
  struct stat c {};
  // The claim name is removed only if it is the inode that single described, so another claimer's
  // link is never removed.
  if (internal::FstatAtNoFollow(fd_.Get(), claim, &c) && c.st_dev == single.st_dev &&
      c.st_ino == single.st_ino) {
    ::unlinkat(fd_.Get(), claim.c_str(), 0);
  }
  return Unsafe();
}

// Reads a claimed file. An unclaimed or orphaned name gives an empty ReadResult.
base::Result<ReadResult> PrivateDirectory::ReadClaim(std::string_view name_view,
                                                     std::string_view claim_view,
                                                     std::int64_t max_bytes) {
  if (!Validate() || !internal::ValidLeafName(name_view) || !internal::ValidLeafName(claim_view) ||
      !internal::ValidReadLimit(max_bytes)) {
    return Unsafe();
  }
  const std::string name(name_view);
  const std::string claim(claim_view);
  struct stat named {};
  switch (Claim(name, claim, &named)) {
    case ClaimState::kAbsentOrOrphaned:
      return ReadResult{};
    case ClaimState::kOther:
      return Unsafe();
    case ClaimState::kClaimed:
      break;
  }
  UniqueFd file(internal::OpenAt(fd_.Get(), name, internal::kRegularReadFlags));
  if (!file.Valid()) return Unsafe();
  auto contents = internal::ReadBounded(file.Get(), max_bytes);
  if (!contents) return Unsafe();
  AfterRead(name);
  struct stat opened {};
  if (!internal::Fstat(file.Get(), &opened) || !file.Close()) return Unsafe();
  struct stat still {};
  // The opened file must be the claimed file stat'd before the read, and after the read the claim
  // must still hold that same file.
  if (!IsClaimedFile(opened) || !SameClaimFile(opened, named) ||
      Claim(name, claim, &still) != ClaimState::kClaimed || !SameClaimFile(opened, still) ||
      !Validate()) {
    return Unsafe();
  }
  return ReadResult{std::move(*contents), true};
}

// Removes a claimed file, name first and then claim. If the call stops between the two unlinks,
// Claim sees the leftover claim as orphaned.
base::Result<bool> PrivateDirectory::RemoveClaim(std::string_view name_view,
                                                 std::string_view claim_view) {
  if (!Validate() || !internal::ValidLeafName(name_view) || !internal::ValidLeafName(claim_view)) {
    return Unsafe();
  }
  const std::string name(name_view);
  const std::string claim(claim_view);
  switch (Claim(name, claim, nullptr)) {
    case ClaimState::kAbsentOrOrphaned:
      return false;
    case ClaimState::kOther:
      return Unsafe();
    case ClaimState::kClaimed:
      break;
  }
  if (::unlinkat(fd_.Get(), name.c_str(), 0) != 0) return Unsafe();
  struct stat c {};
  // With name gone, the claim should be a private file with a single link before it is removed.
  if (!IsHandleFile(claim, &c) || ::unlinkat(fd_.Get(), claim.c_str(), 0) != 0 ||
      !internal::Sync(fd_.Get()) || !Validate()) {
    return Unsafe();
  }
  return true;
}

}  // namespace

// Uses default options: the system random source and no hooks.
base::Result<OpenResult> OpenPrivateDirectory(const std::string& path, bool create) {
  return OpenPrivateDirectory(path, create, PrivateDirectoryOptions{});
}

base::Result<OpenResult> OpenPrivateDirectory(const std::string& path, bool create,
                                              const PrivateDirectoryOptions& options) {
  // WalkToParent resolves every part of path but the last; the leaf is opened relative to the
  // parent it returns.
  auto walk = internal::WalkToParent(path);
  if (!walk) return Unsafe();
  return OpenDirectoryAt(walk->Parent(), walk->name, create, options);
}

}  // namespace krv::safeio
