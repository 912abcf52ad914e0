/*
 * Fills a buffer from the kernel's getrandom source, and hex-encodes bytes drawn from any
 * RandomSource.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/format.h"

namespace krv::base {

Result<std::string> SystemRandom::Bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  // Reads may return fewer bytes than asked for, so the loop resumes at the current offset and
  // retries after EINTR.
  while (done < count) {
    ssize_t n = getrandom(out.data() + done, count - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("random source is unavailable");
    }
    done += static_cast<std::size_t>(n);
  }
  return out;
}

Result<std::string> RandomHex(RandomSource& random, std::size_t count) {
  auto bytes = random.Bytes(count);
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

}  // namespace krv::base
