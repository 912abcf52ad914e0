/*
 * Checks that the build identity this binary was built with matches its documented formats, and
 * that ToJSON writes exactly five keys in order.
 */
#include "version/info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

namespace krv::version {
namespace {

TEST(VersionTest, BuildIdentityIsWellFormed) {
  Info info = Current();
  EXPECT_TRUE(std::regex_match(info.Version, std::regex(R"(\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?)")))
      << info.Version;
  EXPECT_TRUE(std::regex_match(info.Commit, std::regex("[0-9a-f]{40}"))) << info.Commit;
  EXPECT_TRUE(std::regex_match(
      info.BuildTime,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")))
      << info.BuildTime;
  EXPECT_EQ(info.OS, "linux");
}

TEST(VersionTest, JSONHasExactlyTheFiveKeysInOrderWithoutHTMLEscaping) {
  Info info{"1.2.3-rc.1", std::string(40, 'a'), "2026-01-02T03:04:05+00:00", "linux", "amd64"};
  // Version is set to contain <, & and >, which the expected text shows written unescaped; parsing
  // with the unordered json type still finds five keys.
  info.Version = "1.0.0-<&>";
  std::string text = ToJSON(info);
  EXPECT_EQ(text, "{\"version\":\"1.0.0-<&>\",\"commit\":\"" + std::string(40, 'a') +
                      "\",\"buildTime\":\"2026-01-02T03:04:05+00:00\",\"os\":\"linux\",\"arch\":\"amd64\"}");
  EXPECT_EQ(nlohmann::json::parse(text).size(), 5u);
}

}  // namespace
}  // namespace krv::version
