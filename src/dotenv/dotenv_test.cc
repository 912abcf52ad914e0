#include "dotenv/dotenv.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace krv::dotenv {
namespace {

using Map = std::map<std::string, std::string>;

struct Case {
  const char* name;
  std::string input;
  std::optional<Map> want;  // nullopt: the parse must fail
};

// Environment used by every case: HOME and EMPTY are set, nothing else is.
std::optional<std::string> TestLookup(std::string_view key) {
  if (key == "HOME") return std::string("/home/op");
  if (key == "EMPTY") return std::string();
  if (key == "SHADOWED") return std::string("from-env");
  return std::nullopt;
}

class ParseTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTable, MatchesExpectedMapOrFails) {
  const Case& c = GetParam();
  auto got = ParseMap(c.input, TestLookup);
  if (!c.want) {
    ASSERT_FALSE(got.has_value()) << "parsed to " << got->size() << " keys";
    EXPECT_EQ(got.error().Message(), "dotenv parsing failed");
    EXPECT_TRUE(got.error().Is(ErrParse()));
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, *c.want);
}

const Case kCases[] = {
    // Layout, comments, export, separators.
    {"empty", "", Map{}},
    {"blank_and_comments", "\n  \n# a comment\n   # indented comment\n\n", Map{}},
    {"simple", "A=1\nB=two\n", Map{{"A", "1"}, {"B", "two"}}},
    {"no_final_newline", "A=1", Map{{"A", "1"}}},
    {"crlf", "A=1\r\nB='x'\r\n", Map{{"A", "1"}, {"B", "x"}}},
    {"spaces_around_equals", "A = 1\n  B=  2  \n", Map{{"A", "1"}, {"B", "2"}}},
    {"export", "export A=1\nexport\tB = 2\n", Map{{"A", "1"}, {"B", "2"}}},
    {"export_as_key", "export=1\n", Map{{"export", "1"}}},
    {"exportless_prefix_is_a_key", "exportA=1\n", Map{{"exportA", "1"}}},
    {"yaml_style_colon", "A: 1\n", Map{{"A", "1"}}},
    {"key_chars", "a.b-c_D[0]=v\n9LIVES=x\n", Map{{"a.b-c_D[0]", "v"}, {"9LIVES", "x"}}},
    {"last_wins", "A=1\nA=2\n", Map{{"A", "2"}}},
    {"empty_value", "A=\nB=\"\"\nC=''\n", Map{{"A", ""}, {"B", ""}, {"C", ""}}},
    {"equals_in_value", "A=b=c\n", Map{{"A", "b=c"}}},

    // Unquoted values.
    {"inline_comment", "A=value # comment\n", Map{{"A", "value"}}},
    {"hash_without_space_kept", "A=va#lue\n", Map{{"A", "va#lue"}}},
    {"leading_hash_value_kept", "A=#x\n", Map{{"A", "#x"}}},
    {"inner_spaces_kept", "A=a b  c   \n", Map{{"A", "a b  c"}}},
    {"backslashes_literal_unquoted", "A=a\\nb\n", Map{{"A", "a\\nb"}}},
    {"quote_inside_unquoted", "A=it's\n", Map{{"A", "it's"}}},

    // Single quotes.
    {"single_literal", "A='$HOME \\n ${X:?no}'\n", Map{{"A", "$HOME \\n ${X:?no}"}}},
    {"single_escaped_quote", "A='it\\'s'\n", Map{{"A", "it's"}}},
    {"single_multiline", "A='a\nb'\nB=2\n", Map{{"A", "a\nb"}, {"B", "2"}}},
    {"single_hash_kept", "A='a #b' # c\n", Map{{"A", "a #b"}}},

    // Double quotes.
    {"double_escapes", "A=\"a\\nb\\tc\\rd\\\\e\\\"f\"\n", Map{{"A", "a\nb\tc\rd\\e\"f"}}},
    {"double_dollar_escape", "A=\"\\$HOME\"\n", Map{{"A", "$HOME"}}},
    {"double_unknown_escape_kept", "A=\"\\q\\c\"\n", Map{{"A", "\\q\\c"}}},
    {"double_octal", "A=\"\\0101\"\n", Map{{"A", "A"}}},
    {"double_interpolates", "A=\"$HOME/x\"\n", Map{{"A", "/home/op/x"}}},
    {"double_multiline", "A=\"line1\nline2\"\nB=$A\n",
     Map{{"A", "line1\nline2"}, {"B", "line1\nline2"}}},
    {"double_then_comment", "A=\"x\" # note\n", Map{{"A", "x"}}},
    {"double_hash_inside", "A=\"a #b\"\n", Map{{"A", "a #b"}}},

    // Keys without a value.
    {"inherited_from_lookup", "HOME\n", Map{{"HOME", "/home/op"}}},
    {"inherited_at_eof", "HOME", Map{{"HOME", "/home/op"}}},
    {"inherited_missing_left_out", "NOPE\nA=1\n", Map{{"A", "1"}}},
    {"inherited_empty_kept", "EMPTY\n", Map{{"EMPTY", ""}}},

    // Interpolation.
    {"dollar_name", "A=$HOME\n", Map{{"A", "/home/op"}}},
    {"dollar_braced", "A=${HOME}x\n", Map{{"A", "/home/opx"}}},
    {"double_dollar_literal", "A=$$HOME\n", Map{{"A", "$HOME"}}},
    {"dollar_not_a_name", "A=$1 $ $-\n", Map{{"A", "$1 $ $-"}}},
    {"trailing_dollar", "A=x$\n", Map{{"A", "x$"}}},
    {"earlier_key_first", "SHADOWED=file\nA=$SHADOWED\n", Map{{"SHADOWED", "file"}, {"A", "file"}}},
    {"lookup_when_not_in_file", "A=$SHADOWED\n", Map{{"A", "from-env"}}},
    {"later_key_not_visible", "A=${B:-none}\nB=1\n", Map{{"A", "none"}, {"B", "1"}}},
    {"colon_dash_unset", "A=${NOPE:-dflt}\n", Map{{"A", "dflt"}}},
    {"colon_dash_empty", "A=${EMPTY:-dflt}\n", Map{{"A", "dflt"}}},
    {"dash_empty_kept", "A=${EMPTY-dflt}\n", Map{{"A", ""}}},
    {"dash_unset", "A=${NOPE-dflt}\n", Map{{"A", "dflt"}}},
    {"colon_dash_set", "A=${HOME:-dflt}\n", Map{{"A", "/home/op"}}},
    {"colon_question_set", "A=${HOME:?need home}\n", Map{{"A", "/home/op"}}},
    {"question_empty_ok", "A=${EMPTY?need}\n", Map{{"A", ""}}},
    {"colon_plus_set", "A=${HOME:+alt}\n", Map{{"A", "alt"}}},
    {"colon_plus_empty", "A=${EMPTY:+alt}\n", Map{{"A", ""}}},
    {"plus_empty", "A=${EMPTY+alt}\n", Map{{"A", "alt"}}},
    {"plus_unset", "A=${NOPE+alt}\n", Map{{"A", ""}}},
    {"nested_default", "A=${NOPE:-${HOME}/d}\n", Map{{"A", "/home/op/d"}}},
    {"default_not_evaluated_when_set", "A=${HOME:-${NOPE:?x}}\n", Map{{"A", "/home/op"}}},
    {"default_with_spaces", "A=\"${NOPE:-a b}\"\n", Map{{"A", "a b"}}},

    // Failures.
    {"unset_variable", "A=$NOPE\n", std::nullopt},
    {"unset_braced_variable", "A=\"${NOPE}\"\n", std::nullopt},
    {"colon_question_unset", "A=${NOPE:?must be set}\n", std::nullopt},
    {"colon_question_empty", "A=${EMPTY:?must be set}\n", std::nullopt},
    {"question_unset", "A=${NOPE?must be set}\n", std::nullopt},
    {"nested_question_fires", "A=${NOPE:-${NOPE2:?x}}\n", std::nullopt},
    {"unterminated_brace", "A=${HOME\n", std::nullopt},
    {"unterminated_brace_default", "A=${NOPE:-x\n", std::nullopt},
    {"empty_braces", "A=${}\n", std::nullopt},
    {"bad_braced_name", "A=${1X}\n", std::nullopt},
    {"bad_operator", "A=${HOME:x}\n", std::nullopt},
    {"unterminated_double", "A=\"abc\nB=1\n", std::nullopt},
    {"unterminated_single", "A='abc\n", std::nullopt},
    {"escaped_closing_quote_unterminated", "A='abc\\'\n", std::nullopt},
    {"garbage_after_double", "A=\"x\"y\n", std::nullopt},
    {"garbage_after_single", "A='x' y\n", std::nullopt},
    {"key_with_space", "MY KEY=1\n", std::nullopt},
    {"key_with_invalid_char", "A$B=1\n", std::nullopt},
    {"key_with_quote", "\"A\"=1\n", std::nullopt},
    {"empty_key", "=1\n", std::nullopt},
    {"non_ascii_key", "K\xC3\xA9Y=1\n", std::nullopt},
    {"lone_word_with_space", "just some words\n", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Forms, ParseTable, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Parse, KeepsOrderAndRepeatsInPairForm) {
  auto got = Parse("B=1\nA=2\nB=3\n");
  ASSERT_TRUE(got.has_value());
  Pairs want = {{"B", "1"}, {"A", "2"}, {"B", "3"}};
  EXPECT_EQ(*got, want);
}

TEST(Parse, NoLookupMeansNoEnvironment) {
  auto inherited = ParseMap("HOME\nA=${HOME:-none}\n");
  ASSERT_TRUE(inherited.has_value());
  EXPECT_EQ(*inherited, (Map{{"A", "none"}}));
  EXPECT_FALSE(ParseMap("A=$HOME\n").has_value());
}

TEST(Parse, FailureNamesLineButNotValue) {
  auto got = Parse("A=1\nB=2\nC=\"s3cr3t-value\n");
  ASSERT_FALSE(got.has_value());
  const ParseFailure* failure = got.error().As<ParseFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->line, 3);
  EXPECT_EQ(failure->reason.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(got.error().Message().find("s3cr3t"), std::string::npos);
}

TEST(Parse, DeeplyNestedDefaultsAreBounded) {
  std::string value;
  for (int i = 0; i < 200; ++i) value += "${N:-";
  value += "x";
  for (int i = 0; i < 200; ++i) value += "}";
  EXPECT_FALSE(Parse("A=" + value + "\n").has_value());
}

}  // namespace
}  // namespace krv::dotenv
