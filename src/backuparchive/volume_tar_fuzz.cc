// Fuzz harness: the volume tar reader and the stream restore hands the volume
// import, checked against each other. For every input the reader accepts, the
// rewritten stream must read back to exactly the same entries and bytes, and
// rewriting it again must change nothing; for every input it refuses, the
// rewritten stream must fail too, never end as if complete.
//
// The comparison runs in process: the rewritten stream is read back by the
// same reader. That busybox's tar extracts exactly what this reader lists is
// shown by volume_tar_test, which runs busybox on such streams.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto listed = Read(input);
  auto rewritten = Rewrite(input);
  if (!listed) {
    if (rewritten) std::abort();
    return 0;
  }
  if (!rewritten) std::abort();
  auto again = Read(*rewritten);
  if (!again || *again != *listed) std::abort();
  auto twice = Rewrite(*rewritten);
  if (!twice || *twice != *rewritten) std::abort();
  return 0;
}
