#pragma once

#include <chrono>

#include "base/context.h"

namespace krv::base {

// Wall clock and sleeping, replaceable in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Sleeps for d or until ctx ends; returns false when ctx ended first.
  virtual bool Sleep(const Context& ctx, std::chrono::steady_clock::duration d) = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(const Context& ctx, std::chrono::steady_clock::duration d) override {
    return !ctx.WaitFor(d);
  }
};

// RFC 3339 in UTC with nanosecond precision, trailing zeros of the fraction
// removed, ending in "Z" (for example 2026-01-02T03:04:05.5Z).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace krv::base
