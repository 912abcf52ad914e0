/*
 * Keeps the Pi lifecycle's recovery state on disk and checks it when read back. ParseState decodes
 * JSON state strictly, rejects out-of-date or incomplete documents, and recomputes each mount
 * fingerprint to verify it. Writes go through WriteFileDurably: a random temporary file beside the
 * target is written and fsynced, renamed over the target, and then the directory is fsynced.
 * AcquireLock takes a non-blocking flock on a lock file beside the state file and records an owner
 * document the same durable way. Override files are small YAML texts that pin core and
 * workspace-maintenance to one image, and promoting one rereads it to confirm the result.
 */
#include "pi/state.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "jsonutil/json.h"
#include "pi/errors.h"
#include "safeio/files.h"

namespace krv::pi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Empty payload that RecoveryRequiredError attaches; RecoveryRequired detects an error purely by
// finding this type through As<>.
struct RecoveryRequiredTag {};

// Cleaning first matters for trailing slashes: "/a/b/" becomes "/a/b", whose parent is "/a";
// uncleaned, std::filesystem would give "/a/b".
std::string Dir(const std::string& path) { return fs::path(CleanPath(path)).parent_path().string(); }
std::string Join(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / std::string(name)).string();
}

// Reads errno when called, so it must run before any other call that could overwrite errno.
base::Error Errno(std::string_view what) {
  return base::Error(base::Sprintf("%s: %s", what, std::strerror(errno)));
}

// Creates dir and its missing ancestors with mode 0700.
base::Status MakeDirectories(const std::string& dir) {
  // Recursion stops at an empty parent (top of a relative path) or at the root.
  if (dir.empty() || dir == "/") return {};
  struct stat st {};
  // lstat does not follow links, so a symlink in place of a directory fails as "not a directory"
  // instead of being used.
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::Sprintf("%s is not a directory", dir));
  }
  if (errno != ENOENT) return base::Fail(Errno("inspect " + dir));
  // Creates ancestors first, so mkdir below only ever needs its direct parent to exist.
  if (auto parent = MakeDirectories(fs::path(dir).parent_path().string()); !parent) return parent;
  // EEXIST is tolerated because another process may create the directory between lstat and mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(Errno("create " + dir));
  return {};
}

// Flushing the directory itself is what makes a rename or unlink entry survive a crash, not just
// the file data.
base::Status SyncDirectory(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail(Errno("open directory " + dir));
  if (::fsync(fd.Get()) != 0) return base::Fail(Errno("flush directory " + dir));
  return {};
}

}  // namespace

base::Result<std::string> ReadRegularFile(const std::string& path, std::int64_t limit) {
  struct stat st {};
  // Only ENOENT is turned into the ErrNotExist error; any other lstat failure is left for safeio
  // to report on its own.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return base::Fail(base::Error::Compose("open " + path + ": no such file or directory", {ErrNotExist()}));
  }
  return safeio::ReadCanonicalRegular(CleanPath(path), limit);
}

namespace {

// --- state encoding ---

bool GetString(const json& obj, const char* key, std::string& out, bool required = false) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool GetBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Every mount field is optional, and the chain stops at the first wrongly typed one; Aliases is
// never read from the document.
bool DecodeMount(const json& j, Mount& m) {
  return j.is_object() && GetString(j, "type", m.Type) && GetString(j, "name", m.Name) &&
         GetString(j, "source_sha256", m.SourceSHA256) &&
         GetString(j, "destination", m.Destination) && GetBool(j, "rw", m.RW) &&
         GetString(j, "options", m.Options);
}

// A missing or null image leaves image untouched and succeeds; mounts are appended, so image
// should start empty.
bool DecodeImage(const json& obj, const char* key, Image& image) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  const json& j = *it;
  if (!j.is_object()) return false;
  if (!GetString(j, "id", image.ID) || !GetString(j, "reference", image.Reference) ||
      !GetString(j, "mount_fingerprint", image.MountFingerprint) ||
      !GetString(j, "configuration_sha256", image.ConfigurationSHA256)) {
    return false;
  }
  if (auto m = j.find("mounts"); m != j.end() && !m->is_null()) {
    if (!m->is_array()) return false;
    for (const json& entry : *m) {
      Mount mount;
      if (!DecodeMount(entry, mount)) return false;
      image.Mounts.push_back(std::move(mount));
    }
  }
  return true;
}

// Name, options and configuration_sha256 are omitted when empty, and decoding reads absent as
// empty, so a round trip keeps them equal; Aliases are never written.
ordered_json EncodeImage(const Image& image) {
  ordered_json j;
  j["id"] = image.ID;
  j["reference"] = image.Reference;
  ordered_json mounts = ordered_json::array();
  for (const Mount& m : image.Mounts) {
    ordered_json mj;
    mj["type"] = m.Type;
    if (!m.Name.empty()) mj["name"] = m.Name;
    mj["source_sha256"] = m.SourceSHA256;
    mj["destination"] = m.Destination;
    mj["rw"] = m.RW;
    if (!m.Options.empty()) mj["options"] = m.Options;
    mounts.push_back(std::move(mj));
  }
  j["mounts"] = std::move(mounts);
  j["mount_fingerprint"] = image.MountFingerprint;
  if (!image.ConfigurationSHA256.empty()) j["configuration_sha256"] = image.ConfigurationSHA256;
  return j;
}

// A random temporary beside target: prefix + 16 hex digits + ".tmp".
base::Result<std::string> TemporaryName(const std::string& dir, std::string_view prefix,
                                        base::RandomSource& random) {
  auto hex = base::RandomHex(random, 8);
  if (!hex) return base::Fail(hex.error());
  // The temporary sits in the target's own directory, so the later rename stays on one filesystem.
  return Join(dir, std::string(prefix) + *hex + ".tmp");
}

}  // namespace

// --- errors ---

const base::Error& ErrNotExist() {
  // Constructed once on first use; every caller receives the same instance by reference.
  static const base::Error e("file does not exist");
  return e;
}

base::Error RecoveryRequiredError(std::string_view operation, std::optional<base::Error> cause) {
  std::vector<base::Error> causes;
  if (cause) causes.push_back(*cause);
  return base::Error::WithPayload(std::string(operation) + ": recovery required",
                                  RecoveryRequiredTag{}, std::move(causes));
}

bool RecoveryRequired(const base::Error& err) { return err.As<RecoveryRequiredTag>() != nullptr; }

bool IsTerminalPhase(std::string_view p) {
  // Only verified, rolled_back and noop count as terminal; failed and the in-progress phases do
  // not.
  return p == phase::kVerified || p == phase::kRolledBack || p == phase::kNoop;
}

// --- text helpers ---

std::string Sha256Hex(std::string_view data) {
  // A 32-byte digest, hex-encoded to 64 characters.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// --- state files ---

base::Result<State> ParseState(std::string_view text) {
  // Every syntax or type mismatch yields this one generic error; incompleteness and bad
  // fingerprints get their own messages below.
  const base::Error invalid("update recovery state is invalid");
  auto parsed = jsonutil::Parse(text);
  if (!parsed || !parsed->is_object()) return base::Fail(invalid);
  const json& j = *parsed;
  State state;
  state.Version = 0;
  // A missing version stays 0 and any other integer becomes -1, so both fail the check at the end;
  // e.g. version 3 gives "incomplete".
  if (auto v = j.find("version"); v != j.end()) {
    if (!v->is_number_integer()) return base::Fail(invalid);
    const auto n = v->get<std::int64_t>();
    state.Version = (n == kStateVersion) ? kStateVersion : -1;
  }
  if (!GetString(j, "transaction", state.Transaction) || !GetString(j, "phase", state.Phase) ||
      !GetString(j, "updated_at", state.UpdatedAt) || !GetBool(j, "mutation_started", state.MutationStarted) ||
      !GetString(j, "error", state.Error) || !DecodeImage(j, "previous", state.Previous) ||
      !DecodeImage(j, "candidate", state.Candidate)) {
    return base::Fail(invalid);
  }
  // Target is optional, but when present it must be an object with string-typed fields.
  if (auto t = j.find("target"); t != j.end() && !t->is_null()) {
    if (!t->is_object() || !GetString(*t, "version", state.Target.Version) ||
        !GetString(*t, "source", state.Target.Source)) {
      return base::Fail(invalid);
    }
  }
  if (state.Version != kStateVersion || state.Previous.ID.empty() ||
      state.Previous.Reference.empty() || state.Previous.MountFingerprint.empty()) {
    return base::Fail("update recovery state is incomplete");
  }
  // Stored fingerprints must match ones recomputed from the decoded mounts; a candidate is checked
  // only when it has an ID.
  if (state.Previous.MountFingerprint != MountFingerprint(state.Previous.Mounts) ||
      (!state.Candidate.ID.empty() &&
       state.Candidate.MountFingerprint != MountFingerprint(state.Candidate.Mounts))) {
    return base::Fail("update recovery state mount fingerprint is invalid");
  }
  return state;
}

std::string EncodeState(const State& state) {
  ordered_json j;
  j["version"] = state.Version;
  j["transaction"] = state.Transaction;
  j["phase"] = state.Phase;
  j["updated_at"] = state.UpdatedAt;
  j["target"] = ordered_json{{"version", state.Target.Version}, {"source", state.Target.Source}};
  j["previous"] = EncodeImage(state.Previous);
  j["candidate"] = EncodeImage(state.Candidate);
  if (state.MutationStarted) j["mutation_started"] = true;
  if (!state.Error.empty()) j["error"] = state.Error;
  // Invalid UTF-8 in any string is replaced rather than making dump throw.
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

base::Result<State> ReadState(const std::string& path) {
  auto text = ReadRegularFile(path, kMaxStateBytes);
  if (!text) {
    // The not-exist error passes through unwrapped, so callers can still test it against
    // ErrNotExist(); other failures are wrapped with %w.
    if (text.error().Is(ErrNotExist())) return base::Fail(text.error());
    return base::Fail(base::Errorf("read update recovery state: %w", text.error()));
  }
  return ParseState(*text);
}

base::Status WriteState(const std::string& path, State& state, base::Clock& clock,
                        base::RandomSource& random) {
  // The same completeness rule ParseState enforces, checked before anything in state is modified.
  if (state.Previous.ID.empty() || state.Previous.Reference.empty() ||
      state.Previous.MountFingerprint.empty()) {
    return base::Fail("refusing to write incomplete update recovery state");
  }
  // Version and UpdatedAt are set in the caller's state before encoding, so they change even if
  // the write then fails.
  state.Version = kStateVersion;
  state.UpdatedAt = base::FormatRFC3339Nano(clock.Now());
  const std::string bytes = EncodeState(state);
  if (auto written = WriteFileDurably(path, ".update-state-", bytes, random); !written) {
    return base::Fail(base::Errorf("could not durably write update recovery state: %w", written.error()));
  }
  return {};
}

// --- durable files ---

base::Status WriteFileDurably(const std::string& path, std::string_view prefix,
                              std::string_view bytes, base::RandomSource& random) {
  const std::string dir = Dir(path);
  if (auto made = MakeDirectories(dir); !made) return made;
  auto temporary = TemporaryName(dir, prefix, random);
  if (!temporary) return base::Fail(temporary.error());
  // O_EXCL fails on an existing name instead of reusing it, and O_NOFOLLOW refuses a symlink
  // planted at that name.
  base::UniqueFd fd(::open(temporary->c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return base::Fail(Errno("create temporary file"));
  // Used only after the open succeeded; the error argument, including its errno text, is built
  // before the descriptor is closed and the temporary unlinked.
  auto fail = [&](base::Error err) -> base::Status {
    fd.Reset();
    ::unlink(temporary->c_str());
    return base::Fail(std::move(err));
  };
  // Sets exactly 0600 whatever the process umask did to the mode at creation.
  if (::fchmod(fd.Get(), 0600) != 0) return fail(Errno("protect temporary file"));
  std::string_view rest = bytes;
  // Loops over partial writes and retries EINTR; a zero-byte write counts as failure rather than
  // spinning.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Errno("write temporary file"));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Data is flushed before the rename, so the target never names a file whose contents were lost
  // in a crash.
  if (::fsync(fd.Get()) != 0) return fail(Errno("flush temporary file"));
  // Closed explicitly so close errors are seen; the descriptor is already gone, so the temporary
  // is unlinked directly instead of through fail.
  if (!fd.Close()) {
    ::unlink(temporary->c_str());
    return base::Fail(Errno("close temporary file"));
  }
  // If the rename succeeded but the directory flush failed, the temporary name no longer exists
  // and this unlink simply finds nothing.
  if (auto replaced = DurableReplace(*temporary, CleanPath(path), dir); !replaced) {
    ::unlink(temporary->c_str());
    return replaced;
  }
  return {};
}

base::Status DurableReplace(const std::string& temporary, const std::string& target,
                            const std::string& directory) {
  // rename replaces target in one step: readers see either the old file or the new one.
  if (::rename(temporary.c_str(), target.c_str()) != 0) return base::Fail(Errno("rename"));
  return SyncDirectory(directory);
}

base::Status DurableRemove(const std::string& path) {
  // A missing file still leads to a directory flush, so the removal is durable either way.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(Errno("remove " + path));
  return SyncDirectory(Dir(path));
}

// --- derived paths and names ---

std::string CleanPath(const std::string& path) {
  // lexically_normal turns "a/./b/../c/" into "a/c/"; the loop then drops the trailing slash but
  // keeps a lone "/".
  std::string clean = fs::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Every derived file lives in the state file's directory.
std::string LifecycleLockPath(const std::string& state_path) {
  return Join(Dir(state_path), "pi-lifecycle.lock");
}
std::string LockOwnerPath(const std::string& state_path) {
  return Join(Dir(state_path), "pi-lifecycle.lock.owner.json");
}
std::string LifecycleOverridePath(const std::string& state_path, const std::string& transaction) {
  // An empty transaction selects the fixed recovery override name.
  return Join(Dir(state_path), transaction.empty() ? std::string("pi-lifecycle-recovery.yaml")
                                                   : "pi-lifecycle-" + transaction + ".yaml");
}
std::string CurrentImageOverridePath(const std::string& state_path) {
  return Join(Dir(state_path), "current-image.yaml");
}
std::string PairedRestartStatePath(const std::string& update_state_path) {
  return Join(Dir(update_state_path), "restart-state.json");
}

std::string LifecycleTransaction(const std::string& state_path,
                                 std::chrono::system_clock::time_point now) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::string text = CleanPath(state_path);
  // NUL separators keep fields from running together: path "/s1" with pid 23 and path "/s12" with
  // pid 3 hash different texts.
  text += '\0';
  text += std::to_string(::getpid());
  text += '\0';
  text += std::to_string(nanos);
  // 16 hex digits are the first 8 bytes of the digest.
  return Sha256Hex(text).substr(0, 16);
}

std::string PreviousTag(const std::string& txn) { return "korvane-core:krv-" + txn + "-previous"; }
std::string CandidateTag(const std::string& txn) { return "korvane-core:krv-" + txn + "-candidate"; }
std::string RestartTag(const std::string& txn) { return "korvane-core:krv-" + txn + "-restart"; }

// --- lock ---

const base::Error& ErrPiLockBusy() {
  static const base::Error e("another Pi update, restart, or rollback is already in progress");
  return e;
}

// Idempotent: once the descriptor is reset, later calls, including the destructor's, return
// success at once.
base::Status UpdateLock::Release() {
  if (!fd_.Valid()) return {};
  // The owner record is removed while the lock is still held, so it cannot delete the record of a
  // later holder; unlock happens whatever the removal returned.
  base::Status removed = DurableRemove(owner_path_);
  ::flock(fd_.Get(), LOCK_UN);
  fd_.Reset();
  return removed;
}

base::Result<UpdateLock> AcquireLock(const std::string& state_path, base::Clock& clock,
                                     base::RandomSource& random) {
  if (!MakeDirectories(Dir(state_path))) {
    return base::Fail("could not create Pi update recovery directory");
  }
  // The lock file is shared and never deleted; only the owner record comes and goes.
  base::UniqueFd fd(::open(LifecycleLockPath(state_path).c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return base::Fail("could not acquire Pi update lock");
  // LOCK_NB makes contention fail immediately; EWOULDBLOCK is the only case reported as
  // ErrPiLockBusy.
  if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return base::Fail(ErrPiLockBusy());
    return base::Fail("could not acquire Pi update lock");
  }
  char host[256] = {0};
  // Passing one byte less than the buffer keeps a terminating NUL even if the name is truncated.
  if (::gethostname(host, sizeof host - 1) != 0) {
    return base::Fail("could not identify Pi update lock owner");
  }
  const auto now = clock.Now();
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  json owner;
  owner["pid"] = static_cast<std::int64_t>(::getpid());
  owner["host"] = std::string(host);
  owner["started_at"] = base::FormatRFC3339Nano(now);
  // This owner transaction is pid plus nanoseconds, unrelated to the hash from
  // LifecycleTransaction.
  owner["transaction"] = base::Sprintf("%d-%d", static_cast<std::int64_t>(::getpid()), nanos);
  const std::string owner_path = LockOwnerPath(state_path);
  if (!WriteFileDurably(owner_path, ".lock-owner-",
                        owner.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", random)) {
    return base::Fail("could not record Pi update lock owner");
  }
  return UpdateLock(std::move(fd), owner_path);
}

// --- override files ---

std::string LifecycleOverrideText(const std::string& image) {
  // JSON quoting also gives a valid YAML double-quoted scalar, so no image text can break the
  // structure, and ParseLifecycleOverride reads it back with the JSON parser.
  const std::string quoted = json(image).dump(-1, ' ', true, json::error_handler_t::replace);
  return "services:\n  core:\n    image: " + quoted + "\n  workspace-maintenance:\n    image: " +
         quoted + "\n";
}

base::Status WriteLifecycleOverride(const std::string& path, const std::string& image,
                                    base::RandomSource& random) {
  if (!WriteFileDurably(path, ".pi-lifecycle-", LifecycleOverrideText(image), random)) {
    return base::Fail("lifecycle image override could not be written durably");
  }
  return {};
}

// Scans line by line; the first trimmed line starting "image:" wins, which in generated text is
// core's.
base::Result<std::string> ParseLifecycleOverride(std::string_view text) {
  std::size_t start = 0;
  // Using <= still visits a final line without a line feed (and one empty line for empty text);
  // start then passes the size and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = TrimSpace(text.substr(start, end - start));
    if (line.rfind("image:", 0) == 0) {
      auto value = jsonutil::Parse(TrimSpace(std::string_view(line).substr(6)));
      if (!value || !value->is_string()) return base::Fail("lifecycle image override is invalid");
      const std::string image = value->get<std::string>();
      // An empty image or one containing a line break is rejected even though it decoded as a
      // string.
      if (image.empty() || image.find_first_of("\r\n") != std::string::npos) {
        return base::Fail("lifecycle image override is invalid");
      }
      return image;
    }
    start = end + 1;
  }
  return base::Fail("lifecycle image override has no core image");
}

base::Result<std::string> ReadLifecycleOverride(const std::string& path) {
  auto text = ReadRegularFile(path, kMaxOverrideBytes);
  if (!text) return base::Fail(text.error());
  return ParseLifecycleOverride(*text);
}

// The replace step is injected so a caller can supply DurableReplace or a substitute.
base::Status PromoteLifecycleOverrideWith(const std::string& source, const std::string& target,
                                          const std::string& expected_image,
                                          const ReplaceFunc& replace) {
  if (auto replaced = replace(source, target, Dir(target)); !replaced) {
    auto current = ReadLifecycleOverride(target);
    // Failure with the expected image already visible means the rename happened but durability is
    // unknown, so it is reported as recovery required instead of a plain failure.
    if (current && *current == expected_image) {
      return base::Fail(RecoveryRequiredError(
          "lifecycle image override changed but durability was not acknowledged", replaced.error()));
    }
    return base::Fail(base::Error::Compose("lifecycle image override could not be promoted durably",
                                           {replaced.error()}));
  }
  // After a reported success, the file is reread to confirm it really names the expected image.
  auto current = ReadLifecycleOverride(target);
  if (!current || *current != expected_image) {
    return base::Fail("promoted lifecycle image override could not be verified");
  }
  return {};
}

// --- mounts ---

std::string MountSourceHash(std::string_view path) { return Sha256Hex(path); }

std::vector<std::string> MountSourceAliases(std::string_view type, std::string_view source,
                                            std::string_view os) {
  // Aliases exist only for bind mounts on a darwin host, and at most one is returned.
  if (os != "darwin" || type != "bind") return {};
  const std::string_view host_mnt = "/host_mnt";
  for (std::string_view root : {"/host_mnt/private/var/", "/host_mnt/Users/"}) {
    // E.g. "/host_mnt/Users/x" yields the hash of "/Users/x".
    if (source.starts_with(root)) return {MountSourceHash(source.substr(host_mnt.size()))};
  }
  for (std::string_view root : {"/private/var/", "/Users/"}) {
    // The reverse: "/Users/x" yields the hash of "/host_mnt/Users/x".
    if (source.starts_with(root)) return {MountSourceHash(std::string(host_mnt) + std::string(source))};
  }
  return {};
}

// Each mount becomes a NUL-separated line; sorting makes the result independent of mount order,
// and Aliases are excluded. Duplicate mounts each contribute a line.
std::string MountFingerprint(const std::vector<Mount>& mounts) {
  std::vector<std::string> lines;
  for (const Mount& m : mounts) {
    std::string line = m.Type;
    for (const std::string* part :
         {&m.Name, &m.SourceSHA256, &m.Destination}) {
      line += '\0';
      line += *part;
    }
    line += '\0';
    line += m.RW ? "true" : "false";
    line += '\0';
    line += m.Options;
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return Sha256Hex(joined);
}

bool SameMounts(const std::vector<Mount>& a, const std::vector<Mount>& b) {
  if (a.size() != b.size()) return false;
  // Each element of b can pair with only one element of a, so duplicate mounts must occur equally
  // often on both sides.
  std::vector<bool> used(b.size(), false);
  // Sources match by equal hashes or when either side lists the other's hash among its aliases.
  auto source_matches = [](const Mount& x, const Mount& y) {
    if (x.SourceSHA256 == y.SourceSHA256) return true;
    return std::find(y.Aliases.begin(), y.Aliases.end(), x.SourceSHA256) != y.Aliases.end() ||
           std::find(x.Aliases.begin(), x.Aliases.end(), y.SourceSHA256) != x.Aliases.end();
  };
  for (const Mount& x : a) {
    bool paired = false;
    for (std::size_t i = 0; i < b.size() && !paired; ++i) {
      const Mount& y = b[i];
      if (used[i] || x.Type != y.Type || x.Name != y.Name || x.Destination != y.Destination ||
          x.RW != y.RW || x.Options != y.Options || !source_matches(x, y)) {
        continue;
      }
      used[i] = paired = true;
    }
    if (!paired) return false;
  }
  return true;
}

// --- runners ---

compose::Outcome ComposeOverrideRunner::Run(const base::Context& ctx,
                                            const std::vector<std::string>& args,
                                            const std::optional<std::string>& stdin_data) {
  // Calls whose first argument is not "compose" are forwarded untouched.
  if (args.empty() || args[0] != "compose") return inner_.Run(ctx, args, stdin_data);
  std::vector<std::string> expanded;
  expanded.reserve(args.size() + 2);
  expanded.push_back("compose");
  expanded.push_back("-f");
  expanded.push_back(override_path_);
  // E.g. {"compose","up","-d"} becomes {"compose","-f",override,"up","-d"}.
  expanded.insert(expanded.end(), args.begin() + 1, args.end());
  return inner_.Run(ctx, expanded, stdin_data);
}

base::Status TagImage(const base::Context& ctx, compose::Runner& runner, const std::string& source,
                      const std::string& target, std::string_view label) {
  compose::Outcome outcome = runner.Run(ctx, {"image", "tag", source, target}, std::nullopt);
  // A failed outcome becomes the command error under label; success carries nothing back.
  if (!outcome.ok()) return base::Fail(CommandError(label, outcome));
  return {};
}

}  // namespace krv::pi
