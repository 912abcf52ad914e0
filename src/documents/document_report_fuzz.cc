// Fuzz harness: the document reports krv reads back: the installation
// document report (as the plan decodes it) and the workspace helper's
// answer to a bootstrap request.
//
// Input: one JSON document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "documents/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)krv::documents::DecodeHelperAnswer(text);
  auto report = krv::documents::DecodeReport(text);
  if (!report) return 0;
  // A decoded report encodes to a document that decodes to the same report,
  // as long as its texts were valid UTF-8 (the encoder replaces others).
  auto again = krv::documents::DecodeReport(krv::documents::EncodeReport(*report));
  if (!again) std::abort();
  if (again->ok() != report->ok() || again->issues.size() != report->issues.size()) std::abort();
  return 0;
}
