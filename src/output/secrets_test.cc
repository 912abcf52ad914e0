#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dotenv/test_support.h"
#include "output/sanitize.h"

namespace krv::output {
namespace {

using Values = std::vector<std::string>;

struct ExtractCase {
  const char* name;
  std::string content;
  std::optional<Values> want;  // nullopt: extraction fails
};

class ExtractTable : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractTable, Values) {
  const ExtractCase& c = GetParam();
  auto got = detail::extractSecretValues(c.content);
  if (!c.want) {
    EXPECT_FALSE(got.has_value());
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, *c.want);
}

std::string Nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + "\"x\"" +
         std::string(static_cast<std::size_t>(depth), ']');
}

std::string ManyScalars(int count) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) s += i == 0 ? "1" : ",1";
  return s + "]";
}

std::string ManyKeys(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "K" + std::to_string(i) + "=v\n";
  return s;
}

using dotenv::testing::DoublingFile;

const std::string kPem =
    "-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBgkq\nhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";

// A Git credentials file: each line's password and user:password, as written
// and percent-decoded, after the whole file.
TEST(ExtractSecretValues, URLCredentialLines) {
  const std::string text = "https://deploy:Pa%24%24w@git.example.com\nhttps://bot:tok@mirror.example/team\nnot a url\n";
  auto got = detail::extractSecretValues(text);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Values{text.substr(0, text.size() - 1), "Pa%24%24w", "deploy:Pa%24%24w", "Pa$$w", "deploy:Pa$$w",
                          "tok", "bot:tok"}));
  // A URL without a password contributes nothing more.
  EXPECT_EQ(detail::extractSecretValues("https://user@host\n").value_or(Values{}), Values{"https://user@host"});
}

// A text cut at a capture limit loses the tail that could begin a secret,
// raw or JSON-encoded, and nothing else.
TEST(WithoutPartialSecret, HoldsBackOnlyAPossibleSecretStart) {
  const std::vector<std::string> secrets = {"s3cret-value", "a<b"};
  EXPECT_EQ(WithoutPartialSecret("log line s3cr", secrets), "log line ");
  EXPECT_EQ(WithoutPartialSecret("log line s", secrets), "log line ");
  EXPECT_EQ(WithoutPartialSecret("log line s3cret-value", secrets), "log line s3cret-value");
  EXPECT_EQ(WithoutPartialSecret("log line x", secrets), "log line x");
  EXPECT_EQ(WithoutPartialSecret("json \"a\\u00", secrets), "json ");
  EXPECT_EQ(WithoutPartialSecret("", secrets), "");
}

const ExtractCase kExtractCases[] = {
    {"empty", "", Values{}},
    {"only_white_space", " \n\t\r\n", Values{}},
    {"plain_line", "hunter2\n", Values{"hunter2"}},
    {"plain_crlf_kept_inside", "a\r\nb\r\n\r\n", Values{"a\r\nb"}},
    {"leading_space_kept", "  pw \n", Values{"  pw "}},
    {"pem_is_one_value", kPem, Values{kPem.substr(0, kPem.size() - 1)}},
    {"pem_with_assignments_not_parsed", "-----BEGIN X-----\nA=b\n", Values{"-----BEGIN X-----\nA=b"}},
    {"json_object",
     R"({"b":{"list":["s1","",7,true,null,"s2"]},"a":"first","n":12345678901234567890e999})" "\n",
     Values{R"({"b":{"list":["s1","",7,true,null,"s2"]},"a":"first","n":12345678901234567890e999})",
            "first", "s1", "s2"}},
    {"json_duplicate_key_last_wins", R"({"k":"one","k":"two"})", Values{R"({"k":"one","k":"two"})", "two"}},
    {"json_escapes", R"(["a\"b\u00e4\ud83d\ude00\ud800x"])",
     Values{R"(["a\"b\u00e4\ud83d\ude00\ud800x"])", "a\"b\xC3\xA4\xF0\x9F\x98\x80\xEF\xBF\xBDx"}},
    {"json_top_level_array_of_objects", R"([{"z":"1"},{"y":"2"}])",
     Values{R"([{"z":"1"},{"y":"2"}])", "1", "2"}},
    {"json_depth_limit_ok", Nested(32), Values{Nested(32), "x"}},
    {"json_too_deep", Nested(33), std::nullopt},
    {"json_scalar_limit_ok", ManyScalars(1024), Values{ManyScalars(1024)}},
    {"json_too_many_scalars", ManyScalars(1025), std::nullopt},
    {"json_two_documents", "{} {}", std::nullopt},
    {"json_trailing_garbage", "{\"a\":\"b\"} x", std::nullopt},
    {"json_invalid", "{\"a\":}", std::nullopt},
    {"json_raw_control_character", "[\"a\tb\"]", std::nullopt},
    {"env_values_in_key_order", "# bundle\nZ_TOKEN=zz\nexport A_PASS='aa'\nEMPTY=\n",
     Values{"# bundle\nZ_TOKEN=zz\nexport A_PASS='aa'\nEMPTY=", "aa", "", "zz"}},
    {"env_no_lookup_for_bare_key", "A=1\nHOME\n", Values{"A=1\nHOME", "1"}},
    {"env_key_limit_ok", ManyKeys(1024), std::nullopt /* replaced below */},
    {"env_too_many_keys", ManyKeys(1025), std::nullopt},
    {"env_invalid", "A='unterminated\n", std::nullopt},
    // A reference to a variable set nowhere reads as empty, as in Compose;
    // the text as written is secret too.
    {"env_unset_variable", "KEY=pa$word9\n", Values{"KEY=pa$word9", "pa", "pa$word9"}},
    {"env_unset_braced_in_quotes", "A=\"x${word}y\"\n", Values{"A=\"x${word}y\"", "xy", "x${word}y"}},
    {"env_set_reference_value_only", "FOO=test\nBAR=$FOO\n", Values{"FOO=test\nBAR=$FOO", "test", "test"}},
    {"env_defaulted_reference_value_only", "A=${NOPE:-dflt}x\n", Values{"A=${NOPE:-dflt}x", "dfltx"}},
    {"env_byte_order_mark", "\xEF\xBB\xBF" "KEY=v\n", Values{"\xEF\xBB\xBF" "KEY=v", "v"}},
    {"env_non_ascii_key", "\xC3\x81RV\xC3\x8DZ=t\xC3\xBCk\xC3\xB6r\n",
     Values{"\xC3\x81RV\xC3\x8DZ=t\xC3\xBCk\xC3\xB6r", "t\xC3\xBCk\xC3\xB6r"}},
    {"env_doubling_interpolation_refused", DoublingFile(40), std::nullopt},
    {"json_nested_beyond_any_limit", std::string(100000, '['), std::nullopt},
    {"text_with_equals_not_at_line_start", "my pass=word\n", Values{"my pass=word"}},
};

std::vector<ExtractCase> ExtractCases() {
  std::vector<ExtractCase> cases(std::begin(kExtractCases), std::end(kExtractCases));
  for (ExtractCase& c : cases) {
    if (std::string(c.name) == "env_key_limit_ok") {
      Values want{c.content.substr(0, c.content.size() - 1)};
      for (int i = 0; i < 1024; ++i) want.push_back("v");
      c.want = want;
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Contents, ExtractTable, ::testing::ValuesIn(ExtractCases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(CollectJSONSecretValues, CountsScalarsAcrossCallsAndChecksDepth) {
  auto doc = detail::decodeSecretJSON(R"({"a":["x","y"]})");
  ASSERT_TRUE(doc.has_value());
  int counter = 1023;
  std::vector<std::string> list;
  EXPECT_FALSE(detail::collectJSONSecretValues(*doc, 0, counter, list).has_value());
  counter = 0;
  list.clear();
  EXPECT_FALSE(detail::collectJSONSecretValues(*doc, 32, counter, list).has_value());
  EXPECT_TRUE(detail::collectJSONSecretValues(*doc, 30, counter, list).has_value());
  EXPECT_EQ(list, (std::vector<std::string>{"x", "y"}));
}

class SecretFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/krv-output-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

void ExpectUnreadable(const base::Result<Values>& got) {
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrSecretFilesUnreadable()));
  EXPECT_EQ(got.error().Message(), "declared secret file could not be read");
}

TEST_F(SecretFiles, ReadsValuesInFileOrderWithoutDuplicates) {
  const std::string a = Write("a.env", "B=shared\nA=only-a\n");
  const std::string b = Write("b.json", R"({"k":"shared","l":"only-b"})");
  const std::string empty = Write("empty", "\n\n");
  const std::string pem = Write("key.pem", "-----BEGIN KEY-----\nabc\n-----END KEY-----\n");
  auto got = SecretValuesFromFiles({a, b, empty, pem});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (Values{"B=shared\nA=only-a", "only-a", "shared", R"({"k":"shared","l":"only-b"})",
                          "only-b", "-----BEGIN KEY-----\nabc\n-----END KEY-----"}));

  // The values redact the text they came from.
  EXPECT_EQ(Sanitize("x only-a y shared z\n-----BEGIN KEY-----\nabc\n-----END KEY-----", *got),
            "x [REDACTED] y [REDACTED] z\n[REDACTED]");
  EXPECT_TRUE(SecretValuesFromFiles({}).has_value());
}

// A "$" in a secret no longer stops every command, and neither reading of
// such a value prints.
TEST_F(SecretFiles, UnsetReferencesRedactBothReadings) {
  auto got = SecretValuesFromFiles({Write("s.env", "KEY=pa$word9\nFOO=test\nBAR=$FOO\n")});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Values{"KEY=pa$word9\nFOO=test\nBAR=$FOO", "test", "pa", "pa$word9"}));
  EXPECT_EQ(Sanitize("raw pa$word9, interpolated pa", *got), "raw [REDACTED], interpolated [REDACTED]");
}

TEST_F(SecretFiles, FileAndByteLimits) {
  ExpectUnreadable(SecretValuesFromFiles({Write("big", std::string(70000, 'x'))}));
  auto at_limit = SecretValuesFromFiles({Write("limit", std::string(65536, 'x'))});
  ASSERT_TRUE(at_limit.has_value());

  // Four files of 64 KiB fit the 256 KiB total; a fifth byte does not.
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) paths.push_back(Write("f" + std::to_string(i), std::string(65536, static_cast<char>('a' + i))));
  EXPECT_TRUE(SecretValuesFromFiles(paths).has_value());
  paths.push_back(Write("one-more", "z"));
  ExpectUnreadable(SecretValuesFromFiles(paths));

  std::vector<std::string> many;
  for (int i = 0; i < 33; ++i) many.push_back(Write("s" + std::to_string(i), "v" + std::to_string(i)));
  ExpectUnreadable(SecretValuesFromFiles(many));
  many.pop_back();
  auto thirty_two = SecretValuesFromFiles(many);
  ASSERT_TRUE(thirty_two.has_value());
  EXPECT_EQ(thirty_two->size(), 32u);
}

TEST_F(SecretFiles, ValueLimitAndFailures) {
  // Three bundles of 1,000 keys plus their whole texts: 3,003 values fit.
  // Five bring the total to 5,005, past 4,096.
  std::vector<std::string> paths;
  for (int f = 0; f < 5; ++f) {
    std::string content;
    for (int i = 0; i < 1000; ++i) content += "K" + std::to_string(i) + "=f" + std::to_string(f) + "v" + std::to_string(i) + "\n";
    paths.push_back(Write("bundle" + std::to_string(f), content));
  }
  auto three = SecretValuesFromFiles({paths[0], paths[1], paths[2]});
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->size(), 3003u);
  ExpectUnreadable(SecretValuesFromFiles({paths[0], paths[1], paths[2], paths[3], paths[4]}));

  // A secret file that doubles its values key by key fails cleanly and at once.
  const auto start = std::chrono::steady_clock::now();
  ExpectUnreadable(SecretValuesFromFiles({Write("doubling.env", DoublingFile(40))}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  ExpectUnreadable(SecretValuesFromFiles({dir_ + "/missing"}));
  ExpectUnreadable(SecretValuesFromFiles({Write("bad.json", "{\"a\":")}));
  ExpectUnreadable(SecretValuesFromFiles({Write("bad.env", "A=\"open\n")}));
  const std::string target = Write("target", "value");
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ExpectUnreadable(SecretValuesFromFiles({link}));
}

}  // namespace
}  // namespace krv::output
