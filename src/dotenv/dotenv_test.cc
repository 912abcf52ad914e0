/*
 * Table-driven tests check each accepted form and each failure of the env-file parser against the
 * expected map, using one fixed lookup. Further tests check the ordered pair form, parsing without
 * any lookup, and the literal text and unset-reference flag of single entries. They also check the
 * interpolation size limits with doubling files, and that a failure gives the line but none of the
 * value text.
 */
#include "dotenv/dotenv.h"

#include "dotenv/test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace krv::dotenv {
namespace {

using Map = std::map<std::string, std::string>;

// One table row. The name also becomes the gtest test name, so it must be unique and made only of
// letters, digits and underscores.
struct Case {
  const char* name;
  std::string input;
  std::optional<Map> want;  // nullopt: the parse must fail
};

// Environment used by every case: HOME and EMPTY are set, nothing else is.
std::optional<std::string> TestLookup(std::string_view key) {
  // SHADOWED is set here as well, so the earlier_key_first and lookup_when_not_in_file rows can
  // show that a key assigned in the file wins over the lookup.
  if (key == "HOME") return std::string("/home/op");
  if (key == "EMPTY") return std::string();
  if (key == "SHADOWED") return std::string("from-env");
  return std::nullopt;
}

class ParseTable : public ::testing::TestWithParam<Case> {};

// Every row goes through ParseMap, so rows can test only the last value of each key; Parse and
// ParseEntries have their own tests below.
TEST_P(ParseTable, MatchesExpectedMapOrFails) {
  const Case& c = GetParam();
  auto got = ParseMap(c.input, TestLookup);
  if (!c.want) {
    // The streamed text is evaluated only when the assertion fails, which is when got holds a
    // value, so dereferencing it there is valid.
    ASSERT_FALSE(got.has_value()) << "parsed to " << got->size() << " keys";
    EXPECT_EQ(got.error().Message(), "dotenv parsing failed");
    EXPECT_TRUE(got.error().Is(ErrParse()));
    return;
  }
  // As above, error() is read only when the parse failed.
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, *c.want);
}

// The rows are grouped by form. Rows with std::nullopt as the expected map must fail with the
// parse error.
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

    // Read as Compose reads them (each was once refused).
    {"byte_order_mark", "\xEF\xBB\xBF" "A=1\n", Map{{"A", "1"}}},
    {"non_ascii_key", "K\xC3\xA9Y=1\n", Map{{"K\xC3\xA9Y", "1"}}},
    {"accented_key_with_hyphen",
     "\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91-T\xC3\x9CK\xC3\x96RF\xC3\x9AR\xC3\x93G\xC3\x89P=tükör\n",
     Map{{"\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91-T\xC3\x9CK\xC3\x96RF\xC3\x9AR\xC3\x93G\xC3\x89P",
          "tükör"}}},
    {"non_ascii_digits_in_key", "A\xD9\xA3=1\n", Map{{"A\xD9\xA3", "1"}}},  // Arabic-Indic three
    {"unset_variable_is_empty", "KEY=pa$word9\n", Map{{"KEY", "pa"}}},
    {"unset_braced_variable_is_empty", "A=\"x${NOPE}y\"\n", Map{{"A", "xy"}}},
    {"unicode_spaces_around", "\xE3\x80\x80" "A=v\xC2\xA0\xE2\x80\x83\n", Map{{"A", "v"}}},

    // Failures.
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
    {"invalid_utf8_key", "K\xC3Y=1\n", std::nullopt},
    {"symbol_in_key", "K\xE2\x82\xAC=1\n", std::nullopt},            // the euro sign
    {"ideographic_space_in_key", "A\xE3\x80\x80" "B=1\n", std::nullopt},
    {"byte_order_mark_later", "A=1\n\xEF\xBB\xBF" "B=2\n", std::nullopt},
    {"lone_word_with_space", "just some words\n", std::nullopt},
};

// The generator turns each row's name into the test-name suffix, so a failing row is reported by
// its name.
INSTANTIATE_TEST_SUITE_P(Forms, ParseTable, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Parse, KeepsOrderAndRepeatsInPairForm) {
  auto got = Parse("B=1\nA=2\nB=3\n");
  ASSERT_TRUE(got.has_value());
  Pairs want = {{"B", "1"}, {"A", "2"}, {"B", "3"}};
  EXPECT_EQ(*got, want);
}

// With no lookup, the bare "HOME" is left out, the default of ${HOME:-none} applies, and $HOME
// reads as empty.
TEST(Parse, NoLookupMeansNoEnvironment) {
  auto inherited = ParseMap("HOME\nA=${HOME:-none}\n");
  ASSERT_TRUE(inherited.has_value());
  EXPECT_EQ(*inherited, (Map{{"A", "none"}}));
  // The result is dereferenced without a check, so this line relies on the parse succeeding.
  EXPECT_EQ(*ParseMap("A=$HOME\n"), (Map{{"A", ""}}));
}

// What a reader that does not interpolate would see, and whether the value
// leans on a variable that is set nowhere.
TEST(ParseEntries, LiteralTextAndUnsetReferences) {
  // For each row, the input yields exactly one KEY entry with the expected interpolated value,
  // literal text and UnsetReference flag.
  struct EntryCase {
    std::string input;
    std::string value;
    std::string literal;
    bool unset;
  };
  // For quoted values, Literal keeps escapes such as \$ as written. For unquoted values it is the
  // trimmed text without the comment. The flag is set only when an unset variable is actually
  // read: ${NOPE:-d} does not count NOPE, and the word of ${NOPE:+$ALSO_NOPE} is never evaluated.
  const EntryCase cases[] = {
      {"KEY=pa$word9\n", "pa", "pa$word9", true},
      {"KEY=\"pa${word9}x\" # c\n", "pax", "pa${word9}x", true},
      {"KEY=pa$HOME\n", "pa/home/op", "pa$HOME", false},
      {"KEY=${NOPE:-d}\n", "d", "${NOPE:-d}", false},
      {"KEY=${NOPE-$HOME}\n", "/home/op", "${NOPE-$HOME}", false},
      {"KEY=${NOPE:-$ALSO_NOPE}x\n", "x", "${NOPE:-$ALSO_NOPE}x", true},
      {"KEY=${HOME:+$ALSO_NOPE}\n", "", "${HOME:+$ALSO_NOPE}", true},
      {"KEY=${NOPE:+$ALSO_NOPE}\n", "", "${NOPE:+$ALSO_NOPE}", false},
      {"KEY=$$word\n", "$word", "$$word", false},
      {"KEY='pa$word'\n", "pa$word", "pa$word", false},
      {"KEY=\"a\\$b\"\n", "a$b", "a\\$b", false},
      {"KEY=plain  # comment\n", "plain", "plain", false},
  };
  for (const EntryCase& c : cases) {
    auto got = ParseEntries(c.input, TestLookup);
    ASSERT_TRUE(got.has_value()) << c.input;
    ASSERT_EQ(got->size(), 1u) << c.input;
    EXPECT_EQ((*got)[0].Key, "KEY");
    EXPECT_EQ((*got)[0].Value, c.value) << c.input;
    EXPECT_EQ((*got)[0].Literal, c.literal) << c.input;
    EXPECT_EQ((*got)[0].UnsetReference, c.unset) << c.input;
  }
  // A value built from a key that is set is not itself unset.
  auto chained = ParseEntries("FOO=test\nBAR=$FOO\n");
  ASSERT_TRUE(chained.has_value());
  EXPECT_FALSE((*chained)[1].UnsetReference);
  EXPECT_EQ((*chained)[1].Value, "test");
}

using testing::DoublingFile;

// A doubling file of 40 lines would interpolate to 2^39 * 16 bytes, so with the default 1 MiB
// limits the parse must stop with a size reason long before that.
TEST(Parse, InterpolationIsBoundedPerValueAndPerFile) {
  const std::string doubling = DoublingFile(40);
  ASSERT_EQ(doubling.size(), 654u);
  auto got = Parse(doubling);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrParse()));
  const ParseFailure* failure = got.error().As<ParseFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->reason, "value is too large after variable substitution");

  struct LimitCase {
    std::string input;
    Limits limits;
    bool ok;
  };
  // Limits are {MaxValueBytes, MaxTotalBytes}, and a value equal to a limit passes.
  // DoublingFile(3) builds 16, 32 and 64 bytes, 112 in total. A quoted value with no variables is
  // bounded too. B=$A brings the total to 200. The default word ${A}${A} is 100 bytes. Eight
  // dollar signs make four literal '$', so the bound applies to the result, not the source text.
  const LimitCase cases[] = {
      {DoublingFile(3), {64, 112}, true},   // 16 + 32 + 64 bytes
      {DoublingFile(3), {63, 1000}, false},  // the third value is too long
      {DoublingFile(3), {64, 111}, false},   // all three are too long together
      {"A='" + std::string(100, 'x') + "'\n", {99, 1000}, false},
      {"A=" + std::string(100, 'x') + "\n", {100, 100}, true},
      {"A=" + std::string(100, 'x') + "\nB=$A\n", {1000, 199}, false},
      {"A=" + std::string(50, 'x') + "\nB=${NOPE:-${A}${A}}\n", {99, 1000}, false},
      {"A=$$$$$$$$\n", {4, 4}, true},
  };
  for (const LimitCase& c : cases) {
    EXPECT_EQ(Parse(c.input, nullptr, c.limits).has_value(), c.ok)
        << c.input.substr(0, 60) << " " << c.limits.MaxValueBytes << "/" << c.limits.MaxTotalBytes;
  }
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

// Defaults nested 200 deep must make the parse fail; the test does not check which failure is
// reported.
TEST(Parse, DeeplyNestedDefaultsAreBounded) {
  std::string value;
  for (int i = 0; i < 200; ++i) value += "${N:-";
  value += "x";
  for (int i = 0; i < 200; ++i) value += "}";
  EXPECT_FALSE(Parse("A=" + value + "\n").has_value());
}

}  // namespace
}  // namespace krv::dotenv
