#pragma once

// Argon2id password hashes in the PHC string form that core verifies at login.
// The tool only produces and checks hashes; it never verifies a password.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"

namespace krv::authconfig {

// The one parameter set this installation accepts.
inline constexpr std::uint32_t kArgonMemoryKiB = 65536;
inline constexpr std::uint32_t kArgonPasses = 3;
inline constexpr std::uint32_t kArgonParallelism = 1;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kMinPasswordBytes = 12;
inline constexpr std::size_t kMaxPasswordBytes = 1024;

// 12 to 1024 bytes of valid UTF-8.
bool ValidPassword(std::string_view password);

// "$argon2id$v=19$m=65536,t=3,p=1$<salt>$<key>" with a fresh 16-byte salt from
// random. A password outside the policy, or a failed derivation, is
// ErrConfigInvalid(); a failure of the random source is returned as such.
base::Result<std::string> HashPassword(std::string_view password, base::RandomSource& random);

struct PHC {
  std::uint32_t memory = 0;
  std::uint32_t passes = 0;
  std::uint32_t parallelism = 0;
  std::string salt;  // 16 bytes
  std::string key;   // 32 bytes
};

// Parses a stored hash strictly: only the parameter set above, canonical
// unpadded Base64 of exactly 16 and 32 bytes. Failure is ErrConfigInvalid().
base::Result<PHC> ParsePHC(std::string_view text);

// Standard Base64 without padding, and its strict inverse (no padding, zero
// padding bits, only the standard alphabet).
std::string Base64RawEncode(std::string_view bytes);
bool Base64RawDecode(std::string_view text, std::string& out);

// Overwrites the bytes of a secret in place with zeros, in a way the compiler keeps.
void Cleanse(std::string& secret);

// A password held only as long as needed: zeroed when destroyed.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  ~SecretString() { Cleanse(value_); }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  // Moves copy and then wipe the source, so no stale bytes stay behind in a
  // short string's inline buffer.
  SecretString(SecretString&& other) noexcept : value_(other.value_) { Cleanse(other.value_); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      Cleanse(value_);
      value_ = other.value_;
      Cleanse(other.value_);
    }
    return *this;
  }
  std::string& value() { return value_; }
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

}  // namespace krv::authconfig
