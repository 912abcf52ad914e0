/*
 * Implements the installation-wide lock as an owner file that is created exclusively in the
 * control directory and carries a random token. Acquire prepares the directory, creates the file
 * with O_EXCL and writes the token record. Lock then proves ownership by rereading the file
 * through ReadOwner and OwnerToken and comparing tokens under its mutex. Transaction pairs a
 * shared Lock with the cleaned control directory, so callers can check both the lock and the
 * installation before changing anything.
 */
#include "lifecycle/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "jsonutil/json.h"
#include "safeio/files.h"

namespace krv::lifecycle {

namespace fs = std::filesystem;

const base::Error& ErrLockBusy() {
  static const base::Error e("another lifecycle operation is already running for this installation");
  return e;
}

namespace {

// Cap on the owner file's text; a longer file is an error rather than being read whole.
constexpr std::size_t kMaxOwnerBytes = 64 * 1024;

const base::Error& ErrOwnershipChanged() {
  static const base::Error e("lifecycle lock ownership changed; refusing to remove it");
  return e;
}

const base::Error& ErrNotActive() {
  static const base::Error e("lifecycle transaction capability is not active");
  return e;
}

const base::Error& ErrOtherInstallation() {
  static const base::Error e("lifecycle transaction capability belongs to another installation");
  return e;
}

base::Error SysError(std::string_view op, const fs::path& path, int err) {
  return base::Error(base::Sprintf("%s %s: %s", op, path.string(),
                                   std::generic_category().message(err)));
}

// Owns one descriptor and closes it when destroyed, so every early return in ReadOwner and Acquire
// closes its files.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; returns the close error number or 0.
  int Close() {
    int rc = ::close(fd_);
    // Marking the descriptor closed stops the destructor from closing it a second time.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

base::Result<std::optional<std::string>> ReadOwner(const fs::path& path) {
  // O_NOFOLLOW makes a link in the file's place fail to open; O_NONBLOCK keeps a FIFO there from
  // blocking the open, and the S_ISREG check below then refuses it.
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    // Only a missing file gives the empty result; every other open failure, such as a refused
    // link, is an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(SysError("open", path, errno));
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Sprintf("%s is not a regular file", path.string()));
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The size is checked after each read of up to 4096 bytes, so the error comes as soon as the
    // text passes the cap.
    if (out.size() > kMaxOwnerBytes) {
      return base::Fail(base::Sprintf("%s is larger than %d bytes", path.string(), kMaxOwnerBytes));
    }
  }
  return std::optional<std::string>(std::move(out));
}

namespace {

// The token of an owner record, or "" when the text is not one.
std::string OwnerToken(const std::string& text) {
  auto parsed = jsonutil::Parse(text);
  // Every failure returns the empty string, and CheckOwnerLocked treats an empty token as not
  // ours, so a record with an empty token can never match.
  if (!parsed || !parsed->is_object()) return "";
  const nlohmann::json& doc = *parsed;
  auto token = doc.find("token");
  if (token == doc.end() || !token->is_string()) return "";
  auto pid = doc.find("pid");
  // pid and created_at may be absent, but when present they must have the types Acquire writes;
  // otherwise the text is not an owner record.
  if (pid != doc.end() && !pid->is_number_integer()) return "";
  auto created = doc.find("created_at");
  if (created != doc.end() && !created->is_string()) return "";
  return token->get<std::string>();
}

}  // namespace

fs::path CleanPath(const fs::path& path) {
  if (path.empty()) return ".";
  // Trailing separators are dropped but a lone "/" is kept; for example "a/./b/" becomes "a/b", so
  // different spellings of one directory compare equal in Transaction::Verify.
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty()) return ".";
  return text;
}

// The caller must hold mu_. A missing owner file counts as a change of ownership, not as a read
// error.
base::Status Lock::CheckOwnerLocked() {
  auto owner = ReadOwner(path_);
  if (!owner) return base::Fail(base::Errorf("read lifecycle lock owner: %w", owner.error()));
  if (!owner->has_value()) return base::Fail(ErrOwnershipChanged());
  std::string token = OwnerToken(**owner);
  if (token.empty() || token != token_) return base::Fail(ErrOwnershipChanged());
  return {};
}

base::Status Lock::VerifyHeld() {
  std::lock_guard<std::mutex> guard(mu_);
  if (released_) return base::Fail(ErrNotActive());
  return CheckOwnerLocked();
}

base::Status Lock::Release() {
  std::lock_guard<std::mutex> guard(mu_);
  // A repeated release returns success without reading the file, so a later holder's file is never
  // inspected or removed.
  if (released_) return {};
  if (auto held = CheckOwnerLocked(); !held) return held;
  if (::unlink(path_.c_str()) != 0) {
    return base::Fail(base::Errorf("release lifecycle lock: %w", SysError("remove", path_, errno)));
  }
  // released_ is set only after the unlink succeeds, so a failed release leaves the lock active
  // and can be retried.
  released_ = true;
  return {};
}

base::Status Transaction::Release() {
  if (!lock_) return {};
  return lock_->Release();
}

base::Status Transaction::Verify(const fs::path& control_directory) const {
  if (!lock_) return base::Fail(ErrNotActive());
  // Both sides are compared in cleaned form; the stored directory was cleaned by
  // AcquireTransaction.
  if (CleanPath(control_directory) != control_directory_) return base::Fail(ErrOtherInstallation());
  return lock_->VerifyHeld();
}

base::Result<std::shared_ptr<Lock>> Acquire(const fs::path& control_directory,
                                            base::RandomSource& random, base::Clock& clock) {
  const fs::path dir = CleanPath(control_directory);
  struct stat st {};
  // A link is refused before the directory is created or changed, so the link's target keeps its
  // contents and mode.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::Fail("lifecycle control directory is not a regular directory");
  }
  // Created and checked without following a link anywhere on its path.
  if (auto made = safeio::EnsureControlDirectory(dir.string()); !made) {
    return base::Fail(base::Errorf("create lifecycle control directory: %w", made.error()));
  }
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail("lifecycle control directory is not a regular directory");
  }
  // From here on work through the directory's descriptor, so a directory
  // swapped for a link after the check above is not followed.
  int raw_dir = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw_dir < 0) return base::Fail("lifecycle control directory is not a regular directory");
  Fd dir_fd(raw_dir);
  // An existing directory is tightened too, through its descriptor, so the mode change reaches the
  // directory that was just checked.
  if (::fchmod(dir_fd.get(), 0700) != 0) {
    return base::Fail(
        base::Errorf("protect lifecycle control directory: %w", SysError("chmod", dir, errno)));
  }

  // The token is made before the file exists, so a failing random source leaves no owner file
  // behind.
  auto token = base::RandomHex(random, 16);
  if (!token) return base::Fail(base::Errorf("create lifecycle lock owner: %w", token.error()));

  const fs::path path = dir / kOwnerFileName;
  // O_EXCL makes creation the one atomic step that decides the holder: of two racing callers, one
  // gets EEXIST and reports busy.
  int raw = ::openat(dir_fd.get(), kOwnerFileName,
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) {
    if (errno == EEXIST) return base::Fail(ErrLockBusy());
    return base::Fail(base::Errorf("acquire lifecycle lock: %w", SysError("open", path, errno)));
  }
  Fd file(raw);

  // ordered_json keeps keys in insertion order, so the record's text reads token, pid, then
  // created_at.
  nlohmann::ordered_json record;
  record["token"] = *token;
  record["pid"] = static_cast<long long>(::getpid());
  record["created_at"] = base::FormatRFC3339Nano(clock.Now());
  const std::string text = record.dump() + "\n";

  std::vector<base::Error> errors;
  if (!WriteAll(file.get(), text)) {
    errors.push_back(SysError("write", path, errno));
  } else if (::fsync(file.get()) != 0) {
    errors.push_back(SysError("sync", path, errno));
  }
  // Close errors are collected too, since a record that may not have reached the disk cannot stand
  // as a lock.
  if (int err = file.Close(); err != 0) errors.push_back(SysError("close", path, err));
  // Removing the half-written file keeps a failed acquisition from leaving the lock looking busy.
  if (!errors.empty()) {
    ::unlinkat(dir_fd.get(), kOwnerFileName, 0);
    return base::Fail(base::Errorf("persist lifecycle lock owner: %w", base::Join(errors)));
  }
  return std::make_shared<Lock>(path, std::move(*token));
}

base::Result<std::shared_ptr<Lock>> Acquire(const fs::path& control_directory) {
  base::SystemRandom random;
  base::SystemClock clock;
  return Acquire(control_directory, random, clock);
}

base::Result<Transaction> AcquireTransaction(const fs::path& control_directory,
                                             base::RandomSource& random, base::Clock& clock) {
  auto lock = Acquire(control_directory, random, clock);
  if (!lock) return base::Fail(lock.error());
  return Transaction(std::move(*lock), CleanPath(control_directory));
}

base::Result<Transaction> AcquireTransaction(const fs::path& control_directory) {
  base::SystemRandom random;
  base::SystemClock clock;
  return AcquireTransaction(control_directory, random, clock);
}

base::Result<std::shared_ptr<Lock>> Acquire(const config::Installation& installation,
                                            base::RandomSource& random, base::Clock& clock) {
  return Acquire(std::filesystem::path(installation.ControlDirectory()), random, clock);
}

base::Result<Transaction> AcquireTransaction(const config::Installation& installation,
                                             base::RandomSource& random, base::Clock& clock) {
  return AcquireTransaction(std::filesystem::path(installation.ControlDirectory()), random, clock);
}

base::Status Verify(const Transaction& transaction, const config::Installation& installation) {
  return transaction.Verify(std::filesystem::path(installation.ControlDirectory()));
}

}  // namespace krv::lifecycle
