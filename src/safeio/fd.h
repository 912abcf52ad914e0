#pragma once

#include "base/unique_fd.h"

namespace krv::safeio {

using base::UniqueFd;

}  // namespace krv::safeio
