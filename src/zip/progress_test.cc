/*
 * Tests Progress against a real pseudo-terminal and a pipe. FdBuf sends stream output straight to
 * a descriptor and FakeClock controls time, so throttling and rates are checked exactly. Output is
 * read back from the other end with Drain after the writing side is closed.
 */
#include "zip/progress.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <sstream>
#include <streambuf>
#include <string>

#include <gtest/gtest.h>

namespace krv::zip {
namespace {

// An unbuffered stream buffer writing straight to a descriptor.
class FdBuf final : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    // Writes the single overflowing character; a failed write reports eof to the stream.
    return ::write(fd_, &ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return ::write(fd_, s, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
};

std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Stops on end of file, on error, or, for the non-blocking master, when no more data is
    // pending.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  Progress::Clock fn() {
    // Captures this, so the FakeClock must outlive the Progress using it.
    return [this] { return now; };
  }
};

TEST(Progress, DrawsDoneTotalAndRateOnATerminal) {
  int master = -1, slave = -1;
  // The master end is then made non-blocking, so Drain stops when the shown output runs out
  // instead of waiting.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(::isatty(slave));
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  FdBuf buf(slave);
  std::ostream out(&buf);
  FakeClock clock;
  Progress p(out, ::isatty(slave) == 1, "volume sessions", 4ull << 20, clock.fn());
  clock.now += std::chrono::milliseconds(100);
  p.Add(1 << 20);  // within the interval: nothing drawn yet
  clock.now += std::chrono::milliseconds(900);
  // At 1000 ms from start the interval has passed, and 2 MiB over one second draws 2.0 MiB/s;
  // Finish then redraws the same line before the newline.
  p.Add(1 << 20);
  p.Finish();
  p.Add(1 << 20);  // after Finish: ignored
  ::close(slave);
  const std::string shown = Drain(master);
  ::close(master);
  EXPECT_NE(shown.find("volume sessions: 2.0 MiB of 4.0 MiB, 2.0 MiB/s"), std::string::npos) << shown;
  // No line ever shows the first 1 MiB, so the Add at 100 ms was throttled.
  EXPECT_EQ(shown.find("1.0 MiB of"), std::string::npos) << shown;
  EXPECT_EQ(shown.back(), '\n');
}

TEST(Progress, PrintsNothingWhenNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(::isatty(fds[1]));
  {
    FdBuf buf(fds[1]);
    std::ostream out(&buf);
    FakeClock clock;
    Progress p(out, ::isatty(fds[1]) == 1, "backup", 0, clock.fn());
    // Five seconds passes any interval, so only enabled being false keeps the output empty.
    clock.now += std::chrono::seconds(5);
    p.Add(123456);
    p.Finish();
  }
  ::close(fds[1]);
  EXPECT_EQ(Drain(fds[0]), "");
  ::close(fds[0]);
}

TEST(Progress, FormatsBinaryUnits) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {5ull << 30, "5.0 GiB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(Progress::FormatBytes(bytes), text);
}

}  // namespace
}  // namespace krv::zip
