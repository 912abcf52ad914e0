// Fuzz harness: the Pi credentials check (pi-auth.json).
//
// Input: the bytes of a pi-auth.json file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/model_catalog.h"
#include "documents/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  krv::config::ModelCatalog catalog;
  catalog.Providers["anthropic"].Authentication.Mode = "pi_auth";
  krv::documents::Report report;
  const bool passed = krv::documents::CheckPiCredentialsText(text, report, catalog);
  // A pass adds nothing; a failure adds exactly the one fixed issue.
  if (passed != report.issues.empty()) std::abort();
  if (!passed && (report.issues.size() != 1 || report.issues[0].code != "provider_auth_invalid")) {
    std::abort();
  }
  return 0;
}
