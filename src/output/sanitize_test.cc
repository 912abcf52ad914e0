#include "output/sanitize.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace krv::output {
namespace {

using detail::EncodeJSONString;
using detail::ReplaceSecretsFast;
using detail::ReplaceSecretsSequential;

struct TextCase {
  const char* name;
  std::string in;
  std::string want;
};

class AssignmentTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(AssignmentTable, RedactsValueKeepsKeyAndSeparator) {
  EXPECT_EQ(Sanitize(GetParam().in, {}), GetParam().want);
}

const TextCase kAssignmentCases[] = {
    {"json_member_key", R"({"apiKey": "abc\"def", "n": 1})", R"({"apiKey": [REDACTED], "n": 1})"},
    {"env_password", "DB_PASSWORD=hunter2\nNEXT=1", "DB_PASSWORD=[REDACTED]\nNEXT=1"},
    {"word_containing_key", "monkey=banana", "monkey=[REDACTED]"},
    {"case_insensitive_colon", "Auth-TOKEN : xyz; rest", "Auth-TOKEN : [REDACTED]; rest"},
    {"single_quoted", "secret='a b c' tail", "secret=[REDACTED] tail"},
    {"value_stops_at_comma_and_brace", "{client_secret=abc,other}",
     "{client_secret=[REDACTED],other}"},
    {"dotted_word", "db.credential.value=zz", "db.credential.value=[REDACTED]"},
    {"several_on_lines", "token=a\n  password: b", "token=[REDACTED]\n  password: [REDACTED]"},
    {"unterminated_double_quote_takes_run", "password=\"abc def", "password=[REDACTED] def"},
    {"invalid_utf8_value_consumed_whole", "password=ab\xff\xfe" "cd next",
     "password=[REDACTED] next"},
    {"multibyte_value_consumed_whole", "token=p\xC3\xA4ss end", "token=[REDACTED] end"},
    {"kelvin_sign_folds_to_k", "\xE2\x84\xAA" "EY=v", "\xE2\x84\xAA" "EY=[REDACTED]"},
    {"long_s_folds_to_s", "\xC5\xBF" "ecret=v", "\xC5\xBF" "ecret=[REDACTED]"},
    {"no_separator_untouched", "token refreshed for user", "token refreshed for user"},
    {"plain_text_untouched", "all services healthy", "all services healthy"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AssignmentTable, ::testing::ValuesIn(kAssignmentCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EncodeJSONString, EscapesLikeAnHTMLSafeJSONEncoder) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2) + std::string(1, '\0'), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA4\xF0\x9F\x98\x80", "\"\xC3\xA4\xF0\x9F\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is invalid
      {"\xC0\xAF", R"("\ufffd\ufffd")"},           // overlong
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EncodeJSONString(in), want) << in;
}

TEST(Sanitize, SecretEdgeCases) {
  // A shorter secret that is a prefix of a longer one leaves no tail.
  EXPECT_EQ(Sanitize("x abcdef y abc", {"abc", "abcdef"}), "x [REDACTED] y [REDACTED]");
  // The JSON-encoded form of a secret with a quote is removed, quotes included.
  EXPECT_EQ(Sanitize(R"({"v":"pa\"ss"} raw pa"ss)", {"pa\"ss"}), R"({"v":[REDACTED]} raw [REDACTED])");
  // HTML-escaped characters in the encoded form.
  EXPECT_EQ(Sanitize(R"(["a\u003cb"])", {"a<b"}), "[[REDACTED]]");
  // Empty secrets are ignored; text without secrets is unchanged.
  EXPECT_EQ(Sanitize("nothing here", {"", "zzz"}), "nothing here");
  // Adjacent and repeated occurrences.
  EXPECT_EQ(Sanitize("s3cr3ts3cr3t", {"s3cr3t"}), "[REDACTED][REDACTED]");
  // Overlapping occurrences of one secret: left to right, non-overlapping.
  EXPECT_EQ(Sanitize("aaaaa", {"aa"}), "[REDACTED][REDACTED]a");
}

// The literal definition, written independently of the module: the text as a
// list of pieces, each original text or an inserted marker; every pass splits
// the text pieces (never a marker) at the occurrences of one pattern.
std::string Literal(std::string_view text, const std::vector<detail::Region>& assignments,
                    std::vector<std::string> secrets) {
  struct Piece {
    bool marker;
    std::string text;
  };
  std::vector<Piece> pieces;
  std::size_t pos = 0;
  for (const detail::Region& r : assignments) {
    pieces.push_back({false, std::string(text.substr(pos, r.start - pos))});
    pieces.push_back({true, ""});
    pos = r.end;
  }
  pieces.push_back({false, std::string(text.substr(pos))});
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (const std::string& p : {secret, EncodeJSONString(secret)}) {
      std::vector<Piece> next;
      for (Piece& piece : pieces) {
        if (piece.marker) {
          next.push_back(std::move(piece));
          continue;
        }
        std::size_t from = 0;
        for (std::size_t at = piece.text.find(p); at != std::string::npos;
             at = piece.text.find(p, from)) {
          next.push_back({false, piece.text.substr(from, at - from)});
          next.push_back({true, ""});
          from = at + p.size();
        }
        next.push_back({false, piece.text.substr(from)});
      }
      pieces = std::move(next);
    }
  }
  std::string out;
  for (const Piece& piece : pieces) out += piece.marker ? std::string(kRedactionMarker) : piece.text;
  return out;
}

// The whole redaction by the literal definition.
std::string LiteralSanitize(std::string_view text, const std::vector<std::string>& secrets) {
  return Literal(text, detail::FindAssignments(text), secrets);
}

// Replacing in the growing text pass after pass, where later passes also see
// the markers of earlier ones.
std::string GrowingTextReplacement(std::string text, std::vector<std::string> secrets) {
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (const std::string& p : {secret, EncodeJSONString(secret)}) {
      std::string out;
      std::size_t from = 0;
      for (std::size_t at = text.find(p); at != std::string::npos; at = text.find(p, from)) {
        out += text.substr(from, at - from);
        out += kRedactionMarker;
        from = at + p.size();
      }
      text = out + text.substr(from);
    }
  }
  return text;
}

// Whether an occurrence of p could overlap a marker: p lies inside the marker,
// contains it, ends with a start of it or begins with an end of it.
bool TouchesMarker(std::string_view p) {
  const std::string_view m = kRedactionMarker;
  if (m.find(p) != std::string_view::npos || p.find(m) != std::string_view::npos) return true;
  for (std::size_t k = 1; k <= std::min(p.size(), m.size()); ++k) {
    if (p.substr(p.size() - k) == m.substr(0, k) || p.substr(0, k) == m.substr(m.size() - k)) {
      return true;
    }
  }
  return false;
}

bool AnyTouchesMarker(const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (!s.empty() && (TouchesMarker(s) || TouchesMarker(EncodeJSONString(s)))) return true;
  }
  return false;
}

TEST(Sanitize, InsertedMarkersAreNeverMatchedAgain) {
  // Short pieces of the marker once made every pass match the markers of the
  // passes before it: "password=x" grew to megabytes.
  std::vector<std::string> pieces;
  const std::string_view m = kRedactionMarker;
  for (std::size_t length = 1; length <= 2; ++length) {
    for (std::size_t i = 0; i + length <= m.size(); ++i) pieces.emplace_back(m.substr(i, length));
  }
  EXPECT_EQ(Sanitize("password=x", pieces), "password=[REDACTED]");
  EXPECT_EQ(Sanitizer(pieces).Sanitize("password=x"), "password=[REDACTED]");
  // Marker text that was in the input is input like any other.
  EXPECT_EQ(Sanitize("[REDACTED]", {"RED"}), "[[REDACTED]ACTED]");

  struct Case {
    std::vector<std::string> secrets;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {{"RED", "a RED"}, "a RED b", "[REDACTED] b"},
      {{"abcd", "RED"}, "abcd RED", "[REDACTED] [REDACTED]"},
      {{"abcdef", "D]"}, "abcdef D]", "[REDACTED] [REDACTED]"},
      {{"abcdef", "]x"}, "abcdefx ]x", "[REDACTED]x [REDACTED]"},
      {{"abc", "[REDACTED]"}, "abc [REDACTED]", "[REDACTED] [REDACTED]"},
      {{"q", "]q["}, "q ]q[", "[REDACTED] [REDACTED]"},
      {{"x"}, "token=x x", "token=[REDACTED] [REDACTED]"},
      {{"E"}, "token=E E", "token=[REDACTED] [REDACTED]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sanitize(c.text, c.secrets), c.want) << c.text;
    EXPECT_EQ(Sanitizer(c.secrets).Sanitize(c.text), c.want) << c.text;
    std::string fast;
    ASSERT_TRUE(ReplaceSecretsFast(c.text, c.secrets, fast)) << c.text;
    EXPECT_EQ(fast, ReplaceSecretsSequential(c.text, c.secrets)) << c.text;
  }
}

// Secrets that touch the marker over texts full of marker letters: both paths
// give the literal result, and it never grows past one marker per input byte.
TEST(Sanitize, MarkerTouchingSecretsStayBoundedAndAgree) {
  std::mt19937 rng(1107);
  const std::string alphabet = "[REDACT]xy=";
  for (int round = 0; round < 2000; ++round) {
    auto random_string = [&](std::size_t length) {
      std::string s;
      for (std::size_t i = 0; i < length; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
      return s;
    };
    std::vector<std::string> secrets;
    for (std::size_t i = 0, n = 1 + rng() % 12; i < n; ++i) secrets.push_back(random_string(1 + rng() % 3));
    const std::string text = (round % 2 ? "key=" : "") + random_string(rng() % 80);
    const std::string want = LiteralSanitize(text, secrets);
    ASSERT_LE(want.size(), kRedactionMarker.size() * text.size()) << text;
    ASSERT_EQ(Sanitize(text, secrets), want) << "round " << round << " text " << text;
    ASSERT_EQ(Sanitizer(secrets).Sanitize(text), want) << "round " << round << " text " << text;
    std::string fast;
    ASSERT_TRUE(ReplaceSecretsFast(text, secrets, fast));
    ASSERT_EQ(fast, Literal(text, {}, secrets)) << "round " << round << " text " << text;
    ASSERT_EQ(ReplaceSecretsSequential(text, secrets), fast) << "round " << round;
  }
}

TEST(Sanitize, AssignmentPassRunsBeforeSecrets) {
  // The assignment pass removes the value first; the secret pass then sees the marker.
  EXPECT_EQ(Sanitize("token=abc and abc", {"abc"}), "token=[REDACTED] and [REDACTED]");
}

// Random texts and secrets over small alphabets, so that overlaps, prefixes,
// suffixes and JSON escapes are frequent: the multi-pattern path must give
// exactly the sequential result.
TEST(Sanitize, FastPathMatchesSequentialDefinition) {
  std::mt19937 rng(20240611);
  const std::string alphabets[] = {"ab", "abc\"", "ab\\<\"", "xy\n&", "aRE[D]"};
  int fast_runs = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string& alphabet = alphabets[static_cast<std::size_t>(round) % std::size(alphabets)];
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    auto random_string = [&](std::size_t length) {
      std::string s;
      for (std::size_t i = 0; i < length; ++i) s.push_back(alphabet[pick(rng)]);
      return s;
    };
    std::vector<std::string> secrets;
    const std::size_t count = std::uniform_int_distribution<std::size_t>(1, 6)(rng);
    for (std::size_t i = 0; i < count; ++i) {
      secrets.push_back(random_string(std::uniform_int_distribution<std::size_t>(0, 5)(rng)));
    }
    std::string text = random_string(std::uniform_int_distribution<std::size_t>(0, 60)(rng));
    // Sprinkle encoded forms so the JSON patterns occur too.
    if (round % 3 == 0 && !secrets[0].empty()) text += EncodeJSONString(secrets[0]) + text;

    const std::string want = ReplaceSecretsSequential(text, secrets);
    ASSERT_EQ(want, Literal(text, {}, secrets)) << "round " << round << " text " << text;
    // Where no secret overlaps a marker, markers make no difference.
    if (!AnyTouchesMarker(secrets)) {
      ASSERT_EQ(want, GrowingTextReplacement(text, secrets));
    }
    std::string got;
    if (ReplaceSecretsFast(text, secrets, got)) {
      ++fast_runs;
      ASSERT_EQ(got, want) << "round " << round << " text " << text;
    }
    ASSERT_EQ(Sanitizer(secrets).Sanitize(text), LiteralSanitize(text, secrets)) << "round " << round;
  }
  EXPECT_GT(fast_runs, 2000);  // the property is about the fast path: make sure it ran
}

// Texts assembled from fragments that form assignments, quotes, separators
// and secrets, so that the assignment pass and the secret pass interact.
std::string RandomFragments(std::mt19937& rng, std::size_t count) {
  static const char* const kFragments[] = {
      "key", "Token", "PASS", "word", "secret", "_", "-", ".", "=", ":", " ", "\n", "\t", "\"",
      "'", ",", ";", "}", "{", "\\", "ab", "abcdefgh", "abcdefgx", "x", "\xE2\x84\xAA", "\xC5\xBF",
      "\xff", "\xC3\xA4", "[REDACTED]"};
  std::string s;
  for (std::size_t i = 0; i < count; ++i) s += kFragments[rng() % std::size(kFragments)];
  return s;
}

TEST(RedactAssignments, SameAsCapturingReplacement) {
  std::mt19937 rng(99);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = RandomFragments(rng, rng() % 30);
    std::string want = text;
    RE2::GlobalReplace(&want, detail::AssignmentRegex(), "\\1[REDACTED]");
    ASSERT_EQ(detail::RedactAssignments(text), want) << "round " << round << " text " << text;
  }
}

TEST(Sanitize, FastPathMatchesSequentialDefinitionWithAssignments) {
  std::mt19937 rng(4242);
  int fast_runs = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> secrets;
    const std::size_t count = 1 + rng() % 6;
    for (std::size_t i = 0; i < count; ++i) secrets.push_back(RandomFragments(rng, 1 + rng() % 4));
    std::string text = RandomFragments(rng, rng() % 40);
    if (round % 2 == 0) text += " " + EncodeJSONString(secrets[0]) + " key=" + secrets[0];
    const std::string redacted = detail::RedactAssignments(text);
    const std::string want = LiteralSanitize(text, secrets);
    if (!AnyTouchesMarker(secrets)) {
      ASSERT_EQ(want, GrowingTextReplacement(redacted, secrets));
    }
    std::string fast;
    if (ReplaceSecretsFast(redacted, secrets, fast)) ++fast_runs;
    // The prepared form always takes the multi-pattern path when it can; the
    // free function redacts short texts one pattern at a time.
    ASSERT_EQ(Sanitizer(secrets).Sanitize(text), want) << "round " << round << " text " << text;
    ASSERT_EQ(Sanitize(text, secrets), want) << "round " << round << " text " << text;
  }
  EXPECT_GT(fast_runs, 1000);
}

// Long secrets sharing prefixes: the scanner compares them in full past a
// shared prefix, which must neither miss nor invent occurrences.
TEST(Sanitize, LongSecretsWithSharedPrefixes) {
  std::mt19937 rng(77);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> secrets;
    for (int i = 0; i < 12; ++i) {
      std::string s = "sk-proj-";
      const std::size_t tail = rng() % 6;
      for (std::size_t j = 0; j < tail; ++j) s.push_back("ab"[rng() % 2]);
      secrets.push_back(s);
    }
    std::string text;
    for (int i = 0; i < 30; ++i) {
      text += rng() % 2 ? secrets[rng() % secrets.size()] : std::string("sk-proj-");
      text += "ab"[rng() % 2];
      if (rng() % 4 == 0) text += " ";
    }
    text += "sk-proj-a";  // a prefix cut off by the end of the text
    std::string fast;
    ASSERT_TRUE(ReplaceSecretsFast(text, secrets, fast));
    ASSERT_EQ(fast, ReplaceSecretsSequential(text, secrets)) << "round " << round;
  }
}

// Long texts are scanned in two halves at once; occurrences across the
// middle must be found exactly once.
TEST(Sanitize, TwoHalfScanMatchesSequentialAcrossTheMiddle) {
  std::mt19937 rng(31337);
  for (int round = 0; round < 40; ++round) {
    auto random_ab = [&](std::size_t length) {
      std::string s;
      for (std::size_t i = 0; i < length; ++i) s.push_back("ab"[rng() % 2]);
      return s;
    };
    std::vector<std::string> secrets;
    for (int i = 0; i < 6; ++i) secrets.push_back(random_ab(3 + rng() % 12));
    const std::size_t length = 5000 + rng() % 15000;
    std::string text = random_ab(length);
    // Put a long secret right across the middle of the text.
    const std::string& across = secrets[rng() % secrets.size()];
    const std::size_t at = length / 2 - across.size() / 2 - rng() % 2;
    text.replace(at, across.size(), across);
    std::string fast;
    ASSERT_TRUE(ReplaceSecretsFast(text, secrets, fast));
    ASSERT_EQ(fast, ReplaceSecretsSequential(text, secrets)) << "round " << round;
  }
}

TEST(Sanitize, ManyNestedPatternsOverRepetitiveTextStayExact) {
  // Every position ends an occurrence of every pattern: the fast path gives up
  // past its occurrence cap and the sequential form answers.
  std::vector<std::string> secrets;
  for (std::size_t n = 1; n <= 40; ++n) secrets.push_back(std::string(n, 'a'));
  const std::string text = std::string(100000, 'a') + "b" + std::string(7, 'a');
  std::string out;
  EXPECT_FALSE(ReplaceSecretsFast(text, secrets, out));
  std::string want;
  for (int i = 0; i < 2500; ++i) want += kRedactionMarker;
  want += "b" + std::string(kRedactionMarker);
  EXPECT_EQ(Sanitize(text, secrets), want);
}

TEST(Sanitize, LargeSecretListOverLargeText) {
  std::mt19937 rng(7);
  std::vector<std::string> secrets;
  const std::string chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int i = 0; i < 4096; ++i) {
    std::string s;
    const std::size_t length = 16 + rng() % 49;
    for (std::size_t j = 0; j < length; ++j) s.push_back(chars[rng() % chars.size()]);
    secrets.push_back(s);
  }
  std::string text;
  while (text.size() < (1u << 20)) {
    text += "2024-06-11T10:00:00Z core info request handled id=42 ";
    if (rng() % 50 == 0) text += secrets[rng() % secrets.size()];
    text += "\n";
  }
  std::string fast;
  ASSERT_TRUE(ReplaceSecretsFast(text, secrets, fast));
  const std::string want = ReplaceSecretsSequential(text, secrets);
  EXPECT_EQ(fast, want);
  EXPECT_EQ(Sanitize(text, secrets), want);  // no assignments in this text
  const Sanitizer prepared(secrets);
  EXPECT_EQ(prepared.Sanitize(text), want);
  EXPECT_EQ(prepared.SanitizeDetail(text.substr(0, 2000)), SanitizeDetail(text.substr(0, 2000), secrets));
}

TEST(SanitizeDetail, CollapsesWhiteSpaceAndTrims) {
  EXPECT_EQ(SanitizeDetail("  one\n\ttwo \r\n three\xC2\xA0" "four\xE3\x80\x80  ", {}),
            "one two three four");
  EXPECT_EQ(SanitizeDetail("error:\n  password=abc\n", {}), "error: password=[REDACTED]");
  EXPECT_EQ(SanitizeDetail(" \n\t ", {}), "");
}

TEST(SanitizeDetail, CutsToLimitWithoutSplittingCharacters) {
  EXPECT_EQ(SanitizeDetail(std::string(600, 'x'), {}), std::string(512, 'x'));
  EXPECT_EQ(SanitizeDetail(std::string(512, 'x'), {}), std::string(512, 'x'));

  // The two-byte character would occupy bytes 512 and 513: it is dropped.
  const std::string two_byte = "\xC3\xA4";
  std::string text = std::string(511, 'x') + two_byte + "tail";
  EXPECT_EQ(SanitizeDetail(text, {}), std::string(511, 'x'));

  // A three-byte character that fits exactly is kept.
  text = std::string(509, 'x') + "\xE2\x82\xAC" + "more";
  EXPECT_EQ(SanitizeDetail(text, {}), std::string(509, 'x') + "\xE2\x82\xAC");

  // When cutting, an invalid byte counts as the three-byte replacement character.
  text = std::string(508, 'x') + "\xff\xff" + std::string(100, 'y');
  EXPECT_EQ(SanitizeDetail(text, {}), std::string(508, 'x') + "\xEF\xBF\xBD");
  // Without cutting, the text is left as it is.
  EXPECT_EQ(SanitizeDetail("a\xff" "b", {}), "a\xff" "b");
}

TEST(SanitizeDetail, RedactsBeforeCutting) {
  const std::string secret(40, 's');
  std::string text = std::string(500, 'x') + " " + secret;
  EXPECT_EQ(SanitizeDetail(text, {secret}), std::string(500, 'x') + " [REDACTED]");
}

}  // namespace
}  // namespace krv::output
