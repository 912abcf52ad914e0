/*
 * Maps each archived entry to the host path it replaces, and writes one file's bytes onto that
 * path. ResolveFileTarget chooses a target by entry kind and path prefix, and hands external
 * secrets to ResolveExternalTarget. ReplaceRestoreFile opens each directory from "/" to the
 * target's parent without following links, writes a randomly named temporary beside the target,
 * inspects the target again, and renames the temporary over it. RestoreFilePayload bounds the size
 * and narrows the errors; RemoveIfIdentity undoes a created file only while its device and inode
 * still match, and FreeBytes reports capacity.
 */
#include "restore/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <limits>

#include "base/format.h"
#include "base/unique_fd.h"
#include "config/pathutil.h"
#include "safeio/files.h"

namespace krv::restore {
namespace {

// Archive paths for Compose overrides have the form "configuration/overrides/NN-basename", where
// NN indexes installation.Overrides.
constexpr std::string_view kOverridePrefix = "configuration/overrides/";
constexpr std::string_view kPreservationPrefix = "preservation/";
// An Owner of this form names the environment variable whose value is the preservation root, e.g.
// "preservation-root:KRV_DATA_ROOT".
constexpr std::string_view kPreservationOwner = "preservation-root:";

// Every refusal in this file returns safeio::ErrUnsafeFile(), so callers can test for it with Is()
// whichever check failed.
std::unexpected<base::Error> Unsafe() { return std::unexpected(safeio::ErrUnsafeFile()); }

// Retries only while a signal interrupts the call; any other failure returns -1 with errno left
// for the caller. The mode matters only together with O_CREAT.
int OpenAt(int dir, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Splits on every '/' and keeps empty parts: "/a/b" gives {"", "a", "b"} and "/a//b" gives {"",
// "a", "", "b"}. OpenParent uses the empty parts to spot a missing leading slash, a doubled slash
// or a trailing slash.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Opens every directory from "/" down to the target's parent without following
// links; the parent's descriptor is returned.
base::Result<base::UniqueFd> OpenParent(const std::string& target, std::string& leaf) {
  // The canonical-path check runs before any split; the test's "/real/../real/g" case is refused
  // with the same error.
  if (!safeio::ValidateCanonicalPath(target)) return Unsafe();
  std::vector<std::string> parts = Split(target);
  // "/f" gives {"", "f"}: at least a root part and a leaf are needed, the first part must be empty
  // (an absolute path) and the leaf must not be (no trailing slash).
  if (parts.size() < 2 || !parts.front().empty() || parts.back().empty()) return Unsafe();
  base::UniqueFd dir(OpenAt(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return Unsafe();
  // Each component is opened relative to the previous descriptor with O_NOFOLLOW, so a symbolic
  // link to a directory anywhere on the way fails the open. The previous descriptor closes when
  // dir is reassigned.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) return Unsafe();
    base::UniqueFd next(OpenAt(dir.Get(), parts[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid()) return Unsafe();
    dir = std::move(next);
  }
  // leaf is an out-parameter and is set only on success.
  leaf = parts.back();
  return dir;
}

// exists is false, and st stays zeroed, when the name is absent.
struct TargetState {
  bool exists = false;
  struct stat st {};
};

base::Result<TargetState> Inspect(int parent, const std::string& leaf) {
  TargetState state;
  // AT_SYMLINK_NOFOLLOW stats a symbolic link itself, so a linked leaf is refused by the
  // regular-file check below.
  if (::fstatat(parent, leaf.c_str(), &state.st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return state;
    return Unsafe();
  }
  // A directory, a device, a link, or a regular file with a second hard link is refused, not
  // replaced.
  if (!S_ISREG(state.st.st_mode) || state.st.st_nlink != 1) return Unsafe();
  state.exists = true;
  return state;
}

// Two absent states match. Two present states match when device, inode, owner and group agree;
// size, mode and times are not compared.
bool SameTarget(const TargetState& a, const TargetState& b) {
  if (a.exists != b.exists) return false;
  if (!a.exists) return true;
  return a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino && a.st.st_uid == b.st.st_uid &&
         a.st.st_gid == b.st.st_gid;
}

}  // namespace

// A function-local static gives one error instance, so RestoreFilePayload can recognise it with
// Is().
const base::Error& ErrPayloadInvalid() {
  static const base::Error e("restore file payload is invalid");
  return e;
}

base::Result<std::string> ResolveExternalTarget(const config::Installation& installation,
                                                const EntryMeta& entry) {
  const std::string& source = entry.SourcePath;
  // The source must be absolute and already equal to its CleanPath form, so a path such as
  // "/a/../b" or a relative one is refused.
  if (source.empty() || !config::IsAbsolutePath(source) || config::CleanPath(source) != source) {
    return base::Fail("restore external target is invalid");
  }
  // An external secret is accepted only if its exact path is among the installation's declared
  // secret files.
  if (entry.Owner == "external-secret") {
    auto files = installation.SecretFiles();
    if (!files) return base::Fail("restore external secret declarations are unavailable");
    if (std::find(files->begin(), files->end(), source) == files->end()) {
      return base::Fail("restore external secret target is not declared");
    }
    return source;
  }
  // Authentication configuration may replace only auth.yaml or users.yaml directly inside the
  // authentication directory. With no such directory, or any other name, control falls through to
  // the owner error.
  if (entry.Owner == "authentication-configuration") {
    const std::string& dir = installation.AuthenticationDirectory();
    if (!dir.empty() && (source == config::JoinPath({dir, "auth.yaml"}) ||
                         source == config::JoinPath({dir, "users.yaml"}))) {
      return source;
    }
  }
  return base::Fail("restore external target owner is invalid");
}

base::Result<std::string> ResolveFileTarget(const config::Installation& installation,
                                            const EntryMeta& entry) {
  // Volumes are not resolved here; ResolveTargets skips them, so a direct call with kind "volume"
  // gets "unsupported".
  if (entry.Kind == "external-secret") return ResolveExternalTarget(installation, entry);
  if (entry.Kind != "file") return base::Fail("restore file kind is unsupported");
  const std::string& path = entry.Path;
  // These fixed archive paths map onto the installation's own descriptor, environment file and
  // current-image override.
  if (path == "configuration/installation/korvane-installation.yaml") return installation.Path;
  if (path == "configuration/environment/operator.env") return installation.EnvFile;
  if (path == "configuration/generated/current-image.yaml") {
    return installation.CurrentImageOverridePath();
  }
  if (path.starts_with(kOverridePrefix)) {
    const std::string rest = path.substr(kOverridePrefix.size());
    const base::Error invalid("restore override target is invalid");
    // Needs two digits, a dash and at least one more character: "00-compose.extra.yaml" gives
    // index 0, while "0-compose.extra.yaml" fails because rest[2] is not '-'.
    if (rest.size() < 4 || rest[2] != '-' || !std::isdigit(static_cast<unsigned char>(rest[0])) ||
        !std::isdigit(static_cast<unsigned char>(rest[1]))) {
      return base::Fail(invalid);
    }
    // Two digits allow indexes 0 to 99; "01-..." with a single override fails the bound check.
    const std::size_t index = static_cast<std::size_t>((rest[0] - '0') * 10 + (rest[1] - '0'));
    if (index >= installation.Overrides.size()) return base::Fail(invalid);
    const std::string& override_path = installation.Overrides[index];
    // The remainder must equal the basename of the override at that index, so "00-other.yaml" is
    // refused even when index 0 exists.
    if (rest.substr(3) != config::BaseName(override_path)) return base::Fail(invalid);
    return override_path;
  }
  if (path.starts_with(kPreservationPrefix)) {
    const base::Error invalid("restore preservation target is invalid");
    // Only the three named roots are accepted; owners naming any other variable, such as
    // KRV_BACKUP_ROOT, are refused.
    if (!entry.Owner.starts_with(kPreservationOwner)) return base::Fail(invalid);
    const std::string variable = entry.Owner.substr(kPreservationOwner.size());
    if (variable != "KRV_DATA_ROOT" && variable != "KRV_PI_STATE_ROOT" &&
        variable != "KRV_WORKSPACE_REGISTRY_ROOT") {
      return base::Fail(invalid);
    }
    // Skips "preservation/" and the next component: "preservation/00-data/a/b.json" leaves
    // relative "a/b.json". The second component is not compared with the variable.
    const std::size_t first = path.find('/');
    const std::size_t second = path.find('/', first + 1);
    // A path with no text after its second slash has nothing to place under the root.
    if (second == std::string::npos || second + 1 >= path.size()) return base::Fail(invalid);
    const std::string relative = path.substr(second + 1);
    const std::string root = installation.EnvironmentValue(variable);
    if (root.empty()) return base::Fail(invalid);
    const std::string clean_root = config::CleanPath(root);
    // The test table shows that "../../x" joined to the data root leaves that root and is refused
    // by the check below.
    const std::string target = config::JoinPath({clean_root, relative});
    // The target, taken relative to its root, must stay below it.
    const std::string prefix = clean_root == "/" ? "/" : clean_root + "/";
    // A target equal to the prefix means the relative part resolved to the root itself, which is
    // refused as well.
    if (!target.starts_with(prefix) || target.size() == prefix.size()) {
      return base::Fail("restore preservation target escapes its root");
    }
    // Backups live in the backup root; no archive may replace one.
    const std::string backup_root = installation.EnvironmentValue("KRV_BACKUP_ROOT");
    // The test table shows that "backups" and "backups/b.zip" under the data root are refused,
    // while "backups-old/b.zip" is allowed.
    if (!backup_root.empty() && config::WithinDirectory(target, backup_root)) {
      return base::Fail("restore preservation target lies in the backup root");
    }
    return target;
  }
  return base::Fail("restore file target is not declared");
}

base::Result<Replacement> ReplaceRestoreFile(const std::string& target, PayloadReader& payload,
                                             std::int64_t size, std::uint32_t mode,
                                             base::RandomSource& random,
                                             const BeforeRename& before_rename) {
  // Only permission bits (including setuid, setgid and sticky) are accepted, and at least one rwx
  // bit must be set: 0 and 0100600 are both refused.
  if ((mode & ~07777u) != 0 || (mode & 0777u) == 0) return Unsafe();
  std::string leaf;
  auto parent = OpenParent(target, leaf);
  if (!parent) return base::Fail(parent.error());
  auto before = Inspect(parent->Get(), leaf);
  if (!before) return base::Fail(before.error());
  uid_t uid;
  gid_t gid;
  // The replacement takes the existing file's owner and group, or else those of the parent
  // directory for a new file.
  if (before->exists) {
    uid = before->st.st_uid;
    gid = before->st.st_gid;
  } else {
    struct stat dir_st {};
    if (::fstat(parent->Get(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)) return Unsafe();
    uid = dir_st.st_uid;
    gid = dir_st.st_gid;
  }
  const mode_t perm = static_cast<mode_t>(mode & 07777u);
  std::string temp;
  base::UniqueFd file;
  // Tries up to 16 names of 16 hex characters. O_EXCL turns a collision into EEXIST and another
  // attempt; any other open error stops at once, and 16 collisions are refused.
  for (int attempt = 0; attempt < 16 && !file.Valid(); ++attempt) {
    auto hex = base::RandomHex(random, 8);
    if (!hex) return Unsafe();
    temp = ".krv-restore-" + *hex + ".tmp";
    file = base::UniqueFd(
        OpenAt(parent->Get(), temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm & 0777));
    if (!file.Valid() && errno != EEXIST) return Unsafe();
  }
  if (!file.Valid()) return Unsafe();
  const int dir_fd = parent->Get();
  // Closes and unlinks the temporary, so every failure after creation leaves no ".krv-restore-"
  // file behind.
  auto discard = [&](base::Error err) -> std::unexpected<base::Error> {
    file.Reset();
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return std::unexpected(std::move(err));
  };
  // Both results are ignored. When chown fails, the file keeps the caller's ownership and the
  // creation mode without its special bits.
  if (::fchown(file.Get(), uid, gid) == 0) (void)::fchmod(file.Get(), perm);
  std::array<char, 128 * 1024> buffer{};
  std::int64_t written = 0;
  while (true) {
    auto got = payload.Read(buffer.data(), buffer.size());
    if (!got) return discard(ErrPayloadInvalid());
    if (*got == 0) break;
    // An overlong payload is refused as soon as a chunk would pass size: for "abc" with size 2,
    // the first 3-byte read fails here. A short one (size 4) fails after the loop.
    if (static_cast<std::int64_t>(*got) > size - written) return discard(ErrPayloadInvalid());
    std::size_t off = 0;
    // Loops over short writes and retries on EINTR; a zero-byte write counts as failure.
    while (off < *got) {
      ssize_t n = ::write(file.Get(), buffer.data() + off, *got - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return discard(safeio::ErrUnsafeFile());
      off += static_cast<std::size_t>(n);
    }
    written += static_cast<std::int64_t>(*got);
  }
  if (written != size) return discard(ErrPayloadInvalid());
  // The contents reach disk before any name points at them.
  if (::fsync(file.Get()) != 0) return discard(safeio::ErrUnsafeFile());
  struct stat temp_st {};
  // The temporary's device and inode are taken before close; after the rename they are the
  // identity reported in Replacement::Now.
  if (::fstat(file.Get(), &temp_st) != 0) return discard(safeio::ErrUnsafeFile());
  if (::close(file.Release()) != 0) return discard(safeio::ErrUnsafeFile());
  if (before_rename) before_rename();
  // If the target appeared, vanished or was swapped for another inode or owner since the first
  // inspection, the temporary is discarded and the target is left as it is now.
  auto again = Inspect(dir_fd, leaf);
  if (!again || !SameTarget(*before, *again)) return discard(safeio::ErrUnsafeFile());
  if (::renameat(dir_fd, temp.c_str(), dir_fd, leaf.c_str()) != 0) {
    return discard(safeio::ErrUnsafeFile());
  }
  // By this point the rename has happened, so an error here reports failure even though the target
  // already holds the new bytes.
  if (::fsync(dir_fd) != 0) return Unsafe();
  return Replacement{before->exists, FileIdentity{temp_st.st_dev, temp_st.st_ino}};
}

base::Result<Replacement> RestoreFilePayload(const std::string& target, const EntryMeta& entry,
                                             PayloadReader& payload, base::RandomSource& random) {
  // Negative sizes and anything above kMaxFilePayload are refused before any path is opened.
  if (entry.Size < 0 || entry.Size > kMaxFilePayload) {
    return base::Fail("restore file size is invalid");
  }
  auto replaced = ReplaceRestoreFile(target, payload, entry.Size, entry.Mode, random);
  if (!replaced) {
    // Keeps ErrPayloadInvalid recognisable and folds every other failure into one message.
    if (replaced.error().Is(ErrPayloadInvalid())) return base::Fail(ErrPayloadInvalid());
    return base::Fail("restore file could not be replaced safely");
  }
  return replaced;
}

base::Status RemoveIfIdentity(const std::string& path, const FileIdentity& identity) {
  std::string leaf;
  auto parent = OpenParent(path, leaf);
  if (!parent) return base::Fail(parent.error());
  struct stat st {};
  if (::fstatat(parent->Get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Unsafe();
  }
  // A name that now belongs to another inode, or is no longer a regular file, counts as success
  // and is left in place.
  if (!S_ISREG(st.st_mode) || st.st_dev != identity.Device || st.st_ino != identity.Inode) {
    return {};  // somebody else's file now: left alone
  }
  // A file removed by someone else between the stat and the unlink still counts as removed; fsync
  // then persists the removal.
  if (::unlinkat(parent->Get(), leaf.c_str(), 0) != 0 && errno != ENOENT) return Unsafe();
  if (::fsync(parent->Get()) != 0) return Unsafe();
  return {};
}

// The result is f_bavail × f_bsize, i.e. the space available to unprivileged users.
base::Result<std::uint64_t> FreeBytes(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return base::Fail("restore filesystem capacity is unavailable");
  const std::uint64_t blocks = static_cast<std::uint64_t>(fs.f_bavail);
  const std::uint64_t block_size = static_cast<std::uint64_t>(fs.f_bsize);
  // Refuses a product that would wrap 64 bits; a zero block size gives 0 bytes rather than an
  // error.
  if (block_size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block_size) {
    return base::Fail("restore filesystem capacity is invalid");
  }
  return blocks * block_size;
}

}  // namespace krv::restore
