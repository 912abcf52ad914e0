// Feeds arbitrary bytes to the storage request decoder and the shape check,
// and round-trips any Base64 contents a valid request carries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "authstorage/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace krv::authstorage;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = DecodeRequest(text);
  if (!request || !ValidOperationShape(*request)) return 0;
  if (!request->ContentBase64.empty()) {
    if (auto contents = DecodeContents(request->ContentBase64, kMaxSessionRecordBytes)) {
      if (EncodeBase64(*contents) != request->ContentBase64 && contents->size() % 3 == 0) {
        // Only non-canonical trailing bits may differ, which needs padding.
        std::abort();
      }
    }
  }
  return 0;
}
