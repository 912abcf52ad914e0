#include "backup/writer.h"

namespace krv::backup {

// The ZIP writer is bound here once its module is part of the build.
base::Status WriteArchive(const base::Context&, const config::Installation&, ArchiveInputs&) {
  return base::Fail("backup archive writer is unavailable");
}

base::Result<std::vector<std::string>> AuthenticationFiles(const config::Installation&) {
  return base::Fail("authentication configuration is unavailable or unsafe");
}

}  // namespace krv::backup
