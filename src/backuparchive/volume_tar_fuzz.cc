// Fuzz harness: the volume tar reader, the stream restore hands the volume
// import, and the importer's own tar, checked against each other. For every
// input the reader accepts:
//   - the rewritten stream reads back to exactly the same entries and bytes,
//     and rewriting it again changes nothing;
//   - busybox's tar (Debian's busybox-static, the tar the volume import runs)
//     lists the rewritten stream exactly as the reader listed the input:
//     the same entries in the same order, each with its type, permission
//     bits, owner, size, modification time and name, and nothing else.
// For every input the reader refuses, the rewritten stream fails too and
// never ends as if complete. Each input is checked as it is and, where that
// differs, with the checksums of its tar headers made right.
//
// KRV_FUZZ_BUSYBOX names another busybox (default /bin/busybox); the harness
// stops at its first input when there is none, rather than fuzz half the
// comparison.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backuparchive/testing/busybox_listing.h"
#include "backuparchive/volume_tar.h"

namespace {

using krv::backuparchive::StreamReadFunc;
using krv::backuparchive::VolumeTarEntry;
using krv::backuparchive::VolumeTarReader;
using krv::backuparchive::VolumeTarRewriter;

StreamReadFunc From(std::string_view bytes) {
  return [bytes, at = std::size_t{0}](std::span<char> into) mutable -> krv::base::Result<std::size_t> {
    // Odd piece sizes exercise reads that end inside a block.
    const std::size_t n = std::min({into.size(), bytes.size() - at, std::size_t{333}});
    std::copy_n(bytes.data() + at, n, into.data());
    at += n;
    return n;
  };
}

using Listing = std::vector<std::pair<VolumeTarEntry, std::string>>;

krv::base::Result<Listing> Read(std::string_view bytes) {
  VolumeTarReader reader(From(bytes));
  Listing listing;
  for (;;) {
    auto next = reader.Next();
    if (!next) return std::unexpected(next.error());
    if (!*next) return listing;
    std::string data;
    char buffer[700];
    for (;;) {
      auto n = reader.ReadData(std::span<char>(buffer));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      data.append(buffer, *n);
    }
    listing.emplace_back(std::move(**next), std::move(data));
  }
}

krv::base::Result<std::string> Rewrite(std::string_view bytes) {
  VolumeTarRewriter rewriter(From(bytes));
  std::string out;
  char buffer[1000];
  for (;;) {
    auto n = rewriter.Read(std::span<char>(buffer));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

[[noreturn]] void Stop(const char* why) {
  std::fprintf(stderr, "volume_tar_fuzz: %s\n", why);
  std::abort();
}

std::string Busybox() {
  const char* named = std::getenv("KRV_FUZZ_BUSYBOX");
  return named != nullptr && *named != '\0' ? named : "/bin/busybox";
}

// A file in memory, emptied for each use.
class MemFile {
 public:
  explicit MemFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
    if (fd_ < 0) Stop("memfd_create failed");
  }
  void Reset() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) Stop("cannot empty a memory file");
  }
  void Fill(std::string_view bytes) {
    Reset();
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) Stop("cannot write a memory file");
      done += static_cast<std::size_t>(n);
    }
    if (::lseek(fd_, 0, SEEK_SET) != 0) Stop("cannot rewind a memory file");
  }
  std::string Contents() const {
    std::string out;
    char buffer[8192];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
      if (n < 0) Stop("cannot read a memory file");
      if (n == 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct BusyboxResult {
  int status = -1;
  std::string out;
  std::string err;
};

// "busybox tar -tvf -" over stream, in UTC.
BusyboxResult BusyboxList(std::string_view stream) {
  static const std::string busybox = Busybox();
  static MemFile in("tar-in"), out("tar-out"), err("tar-err");
  in.Fill(stream);
  out.Reset();
  err.Reset();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd(), 2);
  std::string argv_store[] = {busybox, "tar", "-tvf", "-"};
  char* argv[] = {argv_store[0].data(), argv_store[1].data(), argv_store[2].data(), argv_store[3].data(), nullptr};
  std::string tz = "TZ=UTC0";
  char* envp[] = {tz.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, busybox.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Stop("cannot run busybox (busybox-static, or KRV_FUZZ_BUSYBOX)");
  BusyboxResult result;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  result.status = status;
  result.out = out.Contents();
  result.err = err.Contents();
  return result;
}


// The input with the checksum of every block that carries a tar magic made
// right, so that mutations of header fields reach the reader's other checks
// (and, where accepted, busybox) instead of ending at the checksum.
std::string WithValidChecksums(std::string_view input) {
  std::string out(input);
  for (std::size_t at = 0; at + 512 <= out.size(); at += 512) {
    char* h = out.data() + at;
    if (std::memcmp(h + 257, "ustar", 5) != 0) continue;
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
    std::snprintf(h + 148, 7, "%06o", sum);
    h[154] = '\0';
    h[155] = ' ';
  }
  return out;
}

void Check(std::string_view input) {
  auto listed = Read(input);
  auto rewritten = Rewrite(input);
  if (!listed) {
    if (rewritten) Stop("the reader refused a stream the rewriter completed");
    return;
  }
  if (!rewritten) Stop("the rewriter refused a stream the reader accepted");
  auto again = Read(*rewritten);
  if (!again || *again != *listed) Stop("the rewritten stream reads back differently");
  auto twice = Rewrite(*rewritten);
  if (!twice || *twice != *rewritten) Stop("rewriting the rewritten stream changed it");

  const BusyboxResult busybox = BusyboxList(*rewritten);
  if (!WIFEXITED(busybox.status) || WEXITSTATUS(busybox.status) != 0 || !busybox.err.empty()) {
    std::fprintf(stderr, "busybox status %d: %s\n", busybox.status, busybox.err.c_str());
    Stop("busybox refused the rewritten stream");
  }
  std::vector<VolumeTarEntry> entries;
  for (const auto& [entry, bytes] : *listed) entries.push_back(entry);
  if (!krv::backuparchive::testing::BusyboxListsTheEntries(busybox.out, entries)) {
    std::fprintf(stderr, "busybox listed:\n%s", busybox.out.c_str());
    Stop("busybox lists the rewritten stream differently from the reader");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(input);
  const std::string fixed = WithValidChecksums(input);
  if (fixed != input) Check(fixed);
  return 0;
}
