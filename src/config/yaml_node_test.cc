/*
 * Tests for ParseYaml and YamlNode. They check that kinds, tags, styles and lines survive parsing,
 * and that repeated and complex keys stay in the tree. They also check that aliases share their
 * anchored node, how a stream splits into documents and stops at a limit, and that broken or
 * deeply nested input fails quickly with the expected message prefix.
 */
#include "config/yaml_node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace krv::config {
namespace {

using ::testing::StartsWith;
using Kind = YamlNode::Kind;
using Style = YamlNode::Style;

// Expects exactly one document. On a parse error or any other count it records a test failure and
// returns an undefined node, so the calling test goes on with lookups that find nothing.
YamlNode One(std::string_view text) {
  auto documents = ParseYaml(text);
  EXPECT_TRUE(documents.has_value()) << (documents ? "" : documents.error().Message());
  if (!documents || documents->size() != 1) {
    ADD_FAILURE() << "want one document";
    return YamlNode();
  }
  return documents->front();
}

TEST(YamlNode, KeepsKindsTagsStylesAndLines) {
  YamlNode doc = One(
      "plain: text\n"
      "single: 'null'\n"
      "double: \"12\"\n"
      "literal: |\n"
      "  two\n"
      "  lines\n"
      "tagged: !!str 0012\n"
      "nonspecific: ! 12\n"
      "custom: !thing x\n"
      "nulls: [~, null, NULL, !!null '']\n"
      "empty:\n"
      "flow: {a: 1}\n"
      "block:\n"
      "  - x\n");
  ASSERT_TRUE(doc.IsMap());
  EXPECT_EQ(doc.style(), Style::kBlock);
  EXPECT_EQ(doc.Line(), 1);

  std::vector<std::string> keys;
  for (const YamlEntry& entry : doc.Entries()) keys.push_back(entry.key.Scalar());
  EXPECT_EQ(keys, (std::vector<std::string>{"plain", "single", "double", "literal", "tagged", "nonspecific", "custom",
                                            "nulls", "empty", "flow", "block"}));

  EXPECT_EQ(doc["plain"].kind(), Kind::kScalar);
  EXPECT_EQ(doc["plain"].style(), Style::kPlain);
  EXPECT_EQ(doc["plain"].Tag(), "");
  EXPECT_EQ(doc["single"].kind(), Kind::kScalar);  // quoted null words are strings
  EXPECT_EQ(doc["single"].style(), Style::kSingleQuoted);
  EXPECT_EQ(doc["double"].style(), Style::kDoubleQuoted);
  EXPECT_EQ(doc["literal"].Scalar(), "two\nlines\n");
  EXPECT_EQ(doc["literal"].style(), Style::kLiteral);
  EXPECT_EQ(doc["literal"].Line(), 4);
  EXPECT_EQ(doc["tagged"].Tag(), "tag:yaml.org,2002:str");
  EXPECT_EQ(doc["tagged"].Scalar(), "0012");
  EXPECT_EQ(doc["nonspecific"].Tag(), "!");
  EXPECT_EQ(doc["custom"].Tag(), "!thing");

  const YamlNode nulls = doc["nulls"];
  ASSERT_EQ(nulls.size(), 4u);
  EXPECT_EQ(nulls.style(), Style::kFlow);
  // Elements 0 to 2 are "~", "null" and "NULL", plain and untagged, so they resolve to null.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(nulls[i].IsNull()) << i;
  EXPECT_TRUE(nulls[3].IsScalar());  // an explicitly tagged scalar is kept as written
  EXPECT_TRUE(doc["empty"].IsNull());
  // A key written with no value still yields a defined node, unlike a missing key.
  EXPECT_TRUE(doc["empty"].IsDefined());
  EXPECT_EQ(doc["flow"]["a"].Scalar(), "1");
  EXPECT_EQ(doc["block"][std::size_t{0}].Scalar(), "x");
  EXPECT_EQ(doc["block"][std::size_t{0}].Line(), 14);

  // Lookups that find nothing give a node outside the document.
  EXPECT_FALSE(doc["missing"].IsDefined());
  // Chained lookups on an undefined node keep returning undefined null nodes instead of failing.
  EXPECT_TRUE(doc["missing"]["deeper"].IsNull());
  EXPECT_EQ(doc["missing"].Line(), 0);
  EXPECT_FALSE(doc["block"][std::size_t{5}].IsDefined());
}

TEST(YamlNode, RepeatedKeysAndComplexKeysStayInTheTree) {
  YamlNode doc = One("k: 1\nk: 2\n? [a]\n: 3\n");
  ASSERT_EQ(doc.Entries().size(), 3u);
  EXPECT_EQ(doc.Entries()[1].key.Line(), 2);
  EXPECT_EQ(doc["k"].Scalar(), "1");  // the first one
  EXPECT_TRUE(doc.Entries()[2].key.IsSequence());
}

TEST(YamlNode, AliasesShareTheirAnchor) {
  YamlNode doc = One("base: &b {x: 1}\nuse: *b\nlist: [*b, *b]\n");
  EXPECT_EQ(doc["base"].Anchor(), "b");
  EXPECT_FALSE(doc["base"].IsAlias());
  EXPECT_TRUE(doc["use"].IsAlias());
  EXPECT_EQ(doc["use"].Anchor(), "b");
  EXPECT_EQ(doc["use"]["x"].Scalar(), "1");
  EXPECT_EQ(doc["list"][std::size_t{1}]["x"].Line(), 1);

  // A billion laughs stays as small as its text: every level shares the one below.
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level holds ten aliases of the level below, so level 29 would stand for 10^30 copies of
  // "x" if aliases were expanded. For i = 1 the line reads "l1: &l1 [*l0, *l0, ...]".
  for (int i = 1; i < 30; ++i) {
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", *l" : "*l") + std::to_string(i - 1);
    text += "]\n";
  }
  YamlNode laughs = One(text);
  EXPECT_EQ(laughs["l29"][std::size_t{0}].Anchor(), "l28");
}

TEST(YamlNode, Documents) {
  // A stream holding only a comment has no documents at all.
  auto none = ParseYaml("# only a comment\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto three = ParseYaml("a: 1\n---\n---\n- b\n");
  ASSERT_TRUE(three.has_value());
  ASSERT_EQ(three->size(), 3u);
  // The empty document between the two "---" markers is null.
  EXPECT_TRUE((*three)[1].IsNull());
  EXPECT_TRUE((*three)[2].IsSequence());
  EXPECT_EQ((*three)[2].Line(), 4);

  // Anchors belong to their document.
  EXPECT_FALSE(ParseYaml("a: &x 1\n---\nb: *x\n").has_value());

  // Asking for the first document stops before a broken second one.
  auto first = ParseYaml("a: 1\n---\n[broken\n", 1);
  // With max_documents 1, parsing returns at the first document end, so the unterminated flow
  // sequence is never read.
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->size(), 1u);
  EXPECT_FALSE(ParseYaml("a: 1\n---\n[broken\n").has_value());
}

TEST(YamlNode, RefusesBrokenInputPromptly) {
  struct Case {
    std::string text;
    std::string want;  // message prefix
  };
  // Every case must fail within five seconds, with a message starting with the given prefix. The
  // two depth cases fail at the 1001st opening bracket, before any closing bracket is read.
  const std::vector<Case> cases = {
      // Stray commas at document level, which once made parsing loop for ever.
      {",", "yaml: line 1: "},
      {"\"x\",", "yaml: line 1: "},
      {"[a],", "yaml: line 1: "},
      {"{schemaVersion: 2},", "yaml: line 1: "},
      {"a: 1\n,\n", "yaml: line 2: "},
      {"a: [1, 2\nb: 3\n", "yaml: line "},
      {"a: 'open\n", "yaml: line "},
      {"a: *nowhere\n", "yaml: line 1: unknown anchor 'nowhere' referenced"},
      // An anchor is usable only once its node is complete: no node contains itself.
      {"a: &s [1, *s]\n", "yaml: line 1: unknown anchor 's' referenced"},
      {"a: 1\nb: \xff\n", "yaml: line 2: invalid leading UTF-8 octet"},
      {std::string(kMaxYamlDepth + 1, '['), "yaml: line 1: exceeded max depth of 1000"},
      {std::string(100000, '{') + std::string(100000, '}'), "yaml: line 1: exceeded max depth of 1000"},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto parsed = ParseYaml(c.text);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.text.substr(0, 40);
    ASSERT_FALSE(parsed.has_value()) << c.text.substr(0, 40);
    EXPECT_THAT(parsed.error().Message(), StartsWith(c.want)) << c.text.substr(0, 40);
  }

  // Nesting up to the limit is fine.
  std::string deep = std::string(kMaxYamlDepth, '[') + std::string(kMaxYamlDepth, ']');
  // Exactly kMaxYamlDepth nested sequences stay within the limit, since the check counts only
  // collections already open.
  EXPECT_TRUE(ParseYaml(deep).has_value());
}

}  // namespace
}  // namespace krv::config
