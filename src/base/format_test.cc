/*
 * Checks Sprintf's verbs and its missing-argument marker, Quote's escapes for controls, invalid
 * UTF-8 and non-printable code points, and that Errorf keeps only %w arguments as causes.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace krv::base {
namespace {

TEST(FormatTest, Verbs) {
  EXPECT_EQ(Sprintf("%s=%d %t %x %v", "a", -5, true, 255u, 1.5), "a=-5 true ff 1.5");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // %x on text hex-encodes each byte instead of reading a number.
  EXPECT_EQ(Sprintf("%x", std::string("\x01\xab", 2)), "01ab");
  // One argument for two verbs: the second renders as a visible marker instead of failing.
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", std::uint32_t{10001}), "10001");
}

TEST(FormatTest, QuoteEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"-h", "\"-h\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"a\xd8\x9c" "b", "\"a\\u061cb\""},
      {"\xe1\xa0\x8e", "\"\\u180e\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatTest, ErrorfKeepsEveryWrappedCause) {
  const Error a("first");
  const Error b("second");
  Error e = Errorf("publish: %v; restore: %w", a, b);
  EXPECT_EQ(e.Message(), "publish: first; restore: second");
  EXPECT_TRUE(e.Is(b));
  // %v copies only the text of a, so a is not a cause.
  EXPECT_FALSE(e.Is(a));
}

}  // namespace
}  // namespace krv::base
