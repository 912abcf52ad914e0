#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace krv::base {

// Source of random bytes. Production code uses SystemRandom (the kernel's
// cryptographic source); tests pass their own.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Result<std::string> Bytes(std::size_t count) = 0;
};

class SystemRandom final : public RandomSource {
 public:
  Result<std::string> Bytes(std::size_t count) override;
};

// count random bytes as 2*count lower-case hexadecimal digits.
Result<std::string> RandomHex(RandomSource& random, std::size_t count);

}  // namespace krv::base
