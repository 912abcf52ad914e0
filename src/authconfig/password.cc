/*
 * Produces Argon2id password hashes in PHC string form with one fixed parameter set, and parses
 * stored hashes strictly. HashPassword checks the password policy, draws a salt, derives the key
 * with argon2id_hash_raw, and joins the unpadded Base64 salt and key after kPrefix. ParsePHC
 * splits the text on '$' and ',' and accepts only the exact parameters. It decodes salt and key
 * through DecodePart, which re-encodes each to require the canonical form. The derived key buffer
 * is wiped on both the success path and the failure path.
 */
#include "authconfig/password.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <array>
#include <charconv>
#include <vector>

#include "authconfig/errors.h"
#include "authconfig/utf8.h"

namespace krv::authconfig {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// This text must agree with the header constants: HashPassword writes it as it stands, while
// ParsePHC checks each parameter separately against those constants.
constexpr std::string_view kPrefix = "$argon2id$v=19$m=65536,t=3,p=1$";

int AlphabetIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Unpadded Base64 length, rounded up to whole characters: 16 bytes give (128 + 5) / 6 = 22
// characters, and 32 bytes give (256 + 5) / 6 = 43.
std::size_t EncodedLength(std::size_t bytes) { return (bytes * 8 + 5) / 6; }

// A decimal without sign or leading zero, at most 10 digits, equal to want.
bool ParameterIs(std::string_view item, std::string_view name, std::uint32_t want,
                 std::uint32_t& out) {
  // The name must match at the start, so parameters in another order, such as "t=3,m=...", fail
  // here.
  if (item.substr(0, name.size()) != name) return false;
  std::string_view digits = item.substr(name.size());
  if (digits.empty() || digits.size() > 10) return false;
  // "065536" is refused even though its value is equal. A lone "0" stays allowed.
  if (digits.size() > 1 && digits[0] == '0') return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  // The value must equal want exactly, so out only ever receives the expected constant.
  if (value > 0xFFFFFFFFull || value != want) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

// One Base64 part of a hash: the right length, strict decoding, exact size,
// canonical re-encoding.
bool DecodePart(std::string_view text, std::size_t want_bytes, std::string& out) {
  const std::size_t full = EncodedLength(want_bytes);
  // This accepts full or full - 1 characters. For 16 bytes, 21 characters decode to 15 bytes and
  // fail the exact size test below, so the size test is what decides.
  if (text.empty() || text.size() + 1 < full || text.size() > full) return false;
  if (text.find('=') != std::string_view::npos) return false;
  if (!Base64RawDecode(text, out) || out.size() != want_bytes) return false;
  // Re-encoding must reproduce the input. This refuses any other spelling of the same bytes.
  return Base64RawEncode(out) == text;
}

// Empty parts are kept: a leading '$' gives an empty first part, which ParsePHC requires, and
// "a$$b" gives three parts.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

void Cleanse(std::string& secret) {
  // OPENSSL_cleanse writes zeros in a way the optimiser may not remove. clear() then sets the
  // length to zero.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

bool ValidPassword(std::string_view password) {
  return password.size() >= kMinPasswordBytes && password.size() <= kMaxPasswordBytes &&
         ValidUTF8(password);
}

std::string Base64RawEncode(std::string_view bytes) {
  std::string out;
  out.reserve(EncodedLength(bytes.size()));
  std::size_t i = 0;
  // Each full group of 3 bytes becomes 4 characters, taking 6 bits at a time from a 24-bit value.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // A leftover of 1 byte gives 2 characters and a leftover of 2 bytes gives 3, with no '='
  // padding. The unused low bits are zero.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

bool Base64RawDecode(std::string_view text, std::string& out) {
  out.clear();
  // A single trailing character carries only 6 bits, which is never a whole byte, so length mod 4
  // == 1 cannot be valid.
  if (text.size() % 4 == 1) return false;
  std::uint32_t acc = 0;
  int bits = 0;
  // Each 8 bits gathered emit one byte. For "AB", A adds 0 and B adds 1, giving 12 bits: one zero
  // byte is emitted and 4 leftover bits hold 1, so the strict check at the end fails.
  for (char c : text) {
    const int v = AlphabetIndex(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over must be zero (strict decoding).
  return (acc & ((1u << bits) - 1)) == 0;
}

base::Result<std::string> HashPassword(std::string_view password, base::RandomSource& random) {
  // The policy is checked before any randomness is drawn, so a refused password never consumes
  // salt.
  if (!ValidPassword(password)) return base::Fail(ErrConfigInvalid());
  base::Result<std::string> salt = random.Bytes(kSaltBytes);
  if (!salt) return base::Fail(salt.error());
  // A source that returns the wrong number of bytes is treated as an invalid configuration rather
  // than a random failure.
  if (salt->size() != kSaltBytes) return base::Fail(ErrConfigInvalid());
  std::array<unsigned char, kKeyBytes> key{};
  // Passes, memory and parallelism come from the same constants as kPrefix, so the parameters
  // stated in the string match the derivation.
  const int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonParallelism,
                                   password.data(), password.size(), salt->data(), salt->size(),
                                   key.data(), key.size());
  if (rc != ARGON2_OK) {
    OPENSSL_cleanse(key.data(), key.size());
    return base::Fail(ErrConfigInvalid());
  }
  std::string out(kPrefix);
  out += Base64RawEncode(*salt);
  out += '$';
  out += Base64RawEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  // After encoding, the raw key is wiped. The returned string still holds the key in Base64 form.
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

base::Result<PHC> ParsePHC(std::string_view text) {
  const auto invalid = [] { return base::Fail(ErrConfigInvalid()); };
  // The 256-byte cap is applied before any splitting or decoding.
  if (text.empty() || text.size() > 256) return invalid();
  std::vector<std::string_view> parts = Split(text, '$');
  // Exactly six parts: empty, argon2id, v=19, parameters, salt and key. A trailing '$' makes a
  // seventh part and fails.
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id" || parts[2] != "v=19") {
    return invalid();
  }
  std::vector<std::string_view> params = Split(parts[3], ',');
  PHC phc;
  // The parameters must appear as m, t, p in that order, with nothing extra.
  if (params.size() != 3 || !ParameterIs(params[0], "m=", kArgonMemoryKiB, phc.memory) ||
      !ParameterIs(params[1], "t=", kArgonPasses, phc.passes) ||
      !ParameterIs(params[2], "p=", kArgonParallelism, phc.parallelism)) {
    return invalid();
  }
  if (!DecodePart(parts[4], kSaltBytes, phc.salt) || !DecodePart(parts[5], kKeyBytes, phc.key)) {
    return invalid();
  }
  return phc;
}

}  // namespace krv::authconfig
