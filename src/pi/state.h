#pragma once
// Durable lifecycle state of the Pi runtime: the update and restart recovery
// state files, the Pi lifecycle lock with its owner record, the image override
// files that pin core to one image, and the identity of an image's mounts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "compose/runner.h"

namespace krv::pi {

inline constexpr int kStateVersion = 4;
inline constexpr std::int64_t kMaxStateBytes = 1 << 20;
inline constexpr std::int64_t kMaxOverrideBytes = 64 << 10;

// The phases of an update or restart state.
namespace phase {
inline constexpr std::string_view kPreflight = "preflight";
inline constexpr std::string_view kBuilding = "building";
inline constexpr std::string_view kRecreated = "recreated";
inline constexpr std::string_view kPromoting = "promoting";
inline constexpr std::string_view kVerified = "verified";
inline constexpr std::string_view kRolledBack = "rolled_back";
inline constexpr std::string_view kNoop = "noop";
inline constexpr std::string_view kFailed = "failed";
}  // namespace phase

bool IsTerminalPhase(std::string_view p);

struct Mount {
  std::string Type;
  std::string Name;
  std::string SourceSHA256;
  std::string Destination;
  bool RW = false;
  std::string Options;
  // Hashes of other spellings of the same source (never stored).
  std::vector<std::string> Aliases;
};

struct Image {
  std::string ID;
  std::string Reference;
  std::vector<Mount> Mounts;
  std::string MountFingerprint;
  std::string ConfigurationSHA256;
  bool Empty() const {
    return ID.empty() && Reference.empty() && Mounts.empty() && MountFingerprint.empty() &&
           ConfigurationSHA256.empty();
  }
};

struct Target {
  std::string Version;
  std::string Source;
};

struct State {
  int Version = kStateVersion;
  std::string Transaction;
  std::string Phase;
  std::string UpdatedAt;
  pi::Target Target;
  Image Previous;
  Image Candidate;
  bool MutationStarted = false;
  std::string Error;
};

// What a mutating operation hands back: the phase reached, the state file to
// consult and the Pi version concerned.
struct Result {
  std::string Phase;
  std::string StatePath;
  std::string Version;
};

// --- errors ---------------------------------------------------------------

// The condition of a state or override file that does not exist.
const base::Error& ErrNotExist();  // "file does not exist"
// Answers true for a RecoveryRequiredError anywhere in the chain.
bool RecoveryRequired(const base::Error& err);
// "<operation>: recovery required", wrapping cause when given.
base::Error RecoveryRequiredError(std::string_view operation,
                                  std::optional<base::Error> cause = std::nullopt);

// --- state files ----------------------------------------------------------

// Decodes and checks a state document (the same rules as ReadState).
base::Result<State> ParseState(std::string_view text);
// The encoded document: two-space indentation and a final line feed.
std::string EncodeState(const State& state);
base::Result<State> ReadState(const std::string& path);
// Sets version and updated_at in place, then writes durably.
base::Status WriteState(const std::string& path, State& state, base::Clock& clock,
                        base::RandomSource& random);

// --- durable files --------------------------------------------------------

// Creates the parent (0700, with missing ancestors), writes a temporary named
// prefix + random + ".tmp" beside path, flushes it and renames it onto path,
// then flushes the directory. The temporary never outlives a failure.
base::Status WriteFileDurably(const std::string& path, std::string_view prefix,
                              std::string_view bytes, base::RandomSource& random);
// Renames temporary onto target, then flushes directory.
base::Status DurableReplace(const std::string& temporary, const std::string& target,
                            const std::string& directory);
// Removes path (absent is fine) and flushes its directory.
base::Status DurableRemove(const std::string& path);

// --- derived paths and names ---------------------------------------------

std::string LifecycleLockPath(const std::string& state_path);
std::string LockOwnerPath(const std::string& state_path);
std::string LifecycleOverridePath(const std::string& state_path, const std::string& transaction);
std::string CurrentImageOverridePath(const std::string& state_path);
std::string PairedRestartStatePath(const std::string& update_state_path);
std::string CleanPath(const std::string& path);
// 16 hex digits from SHA-256 of the cleaned state path, the process id and the time.
std::string LifecycleTransaction(const std::string& state_path,
                                 std::chrono::system_clock::time_point now);
std::string PreviousTag(const std::string& transaction);
std::string CandidateTag(const std::string& transaction);
std::string RestartTag(const std::string& transaction);

// --- lock -----------------------------------------------------------------

// The held Pi lifecycle lock; released on destruction when not released before.
class UpdateLock {
 public:
  UpdateLock(base::UniqueFd fd, std::string owner_path)
      : fd_(std::move(fd)), owner_path_(std::move(owner_path)) {}
  UpdateLock(UpdateLock&&) = default;
  UpdateLock& operator=(UpdateLock&&) = delete;
  ~UpdateLock() { (void)Release(); }
  base::Status Release();

 private:
  base::UniqueFd fd_;
  std::string owner_path_;
};

const base::Error& ErrPiLockBusy();  // "another Pi update, restart, or rollback is already in progress"
// Takes the lock at once or fails; never waits.
base::Result<UpdateLock> AcquireLock(const std::string& state_path, base::Clock& clock,
                                     base::RandomSource& random);

// --- override files -------------------------------------------------------

std::string LifecycleOverrideText(const std::string& image);
base::Status WriteLifecycleOverride(const std::string& path, const std::string& image,
                                    base::RandomSource& random);
base::Result<std::string> ParseLifecycleOverride(std::string_view text);
base::Result<std::string> ReadLifecycleOverride(const std::string& path);
using ReplaceFunc = std::function<base::Status(const std::string& temporary,
                                               const std::string& target,
                                               const std::string& directory)>;
base::Status PromoteLifecycleOverrideWith(const std::string& source, const std::string& target,
                                          const std::string& expected_image,
                                          const ReplaceFunc& replace);

// --- mounts ---------------------------------------------------------------

std::string MountSourceHash(std::string_view path);
// Hashes of other spellings of a bind source on a macOS host ("darwin"); none elsewhere.
std::vector<std::string> MountSourceAliases(std::string_view type, std::string_view source,
                                            std::string_view os);
std::string MountFingerprint(const std::vector<Mount>& mounts);
bool SameMounts(const std::vector<Mount>& a, const std::vector<Mount>& b);

// --- text helpers ---------------------------------------------------------

// Reads a single-linked regular file of at most limit bytes without following
// a link; a missing file is an error that Is ErrNotExist().
base::Result<std::string> ReadRegularFile(const std::string& path, std::int64_t limit);

std::string Sha256Hex(std::string_view data);
using base::TrimSpace;

// --- runners --------------------------------------------------------------

// Inserts "-f override" right after a leading "compose"; other calls pass unchanged.
class ComposeOverrideRunner final : public compose::Runner {
 public:
  ComposeOverrideRunner(compose::Runner& inner, std::string override_path)
      : inner_(inner), override_path_(std::move(override_path)) {}
  compose::Outcome Run(const base::Context& ctx, const std::vector<std::string>& args,
                       const std::optional<std::string>& stdin_data) override;
  compose::Runner& Inner() const { return inner_; }

 private:
  compose::Runner& inner_;
  std::string override_path_;
};

// "image tag source target"; a failure is the command failure of label.
base::Status TagImage(const base::Context& ctx, compose::Runner& runner, const std::string& source,
                      const std::string& target, std::string_view label);

}  // namespace krv::pi
