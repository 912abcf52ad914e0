#pragma once

// Who holds the lifecycle lock, whether that process still runs, and the
// durable journals a lock holder leaves for the one who finishes its work.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/random.h"
#include "lifecycle/lock.h"

namespace krv::lifecycle {

// The holder named by an owner file.
struct Holder {
  std::filesystem::path path;  // the owner file
  std::string text;            // its exact content
  long long pid = 0;           // 0 when the record names none
  std::string created_at;      // as recorded
  bool alive = false;          // the recorded process still runs on this host
};

// Where the host's process table is read ("/proc" outside tests).
struct ProcessTable {
  std::filesystem::path root = "/proc";
};

// The holder of the lock in control_directory; nothing when the lock is free.
base::Result<std::optional<Holder>> ReadHolder(const std::filesystem::path& control_directory,
                                               const ProcessTable& table = {});

// Whether pid still runs the process that created a lock at created_at: it
// must exist, must have started no later than the lock, and the lock must not
// be older than the host's last boot. Unknown times count as alive.
bool HolderAlive(long long pid, const std::string& created_at, const ProcessTable& table);

// The lines naming a holder for a person at a terminal (without "hint: ").
std::vector<std::string> DescribeHolder(const Holder& holder);

// Replaces the owner file of a dead holder, whose exact content is
// expected_text, with one of a new lock, and returns that lock.
base::Result<std::shared_ptr<Lock>> TakeOver(const std::filesystem::path& control_directory,
                                             const std::string& expected_text,
                                             base::RandomSource& random, base::Clock& clock);

// Journals: small JSON files in the control directory, replaced durably
// (temporary, fsync, rename, fsync of the directory) before the step they
// protect, and removed when the operation ends.
inline constexpr const char* kBackupJournal = "backup-journal.json";
inline constexpr const char* kRestoreJournal = "restore-journal.json";

base::Status WriteJournal(const std::filesystem::path& control_directory, const char* name,
                          const nlohmann::json& record);
// The journal, or nothing when there is none.
base::Result<std::optional<nlohmann::json>> ReadJournal(
    const std::filesystem::path& control_directory, const char* name);
base::Status RemoveJournal(const std::filesystem::path& control_directory, const char* name);

}  // namespace krv::lifecycle
