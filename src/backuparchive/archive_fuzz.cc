// Fuzz harness: the archive reader of restore, with the input taken both as
// a whole backup archive (ZIP directory, members, manifest, volume tars:
// InspectArchive) and as one volume's tar stream (CheckVolumeTar).
//
// Neither may crash, hang or read outside the input; an accepted archive's
// entries must all carry the strict member path form.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "backuparchive/preflight.h"
#include "backuparchive/volume_tar.h"
#include "base/unique_fd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  krv::base::UniqueFd fd(::memfd_create("archive", MFD_CLOEXEC));
  if (!fd.Valid()) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd.Get(), data + done, size - done);
    if (n <= 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  krv::backuparchive::PreflightLimits limits;
  limits.MaxMembers = 64;
  limits.MaxUncompressedBytes = 16 << 20;
  auto inspected = krv::backuparchive::InspectArchive(krv::base::Context::Background(), fd.Get(), size, limits);
  if (inspected) {
    for (const auto& entry : inspected->Entries) {
      if (!krv::backuparchive::validateArchiveMemberPath(entry.Path)) std::abort();
    }
  }

  std::size_t at = 0;
  (void)krv::backuparchive::CheckVolumeTar([&](std::span<char> into) -> krv::base::Result<std::size_t> {
    const std::size_t n = std::min(into.size(), size - at);
    std::copy_n(data + at, n, into.data());
    at += n;
    return n;
  });
  return 0;
}
