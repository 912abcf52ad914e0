#include "restore/archive.h"

namespace krv::restore {

// The archive reader is bound here once its module is part of the build.
base::Result<std::unique_ptr<VerifiedArchive>> Preflight(const base::Context&,
                                                         const config::Installation&,
                                                         const PreflightRequest&) {
  return base::Fail("backup archive preflight is unavailable");
}

}  // namespace krv::restore
