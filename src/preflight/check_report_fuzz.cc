// Fuzz harness: the check report read back from the workspace documents helper.
//
// A report that decodes must print as JSON that decodes to the same checks,
// and is never ok while it holds an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "preflight/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto report = krv::preflight::DecodeReport(text);
  if (!report) return 0;
  for (const auto& check : report->checks) {
    if (check.outcome == "error" && report->ok) std::abort();
  }
  std::ostringstream out;
  krv::preflight::WritePreflight(out, *report, true);
  auto again = krv::preflight::DecodeReport(out.str());
  if (!again || again->checks != report->checks || again->ok != report->ok) std::abort();
  return 0;
}
