/*
 * Decides who holds the lifecycle lock and whether that process still runs, and rewrites small
 * files in the control directory durably. ReadHolder gets the owner text from ReadOwner, takes pid
 * and created_at from it, and asks HolderAlive. HolderAlive weighs the record's time against the
 * boot time and the process start, both read from a /proc-style table. TakeOver and WriteJournal
 * both go through ReplaceDurably: temporary file, fsync, rename, then fsync of the directory.
 */
#include "lifecycle/holder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/format.h"
#include "jsonutil/json.h"

namespace krv::lifecycle {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxJournalBytes = 1 << 20;

// Seconds since the epoch of an RFC 3339 UTC time ("...Z"), if it is one.
std::optional<double> ParseUTC(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  // %n stores how many characters the six fields used, so the rest can be checked for a fraction
  // and the final Z; a zone offset or a missing Z makes the time unreadable.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, where mktime would apply the local zone.
  double seconds = static_cast<double>(timegm(&tm));
  std::string rest = text.substr(static_cast<std::size_t>(consumed));
  if (!rest.empty() && rest[0] == '.') {
    std::size_t digits = rest.find_first_not_of("0123456789", 1);
    if (digits == std::string::npos) return std::nullopt;
    // The fraction is read with a 0 in front, so ".25Z" adds 0.25 and leaves "Z"; a dot followed
    // only by digits has no Z and is refused.
    seconds += std::stod("0" + rest.substr(0, digits));
    rest = rest.substr(digits);
  }
  if (rest != "Z") return std::nullopt;
  return seconds;
}

std::string ReadSmall(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The host's boot time in seconds since the epoch.
std::optional<double> BootTime(const ProcessTable& table) {
  std::istringstream lines(ReadSmall(table.root / "stat"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("btime ")) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

// When pid started, in seconds since the epoch.
std::optional<double> ProcessStart(long long pid, double boot, const ProcessTable& table) {
  const std::string stat = ReadSmall(table.root / std::to_string(pid) / "stat");
  // The last ')' closes the command name, which may itself hold spaces or parentheses, as the
  // test's "(krv run)" does.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Field 22 of the record is the start time; the text after ')' begins at field 3.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  // The start field counts clock ticks since boot; for example 3600 times ticks, divided by ticks,
  // puts the start one hour after btime.
  return boot + std::stod(field) / static_cast<double>(ticks);
}

base::Error SysError(std::string_view op, const fs::path& path, int err) {
  return base::Error(
      base::Sprintf("%s %s: %s", op, path.string(), std::generic_category().message(err)));
}

base::Status SyncDirectory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open", dir, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(SysError("sync", dir, err));
  return {};
}

// Writes text to a fresh temporary in dir and renames it over name.
base::Status ReplaceDurably(const fs::path& dir, const std::string& name, const std::string& text,
                            base::RandomSource& random) {
  // The random suffix and O_EXCL give each write its own temporary; a name that already exists
  // fails instead of being reused.
  auto hex = base::RandomHex(random, 8);
  if (!hex) return base::Fail(hex.error());
  const fs::path temporary = dir / (".krv-" + name + "-" + *hex + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(SysError("create", temporary, errno));
  std::string_view rest = text;
  bool ok = true;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  // errno is saved before close can overwrite it; it holds the write or fsync error when one of
  // those failed.
  const int err = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), (dir / name).c_str()) != 0) {
    // When every step before rename succeeded, the failure was rename's and errno is current;
    // otherwise the saved error is used, or EIO when it is zero. The temporary is unlinked either
    // way.
    const int failed = ok ? errno : (err != 0 ? err : EIO);
    ::unlink(temporary.c_str());
    return base::Fail(SysError("write", dir / name, failed));
  }
  // The rename changes only a directory entry, so the directory is synced as well before the
  // replacement counts as durable.
  return SyncDirectory(dir);
}

}  // namespace

bool HolderAlive(long long pid, const std::string& created_at, const ProcessTable& table) {
  // Without a recorded pid nothing can be checked, so the holder is kept alive and its lock cannot
  // be handed over.
  if (pid <= 0) return true;
  std::error_code ec;
  // A missing /proc entry means the process is gone; if the existence check itself errors, the
  // time checks below decide instead.
  if (!fs::exists(table.root / std::to_string(pid), ec) && !ec) return false;
  const std::optional<double> created = ParseUTC(created_at);
  const std::optional<double> boot = BootTime(table);
  if (!created || !boot) return true;
  // A record older than the last boot cannot name a process that runs now, since every running
  // process started after boot.
  if (*created < *boot) return false;
  // One second of slack absorbs the tick rounding of the start time. In the test, with a start one
  // hour after boot, a record five seconds later is alive, while a record half an hour after boot
  // predates the start and so names a reused pid.
  const std::optional<double> started = ProcessStart(pid, *boot, table);
  // The holder wrote the record after it started; a later start is a new process.
  if (started && *started > *created + 1.0) return false;
  return true;
}

base::Result<std::optional<Holder>> ReadHolder(const fs::path& control_directory,
                                               const ProcessTable& table) {
  Holder holder;
  holder.path = CleanPath(control_directory) / kOwnerFileName;
  auto text = ReadOwner(holder.path);
  if (!text) return base::Fail(text.error());
  if (!text->has_value()) return std::optional<Holder>();
  holder.text = **text;
  // A record that fails to parse or lacks these fields keeps pid 0 and an empty time, which
  // HolderAlive treats as alive.
  if (auto parsed = jsonutil::Parse(holder.text); parsed && parsed->is_object()) {
    if (auto pid = parsed->find("pid"); pid != parsed->end() && pid->is_number_integer()) {
      holder.pid = pid->get<long long>();
    }
    if (auto at = parsed->find("created_at"); at != parsed->end() && at->is_string()) {
      holder.created_at = at->get<std::string>();
    }
  }
  holder.alive = HolderAlive(holder.pid, holder.created_at, table);
  return std::optional<Holder>(std::move(holder));
}

std::vector<std::string> DescribeHolder(const Holder& holder) {
  std::vector<std::string> lines;
  // Every holder gives three lines: who holds the lock, the owner file, and what to do; a missing
  // pid or time shows as "(unknown)".
  lines.push_back(base::Sprintf("the lock is held by process %s, started %s",
                                holder.pid > 0 ? std::to_string(holder.pid) : "(unknown)",
                                holder.created_at.empty() ? "(unknown)" : holder.created_at));
  lines.push_back("owner file: " + holder.path.string());
  if (holder.alive) {
    lines.push_back("that process still runs on this host; wait for it to finish");
  } else {
    lines.push_back("that process no longer runs on this host; run krv unlock to finish its work");
  }
  return lines;
}

base::Result<std::shared_ptr<Lock>> TakeOver(const fs::path& control_directory,
                                             const std::string& expected_text,
                                             base::RandomSource& random, base::Clock& clock) {
  const fs::path dir = CleanPath(control_directory);
  auto current = ReadOwner(dir / kOwnerFileName);
  if (!current) return base::Fail(current.error());
  // The exact-text comparison refuses the takeover when the owner file vanished or was rewritten
  // after the caller read it, for example by a release or by another takeover.
  if (!current->has_value() || **current != expected_text) return base::Fail(ErrLockBusy());
  auto token = base::RandomHex(random, 16);
  if (!token) return base::Fail(base::Errorf("create lifecycle lock owner: %w", token.error()));
  nlohmann::ordered_json record;
  record["token"] = *token;
  record["pid"] = static_cast<long long>(::getpid());
  record["created_at"] = base::FormatRFC3339Nano(clock.Now());
  // Renaming over the old file replaces it in one step; the new token goes only into the returned
  // Lock, so only that Lock can verify or release the new file.
  if (auto st = ReplaceDurably(dir, kOwnerFileName, record.dump() + "\n", random); !st) {
    return base::Fail(base::Errorf("persist lifecycle lock owner: %w", st.error()));
  }
  return std::make_shared<Lock>(dir / kOwnerFileName, std::move(*token));
}

base::Status WriteJournal(const fs::path& control_directory, const char* name,
                          const nlohmann::json& record) {
  base::SystemRandom random;
  if (auto st = ReplaceDurably(CleanPath(control_directory), name, record.dump() + "\n", random);
      !st) {
    return base::Fail(base::Errorf("write lifecycle journal: %w", st.error()));
  }
  return {};
}

base::Result<std::optional<nlohmann::json>> ReadJournal(const fs::path& control_directory,
                                                        const char* name) {
  auto text = ReadOwner(CleanPath(control_directory) / name);
  if (!text) return base::Fail(base::Errorf("read lifecycle journal: %w", text.error()));
  if (!text->has_value()) return std::optional<nlohmann::json>();
  if ((*text)->size() > kMaxJournalBytes) return base::Fail("lifecycle journal is too large");
  auto parsed = jsonutil::Parse(**text);
  if (!parsed || !parsed->is_object()) return base::Fail("lifecycle journal is damaged");
  return std::optional<nlohmann::json>(std::move(*parsed));
}

base::Status RemoveJournal(const fs::path& control_directory, const char* name) {
  const fs::path dir = CleanPath(control_directory);
  // A journal that is already gone is not an error, so removal can be repeated; the directory is
  // still synced so that the removal itself is durable.
  if (::unlink((dir / name).c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::Errorf("remove lifecycle journal: %w", SysError("remove", dir / name, errno)));
  }
  return SyncDirectory(dir);
}

}  // namespace krv::lifecycle
