/*
 * Tests the password policy, fresh hashing, strict PHC parsing, Base64 round trips and
 * SecretString moves. CountingRandom makes the salt predictable and BrokenRandom makes the random
 * source fail. One test compares a hash with the argon2 command-line tool when that tool is
 * installed, using the same salt.
 */
#include "authconfig/password.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "authconfig/errors.h"
#include "base/random.h"

namespace krv::authconfig {
namespace {

class CountingRandom final : public base::RandomSource {
 public:
  base::Result<std::string> Bytes(std::size_t count) override {
    std::string out(count, '\0');
    // Bytes count up from 1 across calls on one object, so the first 16-byte salt is 1 through 16.
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<char>(next_++);
    return out;
  }

 private:
  unsigned char next_ = 1;
};

class BrokenRandom final : public base::RandomSource {
 public:
  base::Result<std::string> Bytes(std::size_t) override { return base::Fail("entropy gone"); }
};

// 22 and 43 'A' characters are the unpadded encodings of 16 and 32 zero bytes.
const std::string kSalt = std::string(22, 'A');
const std::string kKey = std::string(43, 'A');
const std::string kGood = "$argon2id$v=19$m=65536,t=3,p=1$" + kSalt + "$" + kKey;

TEST(PasswordTest, PolicyCountsBytesAndRequiresUTF8) {
  EXPECT_FALSE(ValidPassword(std::string(11, 'a')));
  EXPECT_TRUE(ValidPassword(std::string(12, 'a')));
  EXPECT_TRUE(ValidPassword(std::string(1024, 'a')));
  EXPECT_FALSE(ValidPassword(std::string(1025, 'a')));
  std::string multibyte;
  // Twelve two-byte characters make 24 bytes. This passes because the policy counts bytes, not
  // characters.
  for (int i = 0; i < 12; ++i) multibyte += "\xc3\xa9";  // é
  EXPECT_TRUE(ValidPassword(multibyte));
  EXPECT_FALSE(ValidPassword("abcdefghijk\xff"));
  EXPECT_FALSE(ValidPassword("abcdefghij\xed\xa0\x80"));  // a surrogate
}

TEST(PasswordTest, HashesAreFreshAndParse) {
  base::SystemRandom random;
  auto a = HashPassword("correct horse battery", random);
  auto b = HashPassword("correct horse battery", random);
  ASSERT_TRUE(a && b);
  // A fresh salt for each call makes two hashes of the same password differ.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->rfind("$argon2id$v=19$m=65536,t=3,p=1$", 0), 0u);
  // 31 prefix characters, then 22 salt characters, 1 '$' and 43 key characters: 97 in total.
  EXPECT_EQ(a->size(), 31u + 22u + 1u + 43u);
  auto parsed = ParsePHC(*a);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->salt.size(), 16u);
  EXPECT_EQ(parsed->key.size(), 32u);
  EXPECT_TRUE(ParsePHC(*b));
}

TEST(PasswordTest, HashRefusesPolicyAndPassesRandomFailureOn) {
  CountingRandom random;
  auto short_pw = HashPassword("short", random);
  ASSERT_FALSE(short_pw);
  EXPECT_TRUE(short_pw.error().Is(ErrConfigInvalid()));
  BrokenRandom broken;
  auto failed = HashPassword("long enough password", broken);
  ASSERT_FALSE(failed);
  // A random-source error is passed through with its own message, not mapped to ErrConfigInvalid.
  EXPECT_EQ(failed.error().Message(), "entropy gone");
}

// The argon2 reference tool computes the same key from the same salt.
TEST(PasswordTest, AgreesWithTheReferenceTool) {
  if (std::system("command -v argon2 >/dev/null 2>&1") != 0) GTEST_SKIP() << "argon2 tool missing";
  CountingRandom random;
  auto hash = HashPassword("correct horse battery", random);
  ASSERT_TRUE(hash);
  // The salt bytes are 1..16; the tool takes the salt as text.
  std::string salt;
  for (int i = 1; i <= 16; ++i) salt += static_cast<char>(i);
  // The salt goes to the tool as shell text, which cannot contain a NUL. Bytes 1 through 16
  // contain none.
  ASSERT_EQ(salt.find('\0'), std::string::npos);
  const std::string salt_file = "/tmp/krv-argon2-salt";
  std::ofstream(salt_file, std::ios::binary) << salt;
  // -m takes the base-2 logarithm of the memory in KiB: 2^16 = 65536 matches kArgonMemoryKiB. -e
  // prints the PHC string, so it compares directly with our hash.
  FILE* pipe = ::popen(
      "printf %s 'correct horse battery' | argon2 \"$(cat /tmp/krv-argon2-salt)\" -id -m 16 -t 3 "
      "-p 1 -l 32 -e",
      "r");
  ASSERT_NE(pipe, nullptr);
  char buf[512] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ::pclose(pipe);
  std::remove(salt_file.c_str());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  EXPECT_EQ(out, *hash);
}

TEST(PasswordTest, ParsePHCIsStrict) {
  // kGood is the baseline: each bad entry below changes one part of it.
  ASSERT_TRUE(ParsePHC(kGood));
  // A salt of 21 characters decodes to 15 bytes; one whose last character
  // carries non-zero padding bits is not canonical.
  const std::vector<std::string> bad = {
      "",
      std::string(257, 'a'),
      "$argon2i$v=19$m=65536,t=3,p=1$" + kSalt + "$" + kKey,
      "$argon2id$v=16$m=65536,t=3,p=1$" + kSalt + "$" + kKey,
      "$argon2id$v=19$m=65536,t=3,p=2$" + kSalt + "$" + kKey,
      "$argon2id$v=19$m=065536,t=3,p=1$" + kSalt + "$" + kKey,
      "$argon2id$v=19$m=65536,t=4,p=1$" + kSalt + "$" + kKey,
      "$argon2id$v=19$t=3,m=65536,p=1$" + kSalt + "$" + kKey,
      "$argon2id$v=19$m=65536,t=3$" + kSalt + "$" + kKey,
      "$argon2id$v=19$m=65536,t=3,p=1,k=1$" + kSalt + "$" + kKey,
      "$argon2id$v=19$m=+65536,t=3,p=1$" + kSalt + "$" + kKey,
      "$argon2id$v=19$m=65536,t=3,p=1$" + kSalt + "==$" + kKey,
      "$argon2id$v=19$m=65536,t=3,p=1$" + std::string(21, 'A') + "$" + kKey,
      "$argon2id$v=19$m=65536,t=3,p=1$" + std::string(21, 'A') + "B$" + kKey,
      "$argon2id$v=19$m=65536,t=3,p=1$" + kSalt + "$" + std::string(42, 'A'),
      "$argon2id$v=19$m=65536,t=3,p=1$" + kSalt + "$" + std::string(42, 'A') + "B",
      "$argon2id$v=19$m=65536,t=3,p=1$" + kSalt + "$" + kKey + "$",
      "argon2id$v=19$m=65536,t=3,p=1$" + kSalt + "$" + kKey,
      "$argon2id$v=19$m=65536,t=3,p=1$" + std::string(21, 'A') + "\n$" + kKey,
      "$argon2id$v=19$m=65536,t=3,p=1$" + kSalt + "$" + std::string(42, 'A') + "-",
  };
  // Every malformed hash fails, and only with ErrConfigInvalid.
  for (const std::string& text : bad) {
    auto parsed = ParsePHC(text);
    EXPECT_FALSE(parsed) << text;
    if (!parsed) {
      EXPECT_TRUE(parsed.error().Is(ErrConfigInvalid()));
    }
  }
}

TEST(PasswordTest, Base64RoundTripsEveryLength) {
  std::string bytes;
  // Lengths 0 through 39 cover all three remainders mod 3, with varied byte values.
  for (int n = 0; n < 40; ++n) {
    std::string decoded;
    ASSERT_TRUE(Base64RawDecode(Base64RawEncode(bytes), decoded)) << n;
    EXPECT_EQ(decoded, bytes);
    bytes += static_cast<char>(n * 37 + 11);
  }
  std::string out;
  // "A" has length mod 4 == 1. "AA" decodes to one zero byte with zero leftover bits.
  EXPECT_FALSE(Base64RawDecode("A", out));
  EXPECT_FALSE(Base64RawDecode("AB", out));  // padding bits set
  EXPECT_TRUE(Base64RawDecode("AA", out));
}

TEST(PasswordTest, SecretStringZeroesOnMove) {
  SecretString a(std::string("secret password"));
  SecretString b(std::move(a));
  // The move constructor cleanses the source, so the moved-from string is empty.
  EXPECT_TRUE(a.value().empty());
  EXPECT_EQ(b.value(), "secret password");
}

}  // namespace
}  // namespace krv::authconfig
