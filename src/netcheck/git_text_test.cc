#include <gtest/gtest.h>

#include "netcheck/netcheck.h"

namespace krv::netcheck {
namespace {

TEST(AdvertisesBranch, FindsTheBranchOnAnyLineUpToItsNul) {
  const std::string sha(40, 'a');
  const struct {
    std::string reply;
    std::string branch;
    bool advertised;
  } cases[] = {
      // The first line carries the capabilities after a NUL.
      {sha + " refs/heads/main" + std::string(1, '\0') + "multi_ack side-band-64k\n", "main", true},
      {sha + " HEAD\n" + sha + " refs/heads/main\n", "main", true},
      {sha + " refs/heads/main\n", "mai", false},
      {sha + " refs/heads/feature/main\n", "main", false},
      {sha + " refs/tags/main\n", "main", false},
      // Capabilities that happen to name the branch do not count.
      {sha + " HEAD" + std::string(1, '\0') + "x refs/heads/main\n", "main", false},
      {sha + " refs/heads/release/1.0", "release/1.0", true},
      {"", "main", false},
      {"refs/heads/main\n", "main", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AdvertisesBranch(c.reply, c.branch), c.advertised) << c.reply << " / " << c.branch;
  }
}

TEST(MatchCredentials, TheLastApplyingLineGivesUserAndPassword) {
  const std::string file =
      "\n  https://first:one@git.example.com  \n"
      "https://other:x@elsewhere.example.com\n"
      "https://wrongpath:x@git.example.com/other/repo.git\n"
      "http://plain:x@git.example.com\n"
      "https://second:p%40ss%3Aword@git.example.com/org/repo.git\n"
      "\t\n";
  auto found = MatchCredentials(file, "https://git.example.com/org/repo.git");
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->username, "second");
  EXPECT_EQ((*found)->password, "p@ss:word");

  auto by_host = MatchCredentials("https://only:pw@git.example.com:8443\n",
                                  "https://git.example.com:8443/org/repo.git");
  ASSERT_TRUE(by_host.has_value() && by_host->has_value());
  EXPECT_EQ((*by_host)->username, "only");

  auto other_port = MatchCredentials("https://only:pw@git.example.com\n",
                                     "https://git.example.com:8443/org/repo.git");
  ASSERT_TRUE(other_port.has_value());
  EXPECT_FALSE(other_port->has_value());
}

TEST(MatchCredentials, AnyLineWithoutUserInformationRefusesTheFileWithoutShowingIt) {
  for (const std::string line : {"https://git.example.com", "not a url secret", "mailto:a@b",
                                 "https://us er:secret@git.example.com"}) {
    auto found = MatchCredentials("https://u:secret@git.example.com\n" + line + "\n",
                                  "https://git.example.com/r.git");
    ASSERT_FALSE(found.has_value()) << line;
    EXPECT_TRUE(found.error().Is(ErrInvalidCredentials()));
    EXPECT_EQ(found.error().Message(), "invalid Git credentials");
  }
}

}  // namespace
}  // namespace krv::netcheck
