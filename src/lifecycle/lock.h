#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "config/installation.h"
#include "base/random.h"

namespace krv::lifecycle {

// "another lifecycle operation is already running for this installation".
const base::Error& ErrLockBusy();

// The owner file's name inside the control directory.
inline constexpr const char* kOwnerFileName = "lifecycle.lock.owner.json";

// Reads an owner file without following a link: its text, nothing when it is
// missing, or an error.
base::Result<std::optional<std::string>> ReadOwner(const std::filesystem::path& path);

// The installation-wide lifecycle lock. Holding it is proven by the random
// token in the owner file, not by an open descriptor. Shared by the holder and
// the transactions made from it; Release and the ownership check are serialised.
class Lock {
 public:
  Lock(std::filesystem::path path, std::string token)
      : path_(std::move(path)), token_(std::move(token)) {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // The owner file's path.
  const std::filesystem::path& Path() const { return path_; }

  // Removes the owner file if it still carries this lock's token. Releasing
  // again does nothing. A file replaced by somebody else is never removed.
  base::Status Release();

  // Fails unless the lock is held and the owner file still carries its token.
  base::Status VerifyHeld();

 private:
  base::Status CheckOwnerLocked();

  std::filesystem::path path_;
  std::string token_;
  std::mutex mu_;
  bool released_ = false;
};

// A held lock as a capability that callers pass down and re-verify against the
// installation they are about to change. A default-constructed one is inactive.
class Transaction {
 public:
  Transaction() = default;
  Transaction(std::shared_ptr<Lock> lock, std::filesystem::path control_directory)
      : lock_(std::move(lock)), control_directory_(std::move(control_directory)) {}

  // Releases the lock (see Lock::Release).
  base::Status Release();
  // Fails unless the transaction is active, belongs to control_directory and
  // still holds its lock.
  base::Status Verify(const std::filesystem::path& control_directory) const;

  const std::shared_ptr<Lock>& GetLock() const { return lock_; }
  // The control directory in lexically cleaned form.
  const std::filesystem::path& ControlDirectory() const { return control_directory_; }

 private:
  std::shared_ptr<Lock> lock_;
  std::filesystem::path control_directory_;
};

// Takes the lifecycle lock of the installation whose control directory is given,
// creating that directory (mode 0700) as needed. A held lock fails at once with
// ErrLockBusy().
base::Result<std::shared_ptr<Lock>> Acquire(const std::filesystem::path& control_directory,
                                            base::RandomSource& random, base::Clock& clock);
base::Result<std::shared_ptr<Lock>> Acquire(const std::filesystem::path& control_directory);

base::Result<Transaction> AcquireTransaction(const std::filesystem::path& control_directory,
                                             base::RandomSource& random, base::Clock& clock);
base::Result<Transaction> AcquireTransaction(const std::filesystem::path& control_directory);

// The same, for the control directory of an installation.
base::Result<std::shared_ptr<Lock>> Acquire(const config::Installation& installation,
                                            base::RandomSource& random, base::Clock& clock);
base::Result<Transaction> AcquireTransaction(const config::Installation& installation,
                                             base::RandomSource& random, base::Clock& clock);
// Verifies that transaction still holds the lock of this installation.
base::Status Verify(const Transaction& transaction, const config::Installation& installation);

// The lexically cleaned form of a path: no "." or ".." where they can be
// resolved, no repeated or trailing separator.
std::filesystem::path CleanPath(const std::filesystem::path& path);

}  // namespace krv::lifecycle
