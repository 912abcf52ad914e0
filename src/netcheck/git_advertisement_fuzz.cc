// Fuzz harness: Git reference advertisements (netcheck::AdvertisesBranch).
//
// The input's first line is the branch, the rest the reply. The answer must
// equal a plain reading of the rule: some line, cut at its first NUL, ends
// with " refs/heads/<branch>".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "netcheck/netcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view branch = input.substr(0, newline);
  const std::string_view reply = input.substr(newline + 1);

  const std::string suffix = " refs/heads/" + std::string(branch);
  bool expected = false;
  std::size_t start = 0;
  while (start < reply.size()) {
    std::size_t end = reply.find('\n', start);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = reply.substr(start, end - start);
    const std::size_t nul = line.find('\0');
    if (nul != std::string_view::npos) line = line.substr(0, nul);
    if (line.size() >= suffix.size() && line.substr(line.size() - suffix.size()) == suffix)
      expected = true;
    start = end + 1;
  }
  if (krv::netcheck::AdvertisesBranch(reply, branch) != expected) std::abort();
  return 0;
}
