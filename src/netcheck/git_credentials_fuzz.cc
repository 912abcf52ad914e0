// Fuzz harness: the Git credentials file (netcheck::MatchCredentials) and
// the SSH form of a Git remote (netcheck::detail::SSHTargetOf).
//
// The input's first line is the remote, the rest the credentials file. A
// credential found must be made of bytes of the file; an SSH target must
// be complete and carry no byte that could leave its quotes in the command.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "netcheck/git_internal.h"
#include "netcheck/netcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view remote = input.substr(0, newline);
  const std::string_view file =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  auto found = krv::netcheck::MatchCredentials(file, remote);
  if (found && *found) {
    // Percent-decoding only ever shortens what was written.
    if ((*found)->username.size() + (*found)->password.size() > file.size()) std::abort();
  }
  if (!found && !found.error().Is(krv::netcheck::ErrInvalidCredentials()) &&
      !found.error().Is(krv::netcheck::ErrRemoteUnavailable())) {
    std::abort();
  }

  auto target = krv::netcheck::detail::SSHTargetOf(remote);
  if (target) {
    if (target->user.empty() || target->host.empty() || target->port == 0) std::abort();
    if (target->path.find_first_of(std::string_view("'\r\n\0", 4)) != std::string::npos)
      std::abort();
  }
  return 0;
}
