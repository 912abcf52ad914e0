/*
 * Tests the JSON helpers: the nesting limit that Parse enforces, the single error message it gives
 * for any malformed text, and the scan that finds where a leading object ends.
 */
#include "jsonutil/json.h"
#include "jsonutil/leading.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace krv::jsonutil {
namespace {

TEST(JsonTest, DepthIsBoundedBeforeParsing) {
  // A hundred thousand unclosed brackets are both too deep and malformed, and the test expects the
  // depth error, so the depth check has to come first.
  const std::string deep = "{\"ExitCode\":" + std::string(100'000, '[');
  auto parsed = Parse(deep);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().Is(ErrTooDeep()));

  // Exactly kMaxDepth nested arrays still parse, and one more pair around them is refused.
  std::string at_limit = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(at_limit));
  EXPECT_FALSE(Parse("[" + at_limit + "]"));
}

TEST(JsonTest, BracketsInsideStringsDoNotCount) {
  const std::string text = "{\"a\":\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"}";
  auto parsed = Parse(text);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // Five hundred brackets, the escaped quote and five hundred braces make 1001 characters, all
  // kept as string content and none counted as nesting.
  EXPECT_EQ((*parsed)["a"].get<std::string>().size(), 1001u);
}

TEST(JsonTest, SyntaxErrorsAndTrailingTextFail) {
  for (const char* text : {"", "{", "{} {}", "[1,]", "nul", "{\"a\":1} x"}) {
    auto parsed = Parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().Message(), "invalid JSON") << text;
  }
  EXPECT_TRUE(Parse(" {\"a\": [1, 2]}\n"));
}

TEST(JsonTest, LeadingObjectEnd) {
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {
      {"{}", 2},
      {" \n{\"a\":[1,{}]} {}", 14},
      {"{\"a\":\"}\\\"{\"}x", 12},
      {"{\"a\":[}", std::nullopt},
      {"{", std::nullopt},
      {"[]", std::nullopt},
      {"x{}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, end] : cases) EXPECT_EQ(LeadingObjectEnd(text), end) << text;
  EXPECT_TRUE(OnlyWhiteSpace(" \t\r\n"));
  EXPECT_FALSE(OnlyWhiteSpace(" x"));
}

}  // namespace
}  // namespace krv::jsonutil
