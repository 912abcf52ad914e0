#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "backupwriter/writer.h"
#include "base/error.h"

namespace krv::backupwriter {

// Pulls the next bytes of a stream into buffer; 0 at its end.
using PullRead = std::function<base::Result<std::size_t>(std::span<char> buffer)>;
// A checker that reads a whole tar stream through a PullRead.
using PullChecker = std::function<base::Status(const PullRead& read)>;

// Runs a pull-model checker on its own thread and feeds it the bytes handed to
// Feed, holding at most a few chunks at a time. Feed returns the checker's
// error as soon as it has one; bytes after the checker stopped reading (the
// end of the archive) are accepted unread. Finish waits for the verdict.
std::unique_ptr<TarStreamCheck> NewPullTarCheck(PullChecker checker);

}  // namespace krv::backupwriter
