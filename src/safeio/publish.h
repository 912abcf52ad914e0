#pragma once

// Publication of a new file that appears complete or not at all, and creation
// of missing directories, both walking paths without following links.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"

namespace krv::safeio {

// Creates the missing directories of the canonical path (the path itself
// included), each with mode 0700, walking from "/" one element at a time and
// never following a link. Directories that exist are kept as they are.
// Every failure is ErrUnsafeFile().
base::Status CreateMissingDirectories(const std::string& path);

// The step of PublishCanonicalNewFile that failed; carried by its error
// (Error::As<PublishStep>) beside the identity of ErrUnsafeFile().
enum class PublishStep {
  kCreate,  // the temporary could not be created
  kWrite,   // the temporary could not be protected, written, synced or closed
  kLink,    // the temporary could not be linked under the final name
};

// Publishes contents as the new file at the canonical path: they are written
// to a temporary in the same directory (temporary_prefix followed by random
// decimal digits, mode 0600, synced), which is hard-linked to the final name
// and then removed; the directory is synced. A reader therefore never sees a
// partial file under the final name, and nothing is ever replaced. Returns
// false (no error) when the final name already exists. The temporary is
// removed on every way out except the death of the process.
base::Result<bool> PublishCanonicalNewFile(const std::string& path, std::string_view contents,
                                           std::string_view temporary_prefix,
                                           base::RandomSource& random);

namespace detail {
// Test seam: runs once the temporary is complete and synced, just before the link.
using BeforeLinkHook = std::function<void(const std::string& temporary_name)>;
base::Result<bool> PublishCanonicalNewFileWithHook(const std::string& path,
                                                   std::string_view contents,
                                                   std::string_view temporary_prefix,
                                                   base::RandomSource& random,
                                                   const BeforeLinkHook& before_link);
}  // namespace detail

}  // namespace krv::safeio
