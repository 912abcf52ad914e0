/*
 * Table tests for the shell settings: tag validation across case, irregular tags, repeats and
 * malformed input; default filling with its error order; and strict YAML decoding.
 */
#include "config/shell.h"

#include <gtest/gtest.h>

namespace krv::config {
namespace {

TEST(Shell, WellFormedLocale) {
  struct Case {
    std::string tag;
    bool ok;
  };
  // Case is ignored for validity, so "EN-gb" and "I-KLINGON" pass. Underscores, empty subtags, a
  // nine-letter language and a lone singleton fail.
  const std::vector<Case> cases = {
      {"en", true},
      {"EN-gb", true},
      {"zh-Hant-TW", true},
      {"de-CH-1996", true},
      {"i-klingon", true},
      {"I-KLINGON", true},
      {"en-GB-oed", true},
      {"x-private", true},
      {"es-419", true},
      {"zh-yue-HK", true},
      {"sl-rozaj-biske", true},
      {"en-a-bbb-b-ccc", true},
      {"en-a-bbb-x-a-a", true},   // private use may repeat pieces
      {"de-1996-x-1996", true},
      {"en-US-1996-1996", false},  // repeated variant
      {"en-a-bbb-a-ccc", false},  // repeated singleton
      {"en_US", false},
      {std::string("fr-\xC3\xA9t"), false},  // non-ASCII letter
      {"", false},
      {"e", false},
      {"en-", false},
      {"en--us", false},
      {"abcdefghi", false},
      {"en-a", false},            // singleton without subtag
      {"i-unknown", false},       // not one of the irregular tags
      {std::string("en\0us", 5), false},
  };
  // Streaming the tag names the failing row in the test output.
  for (const Case& c : cases) EXPECT_EQ(wellFormedLocale(c.tag), c.ok) << c.tag;
}

TEST(Shell, NormalizeDefaults) {
  struct Case {
    Shell in;
    Shell out;
  };
  // Each row pairs raw input with its normalised form: the empty shell gets every default, and a
  // full shell loses its adapter. An embedded shell gains the only allowed adapter, while its
  // locale keeps its case.
  const std::vector<Case> good = {
      {{}, {"embedded", "en", "dezov-edozor"}},
      {{"full", "de-CH", "dezov-edozor"}, {"full", "de-CH", ""}},
      {{"full", "", ""}, {"full", "en", ""}},
      {{"embedded", "EN-gb", ""}, {"embedded", "EN-gb", "dezov-edozor"}},
  };
  for (const Case& c : good) {
    Shell shell = c.in;
    ASSERT_TRUE(shell.NormalizeDefaults().has_value()) << c.in.Mode << " " << c.in.DefaultLocale;
    EXPECT_EQ(shell, c.out);
  }

  struct Bad {
    Shell in;
    std::string message;
  };
  // Mode is compared case-sensitively, unlike the locale, so "Full" fails; the last row breaks all
  // three fields to show which error wins.
  const std::vector<Bad> bad = {
      {{"compact", "en", ""}, "shell.mode must be full or embedded"},
      {{"Full", "en", ""}, "shell.mode must be full or embedded"},
      {{"full", "en_US", ""}, "shell.defaultLocale must be a well-formed BCP47 language tag"},
      {{"embedded", "en", "other"}, "shell.adapter must be dezov-edozor"},
      {{"compact", "en_US", "other"}, "shell.mode must be full or embedded"},  // mode is checked first
  };
  for (const Bad& c : bad) {
    Shell shell = c.in;
    auto status = shell.NormalizeDefaults();
    ASSERT_FALSE(status.has_value()) << c.message;
    EXPECT_EQ(status.error().Message(), c.message);
  }
}

TEST(Shell, DecodeShellIsStrict) {
  auto docs = LoadDocuments("mode: full\ndefaultLocale: de\nadapter: \"\"\n");
  ASSERT_TRUE(docs.has_value());
  auto shell = DecodeShell(docs->front());
  ASSERT_TRUE(shell.has_value());
  // An explicit empty adapter decodes as empty because DecodeShell does not normalise.
  EXPECT_EQ(*shell, (Shell{"full", "de", ""}));

  auto unknown = LoadDocuments("mode: full\ntheme: dark\n");
  ASSERT_TRUE(unknown.has_value());
  auto refused = DecodeShell(unknown->front());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "yaml: line 2: field theme not found in type config.Shell");
}

}  // namespace
}  // namespace krv::config
