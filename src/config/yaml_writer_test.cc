/*
 * Round-trips values through YamlWriter and the strict loader: every string must read back as the
 * same !!str scalar, and numbers, booleans, null and empty collections must keep their kinds.
 * Unbalanced, repeated or stray calls must make Finish fail.
 */
#include "config/yaml_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/yaml_strict.h"

namespace krv::config {
namespace {

TEST(YamlWriter, WritesBlockYamlThatReadsBackTheSameValues) {
  // Each entry is one that a plain scalar could turn into another type or break: numeric and
  // sexagesimal forms, YAML 1.1 booleans, null spellings, leading indicators, control and
  // non-ASCII text, and leading or trailing spaces. The split "a\x01" "b" stops the hex escape
  // from also taking the b.
  const std::vector<std::string> strings = {
      "plain text", "", "12", "0x1F", "1.5", "1e3", ".inf", "true", "FALSE", "yes", "off", "y", "~", "null",
      "1_000", "12:30", "1.2.3", "-", "a: b", "#hash", "- item", "multi\nline\n", "tab\there", "quote ' and \"",
      "ärvíztűrő", "  padded  ", "*alias", "&anchor", "!tag", "%", "@", "`", "{x}", "[y]", "a\x01" "b",
  };
  YamlWriter writer(4);
  writer.BeginMapping();
  writer.Key("strings").BeginSequence();
  for (const std::string& s : strings) writer.String(s);
  writer.EndSequence();
  // The largest uint64 must still resolve as !!int, and Float(2) as !!float even though the value
  // is whole.
  writer.Key("int").Int(-42).Key("uint").Uint(18446744073709551615u).Key("float").Float(2).Key("bool").Bool(true);
  writer.Key("null").Null().Key("empty map").BeginMapping().EndMapping().Key("empty list").BeginSequence().EndSequence();
  writer.Key("nested").BeginMapping().Key("inner").BeginMapping().Key("k").String("v").EndMapping().EndMapping();
  writer.EndMapping();
  auto text = writer.Finish();
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_THAT(*text, ::testing::HasSubstr("nested:\n    inner:\n        k: v\n"));
  EXPECT_THAT(*text, ::testing::HasSubstr("empty map: {}\n"));
  EXPECT_THAT(*text, ::testing::HasSubstr("ärvíztűrő"));

  auto docs = LoadDocuments(*text);
  ASSERT_TRUE(docs.has_value()) << docs.error().Message() << "\n" << *text;
  ASSERT_EQ(docs->size(), 1u);
  const YamlNode doc = docs->front();
  ASSERT_EQ(doc["strings"].size(), strings.size());
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const YamlNode node = doc["strings"][i];
    EXPECT_EQ(ResolvedTag(node), "!!str") << strings[i] << "\n" << *text;
    EXPECT_EQ(node.Scalar(), strings[i]);
    bool flag = false;
    EXPECT_FALSE(DecodeStrict(node, flag).has_value()) << strings[i];  // never read as a boolean
  }
  std::int64_t number = 0;
  ASSERT_TRUE(DecodeStrict(doc["int"], number).has_value());
  EXPECT_EQ(number, -42);
  EXPECT_EQ(ResolvedTag(doc["uint"]), "!!int");
  EXPECT_EQ(ResolvedTag(doc["float"]), "!!float");
  EXPECT_EQ(ResolvedTag(doc["bool"]), "!!bool");
  EXPECT_TRUE(doc["null"].IsNull());
  EXPECT_TRUE(doc["empty map"].IsMap());
  EXPECT_TRUE(doc["empty list"].IsSequence());
}

TEST(YamlWriter, ReportsMisuse) {
  YamlWriter unbalanced;
  unbalanced.BeginMapping().Key("a");
  EXPECT_FALSE(unbalanced.Finish().has_value());

  YamlWriter twice;
  twice.String("x");
  ASSERT_TRUE(twice.Finish().has_value());
  // A writer is finished after one successful Finish, so asking again fails.
  EXPECT_FALSE(twice.Finish().has_value());

  YamlWriter stray;
  // Ending a sequence that was never begun is the failure here, and Finish reports it with the
  // yaml prefix.
  stray.EndSequence();
  auto text = stray.Finish();
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().Message(), ::testing::StartsWith("yaml: "));
}

}  // namespace
}  // namespace krv::config
