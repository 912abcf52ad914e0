/*
 * Tests strict YAML decoding end to end. Two small records, Limits and Item, are wired into the
 * decoder with MappingReader-based DecodeNode overloads. Each test parses text with LoadDocuments,
 * decodes it through DecodeStrict, and checks either the decoded fields or the exact combined
 * error text. The type names given through kYamlTypeName are the ones printed in messages, so
 * changing them changes the expected strings.
 */
#include "config/yaml_strict.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace krv::config {
namespace {

using ::testing::HasSubstr;

// There is one field for each scalar decoder type. The default member values are what a missing
// key leaves, because Field decodes only when the key is present.
struct Limits {
  std::int64_t Count = 0;
  std::uint32_t UID = 0;
  double Ratio = 0;
  bool Enabled = false;
  std::vector<std::string> Tags;
};

// The top-level record holds an optional nested record and a name-keyed map, so both the
// std::optional and the std::map DecodeNode templates are exercised.
struct Item {
  std::string Name;
  std::optional<config::Limits> Limits;
  std::map<std::string, std::string> Labels;
};

}  // namespace

// These specialisations must sit in krv::config itself, not in the unnamed namespace, because the
// primary template is declared there. The map and optional templates and the MappingReader calls
// below print these names.
template <>
inline constexpr std::string_view kYamlTypeName<Limits> = "config.limits";
template <>
inline constexpr std::string_view kYamlTypeName<Item> = "config.item";

namespace {

// Each Field marks its key as taken. Finish then reports every key of the mapping that none of
// these five calls asked for.
bool DecodeNode(const YamlNode& node, Limits& out, DecodeErrors& errors) {
  MappingReader reader(node, kYamlTypeName<Limits>, errors);
  reader.Field("count", out.Count)
      .Field("uid", out.UID)
      .Field("ratio", out.Ratio)
      .Field("enabled", out.Enabled)
      .Field("tags", out.Tags);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, Item& out, DecodeErrors& errors) {
  MappingReader reader(node, kYamlTypeName<Item>, errors);
  reader.Field("name", out.Name).OptionalField("limits", out.Limits).Map("labels", out.Labels);
  return reader.Finish();
}

// Expects exactly one document. When there is none, a null node is returned, so the decode still
// runs and the test fails on its own checks.
YamlNode One(std::string_view text) {
  auto docs = LoadDocuments(text);
  EXPECT_TRUE(docs.has_value()) << (docs ? "" : docs.error().Message());
  EXPECT_EQ(docs->size(), 1u);
  return docs->empty() ? YamlNode() : docs->front();
}

// Converts the DecodeStrict status into a Result, so a test checks either the Item or the full
// error message.
base::Result<Item> Decode(std::string_view text) {
  Item item;
  YamlNode node = One(text);
  if (base::Status status = DecodeStrict(node, item); !status) return base::Fail(status.error());
  return item;
}

TEST(YamlStrict, DecodesRecordsAndLeavesMissingKeysAtZero) {
  auto item = Decode(
      "name: one\n"
      "limits:\n"
      "  count: -12\n"
      "  uid: 0x10\n"
      "  ratio: 2.5\n"
      "  enabled: yes\n"
      "  tags: [a, 1, true]\n"
      "labels:\n"
      "  any-key: x\n"
      "  Other.Key: y\n");
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  EXPECT_EQ(item->Name, "one");
  ASSERT_TRUE(item->Limits.has_value());
  EXPECT_EQ(item->Limits->Count, -12);
  // 0x10 is accepted as a hexadecimal integer and gives 16.
  EXPECT_EQ(item->Limits->UID, 16u);
  EXPECT_EQ(item->Limits->Ratio, 2.5);
  // yes is one of the plain YAML 1.1 true words that the bool decoder accepts.
  EXPECT_TRUE(item->Limits->Enabled);
  // Sequence items keep their text as written, so 1 and true become the strings "1" and "true".
  EXPECT_EQ(item->Limits->Tags, (std::vector<std::string>{"a", "1", "true"}));
  EXPECT_EQ(item->Labels, (std::map<std::string, std::string>{{"any-key", "x"}, {"Other.Key", "y"}}));

  // Missing keys leave Limits as nullopt and Labels empty.
  auto empty = Decode("name: two\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->Limits.has_value());
  EXPECT_TRUE(empty->Labels.empty());

  // Null leaves an optional absent; an empty mapping makes it present.
  auto null_limits = Decode("limits: ~\n");
  ASSERT_TRUE(null_limits.has_value());
  EXPECT_FALSE(null_limits->Limits.has_value());
  auto empty_limits = Decode("limits: {}\n");
  ASSERT_TRUE(empty_limits.has_value());
  ASSERT_TRUE(empty_limits->Limits.has_value());
  // The optional decoder value-initialises Limits, so an empty mapping gives a present record with
  // every field at zero.
  EXPECT_EQ(empty_limits->Limits->Count, 0);
}

TEST(YamlStrict, RefusesUnknownKeysAtAnyDepth) {
  auto top = Decode("name: a\nmetadataGeneration: {}\n");
  ASSERT_FALSE(top.has_value());
  // N is the line of the unknown key itself. A single problem uses the one-line "yaml: line N:"
  // form.
  EXPECT_EQ(top.error().Message(), "yaml: line 2: field metadataGeneration not found in type config.item");

  auto nested = Decode("name: a\nlimits:\n  count: 1\n  extra: 2\n");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Message(), "yaml: line 4: field extra not found in type config.limits");

  // Maps keyed by name take any key, but their values are still records.
  auto several = Decode("bogus: 1\nlimits:\n  count: abc\n");
  ASSERT_FALSE(several.has_value());
  // Two problems switch the message to the list form, in document order. Decoding goes on past the
  // first problem, so both are reported.
  EXPECT_EQ(several.error().Message(),
            "yaml: unmarshal errors:\n"
            "  line 1: field bogus not found in type config.item\n"
            "  line 3: cannot unmarshal !!str `abc` into int");
}

TEST(YamlStrict, RefusesDuplicateKeys) {
  auto record = Decode("name: a\nname: b\n");
  ASSERT_FALSE(record.has_value());
  // The second occurrence is the one reported, and the message points back to the line of the
  // first.
  EXPECT_EQ(record.error().Message(), "yaml: line 2: mapping key \"name\" already defined at line 1");

  // A name-keyed map accepts any key but still refuses a repeated one.
  auto map = Decode("labels:\n  k: 1\n  k: 2\n");
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().Message(), "yaml: line 3: mapping key \"k\" already defined at line 2");
}

TEST(YamlStrict, TypeMismatches) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each message names the resolved tag, the scalar's text, and the target type. Quoted "12" and
  // "yes" stay !!str, so they fail for int and bool. Values past the int64 or uint32 range fail,
  // and a long value such as 9223372036854775808 is shown cut to `9223372...`. Sequences and
  // mappings print no value.
  const std::vector<Case> cases = {
      {"limits: {count: abc}", "cannot unmarshal !!str `abc` into int"},
      {"limits: {count: \"12\"}", "cannot unmarshal !!str `12` into int"},
      {"limits: {count: 1.5}", "cannot unmarshal !!float `1.5` into int"},
      {"limits: {count: 9223372036854775808}", "cannot unmarshal !!int `9223372...` into int"},
      {"limits: {uid: -1}", "cannot unmarshal !!int `-1` into uint32"},
      {"limits: {uid: 4294967296}", "cannot unmarshal !!int `4294967296` into uint32"},
      {"limits: {ratio: .inf}", "cannot unmarshal !!float `.inf` into float64"},
      {"limits: {ratio: text}", "cannot unmarshal !!str `text` into float64"},
      {"limits: {enabled: maybe}", "cannot unmarshal !!str `maybe` into bool"},
      {"limits: {enabled: \"yes\"}", "cannot unmarshal !!str `yes` into bool"},
      {"limits: {tags: one}", "cannot unmarshal !!str `one` into []string"},
      {"limits: {tags: [[a]]}", "cannot unmarshal !!seq into string"},
      {"limits: [1]", "cannot unmarshal !!seq into config.limits"},
      {"labels: [a]", "cannot unmarshal !!seq into map[string]string"},
      {"name: {a: 1}", "cannot unmarshal !!map into string"},
      {"- just a list", "cannot unmarshal !!seq into config.item"},
  };
  for (const Case& c : cases) {
    auto item = Decode(c.text);
    ASSERT_FALSE(item.has_value()) << c.text;
    EXPECT_THAT(item.error().Message(), HasSubstr(c.message)) << c.text;
    EXPECT_THAT(item.error().Message(), HasSubstr("yaml: line 1: ")) << c.text;
  }
}

TEST(YamlStrict, ScalarBoundaries) {
  // The smallest int64 and the largest uint32 are in range. The integer -3 is accepted for a
  // double, and FALSE shows that bool words match in any case.
  auto item = Decode("limits: {count: -9223372036854775808, uid: 4294967295, ratio: -3, enabled: FALSE}\n");
  ASSERT_TRUE(item.has_value()) << item.error().Message();
  EXPECT_EQ(item->Limits->Count, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(item->Limits->UID, 4294967295u);
  EXPECT_EQ(item->Limits->Ratio, -3.0);
  EXPECT_FALSE(item->Limits->Enabled);

  // Strings take any scalar as written, including quoted and explicit tags.
  auto name = Decode("name: !!str 0012\n");
  // The explicit !!str tag keeps 0012 as text, leading zeros included.
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->Name, "0012");
}

TEST(YamlStrict, LoadDocuments) {
  // Empty text and comment-only text both give zero documents, not one null document.
  auto none = LoadDocuments("");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto comment = LoadDocuments("# nothing here\n");
  ASSERT_TRUE(comment.has_value());
  EXPECT_TRUE(comment->empty());

  auto two = LoadDocuments("a: 1\n---\nb: 2\n");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);

  // The unclosed flow sequence is a syntax error and is reported with a line prefix.
  auto broken = LoadDocuments("a: 1\nb: [1, 2\n");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(), ::testing::StartsWith("yaml: line "));

  // Nesting 100,000 levels deep is refused by LoadDocuments itself.
  auto deep = LoadDocuments(std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_FALSE(deep.has_value());
}

TEST(YamlStrict, ExcessiveAliasingIsRefused) {
  // A short document that expands through aliases to 300,000 nodes.
  std::string text = "big: &b [";
  // 600 aliases of a 501-item sequence expand to 600 × 501 = 300,600 items, above the 250,000
  // limit of kMaxDecodedNodes.
  for (int i = 0; i < 500; ++i) text += "x,";
  text += "x]\nwide:\n";
  for (int i = 0; i < 600; ++i) text += "  k" + std::to_string(i) + ": *b\n";
  auto docs = LoadDocuments(text);
  ASSERT_TRUE(docs.has_value());
  std::map<std::string, std::vector<std::string>> wide;
  // Loading succeeds, so the refusal comes from decoding. It replaces the usual per-line list with
  // one fixed message.
  base::Status status = DecodeStrict(docs->front()["wide"], wide);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "yaml: document contains excessive aliasing");

  // The same shape well under the limit decodes.
  std::map<std::string, std::vector<std::string>> small;
  // Two aliases of a two-item sequence stay far under the limit, and each key receives the whole
  // aliased sequence.
  YamlNode few = One("b: &b [x, y]\nwide: {a: *b, c: *b}\n");
  ASSERT_TRUE(DecodeStrict(few["wide"], small).has_value());
  EXPECT_EQ(small["c"], (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace krv::config
