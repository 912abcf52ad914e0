#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "safeio/fd.h"

namespace krv::safeio {

// One file of a listing. JSON keys "name" and "modifiedUnixMs".
struct PrivateDirectoryEntry {
  std::string Name;
  std::int64_t ModifiedUnixMs = 0;  // modification time, milliseconds since the epoch, rounded down

  bool operator==(const PrivateDirectoryEntry&) const = default;
};

void to_json(nlohmann::json& j, const PrivateDirectoryEntry& entry);
void from_json(const nlohmann::json& j, PrivateDirectoryEntry& entry);

struct PrivateDirectoryPage {
  std::vector<PrivateDirectoryEntry> Entries;  // sorted by name
  bool More = false;                           // further names follow the last entry
};

class PrivateDirectoryHandle;

// found == false (no error): the directory does not exist and may be created.
struct OpenResult {
  std::unique_ptr<PrivateDirectoryHandle> handle;
  bool found = false;
};

// found == false (no error): the file does not exist.
struct ReadResult {
  std::string contents;
  bool found = false;
};

// created == false (no error): an acceptable file already exists; file is then empty.
struct CreatedFile {
  UniqueFd file;
  bool created = false;
};

// Accepts or refuses a name met while listing.
using NameFilter = std::function<bool(std::string_view name)>;
// Accepts or refuses a listed file given its name and link count.
using EntryFilter = std::function<bool(std::string_view name, std::uint64_t links)>;

// An open private directory (owner the effective user, mode 0700). Every
// operation works relative to the directory's descriptor by leaf name only and
// checks the directory before and after it acts; it stays bound to the
// directory it opened even if that is renamed. Every failure is ErrUnsafeFile().
// Not safe for concurrent use by several threads.
class PrivateDirectoryHandle {
 public:
  virtual ~PrivateDirectoryHandle() = default;

  // Takes the single-linked file name over by linking it to claim. Exactly one
  // of several concurrent claimers (using the same claim name) gets true.
  virtual base::Result<bool> ClaimRegular(std::string_view name, std::string_view claim) = 0;
  // Closes the descriptor once; later calls do nothing.
  virtual base::Status Close() = 0;
  // Creates name exclusively with non-empty contents; false when an acceptable file exists.
  virtual base::Result<bool> CreateRegular(std::string_view name, std::string_view contents) = 0;
  // Creates name exclusively and returns it open for reading and writing; the
  // caller writes, synchronises and closes it.
  virtual base::Result<CreatedFile> CreateRegularFile(std::string_view name) = 0;
  // One page of the private files whose names sort after `after`; limit 1..4096.
  virtual base::Result<PrivateDirectoryPage> ListPage(int limit, std::string_view after,
                                                      const NameFilter& name_filter,
                                                      const EntryFilter& entry_filter) = 0;
  virtual base::Result<OpenResult> OpenChild(std::string_view name, bool create) = 0;
  virtual base::Result<ReadResult> ReadClaim(std::string_view name, std::string_view claim,
                                             std::int64_t max_bytes) = 0;
  virtual base::Result<ReadResult> ReadRegular(std::string_view name, std::int64_t max_bytes) = 0;
  virtual base::Result<bool> RemoveClaim(std::string_view name, std::string_view claim) = 0;
  virtual base::Result<bool> RemoveRegular(std::string_view name) = 0;
  // Atomically replaces the existing file name; never creates.
  virtual base::Status ReplaceRegular(std::string_view name, std::string_view contents) = 0;
  virtual base::Status Validate() = 0;

  // As CreateRegular, but the contents are written to a temporary first and
  // renamed onto name only when complete and synchronised, so that a kill
  // never leaves a truncated file under name, nor a second link to it. Where
  // the file system cannot rename without replacing, name is checked to be
  // absent and then renamed onto: callers serialise their writers with Lock.
  // A killed writer's temporary is left for RemoveStaleTemporaries.
  virtual base::Result<bool> CreateRegularComplete(std::string_view name,
                                                   std::string_view contents) = 0;
  // Removes the temporaries (".krv-auth-<32 hex>.tmp") of killed writers:
  // private single-linked files last modified before cutoff. Returns how
  // many were removed.
  virtual base::Result<int> RemoveStaleTemporaries(std::chrono::system_clock::time_point cutoff) = 0;
  // Takes an advisory lock (flock) on the directory itself, exclusive or
  // shared, polling every 10 ms while another process holds a conflicting
  // one, until ctx ends. The lock goes with the descriptor (Close, or the
  // death of the process).
  virtual base::Status Lock(const base::Context& ctx, bool exclusive) = 0;
};

struct PrivateDirectoryOptions {
  // Source of temporary names; the system's source when null. Must outlive
  // every handle opened with these options (children inherit them).
  base::RandomSource* random = nullptr;
  // Test seam: called by reads after the bytes are read and before the checks that follow.
  std::function<void(std::string_view name)> after_read;
  // Test seams of the writes through a temporary: called with the target's
  // name once the temporary is complete, just before it is renamed; and a
  // file system taken to lack rename without replacement.
  std::function<void(std::string_view name)> before_rename;
  bool no_rename_noreplace = false;
};

// Opens the private directory at a canonical path. Without create, a missing
// directory in a parent the effective user may write gives found == false;
// with create it is made with mode 0700.
base::Result<OpenResult> OpenPrivateDirectory(const std::string& path, bool create);
base::Result<OpenResult> OpenPrivateDirectory(const std::string& path, bool create,
                                              const PrivateDirectoryOptions& options);

}  // namespace krv::safeio
