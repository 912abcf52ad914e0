// Fuzz harness: the replies of the operator command inside core.
//
// Input: one reply. Each decoder is run on it; whatever it accepts must hold
// the values its contract promises.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "operatorcmd/operatorcmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace op = krv::operatorcmd;
  // Every reply is one JSON document, which holds no NUL byte: accepting one
  // means text after it went unread.
  const bool nul = text.find('\0') != std::string_view::npos;
  if (auto state = op::ParseMaintenanceState(text); state && (state->Admissions < 0 || nul)) std::abort();
  if (auto sessions = op::ParseSessionInventory(text); sessions && nul) std::abort();
  if (auto ready = op::ParseReadyReply(text); ready && nul) std::abort();
  if (auto integrity = op::ParseWorkspaceIntegrity(text); integrity && (size == 0 || size > 4096 || nul)) {
    std::abort();
  }
  return 0;
}
