// Fuzz harness: the Docker replies backup creation and restore read.
//
// Input: one reply. The first byte picks the reader (rendered Compose
// configuration, volume inspection, image rows, service states, session
// inventory rows, environment file); the rest is the reply. A reader that
// accepts a reply must give a consistent record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/backup.h"
#include "backup/quiesce.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto rendered = krv::backup::ParseRenderedConfig(text);
      if (rendered) {
        for (const auto& [logical, name] : rendered->Volumes) (void)name;
      }
      break;
    }
    case 1: {
      auto volumes = krv::backup::ParseVolumeInspect(text, {{"settings", "k_settings"}, {"sessions", "k_sessions"}});
      if (volumes && (volumes->size() != 2 || (*volumes)[0].LogicalName != "settings" ||
                      (*volumes)[0].Driver.empty() || (*volumes)[1].Name != "k_sessions")) {
        std::abort();
      }
      break;
    }
    case 2: {
      auto id = krv::backup::ParseImageRows(text, "core", "p-core-1");
      auto rows = krv::backup::ParseJSONRows(text);
      if (id && !rows) std::abort();
      if (id && !id->empty() && rows->empty()) std::abort();
      break;
    }
    case 3: {
      auto running = krv::backup::ParseRunningState(text);
      auto rows = krv::backup::ParseJSONRows(text);
      if (running && !rows) std::abort();
      if (running && *running && rows->empty()) std::abort();
      break;
    }
    case 4:
      (void)krv::backup::ParseJSONRows(text);
      break;
    default:
      (void)krv::backup::RejectInlineSecrets(text);
      break;
  }
  return 0;
}
