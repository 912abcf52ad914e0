// Fuzz harness: the output of `docker compose ps --all --format json` as the
// health checks read it.
//
// Input: the child's standard output. Every reader must agree on whether the
// output parses, and a healthy core is a running one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto statuses = krv::service::detail::parseStatuses(text);
  auto running = krv::service::CoreRunning(text);
  auto healthy = krv::service::CoreHealthy(text);
  auto all = krv::service::Healthy(text);
  if (running.has_value() != statuses.has_value() || healthy.has_value() != statuses.has_value()) std::abort();
  if (!statuses) {
    if (all) std::abort();
    return 0;
  }
  // JSON holds no NUL byte: accepting one means text after it went unread.
  if (text.find('\0') != std::string_view::npos) std::abort();
  if (*healthy && !*running) std::abort();
  for (const auto& status : *statuses) (void)krv::service::detail::exitCodeZero(status.ExitCode);
  // Every required service healthy means core is running and healthy.
  if (all && !*healthy) std::abort();
  return 0;
}
