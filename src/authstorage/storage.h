#pragma once

// The hidden `_auth-storage` command: one storage operation on a private
// storage root and its private subdirectories "sessions" and "oidc", for the
// program that keeps the application's sessions. One JSON request on standard
// input, one compact JSON response line on standard output; records are
// opaque bytes, Base64 on the wire. Every file access goes through the private
// directory handle, so no link is followed and no file that is not the
// effective user's private file is touched.

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "authstorage/request.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"

namespace krv::authstorage {

struct Options {
  // Source of temporary names; the system's source when null.
  base::RandomSource* random = nullptr;
  // Test seams, passed on to the record directory's handle.
  std::function<void(std::string_view name)> before_rename;
  bool no_rename_noreplace = false;
};

// Runs one request. Returns 0 after writing the response, or 1 after writing
// "krv: auth storage request failed" to err (nothing on out).
int Run(const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
        std::ostream& out, std::ostream& err, const Options& options = {});

// Executes a decoded request and returns the response line (without its newline).
base::Result<std::string> Execute(const base::Context& ctx, const Request& request,
                                  const Options& options = {});

}  // namespace krv::authstorage
