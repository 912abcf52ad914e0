#include "backupwriter/tar_check.h"

#include <string>

#include <gtest/gtest.h>

namespace krv::backupwriter {
namespace {

// Reads in small pieces until the end or until it has `stop_after` bytes;
// refuses the stream when the bytes read contain "BAD".
PullChecker Reader(std::string* seen, std::size_t stop_after = SIZE_MAX) {
  return [seen, stop_after](const PullRead& read) -> base::Status {
    char buf[7];
    while (seen->size() < stop_after) {
      auto n = read(std::span<char>(buf, sizeof buf));
      if (!n) return base::Fail(n.error());
      if (*n == 0) return {};
      seen->append(buf, *n);
      if (seen->find("BAD") != std::string::npos) return base::Fail("volume archive contains a link entry \"x\"");
    }
    return {};
  };
}

TEST(PullTarCheck, TheCheckerSeesEveryByteInOrder) {
  std::string seen;
  auto check = NewPullTarCheck(Reader(&seen));
  std::string all;
  for (int i = 0; i < 200; ++i) {
    const std::string chunk = std::to_string(i) + std::string(static_cast<std::size_t>(i % 50), 'x');
    all += chunk;
    ASSERT_TRUE(check->Feed(chunk));
  }
  EXPECT_TRUE(check->Finish());
  EXPECT_EQ(seen, all);
}

TEST(PullTarCheck, ARefusalReachesTheWriterAndBytesAfterTheEndAreAccepted) {
  {
    std::string seen;
    auto check = NewPullTarCheck(Reader(&seen));
    base::Status st;
    // The marker straddles two chunks; later feeds report the refusal.
    for (std::string chunk : {"aaaB", "AD", "more", "more", "more", "more", "more", "more"}) {
      st = check->Feed(chunk);
      if (!st) break;
    }
    if (st) st = check->Finish();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "volume archive contains a link entry \"x\"");
    EXPECT_FALSE(check->Finish());
  }
  {
    std::string seen;
    auto check = NewPullTarCheck(Reader(&seen, 4));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(check->Feed("padding"));
    EXPECT_TRUE(check->Finish());
  }
  {
    // Dropped before Finish (the volume export failed): nothing hangs.
    std::string seen;
    auto check = NewPullTarCheck(Reader(&seen));
    ASSERT_TRUE(check->Feed("partial"));
  }
}

}  // namespace
}  // namespace krv::backupwriter
