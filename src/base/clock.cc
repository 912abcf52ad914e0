/*
 * Formats a time point as an RFC 3339 UTC timestamp, keeping nanoseconds without trailing zeros.
 */
#include "base/clock.h"

#include <ctime>
#include <string>

namespace krv::base {

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  // Before the epoch, % yields a negative remainder; borrowing a second turns -1.5 s into secs -2,
  // frac 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Left-padding to nine digits first makes 5000000 ns read ".005".
    digits.insert(0, 9 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

}  // namespace krv::base
