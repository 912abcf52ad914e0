#pragma once

// The two writing document commands: templates of a new preparation directory
// and the protected credentials inside it. Neither ever replaces a file; a
// failure leaves what was already written, and its message says so.

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/random.h"

namespace krv::documents {

// Creates the private directory (absolute, canonical, new, existing parent)
// and writes .gitignore, korvane-installation.yaml, operator.env,
// database-bootstrap.yaml and README.md in it. Errors carry the operator's
// message.
base::Status Prepare(const std::string& directory);

// Test seam: called after each file Prepare or Credentials wrote, with its name.
using AfterWrite = std::function<base::Status(const std::string& name)>;

struct CredentialsOptions {
  base::RandomSource* random = nullptr;  // system source when null
  AfterWrite after_write;                // optional
};

base::Status Prepare(const std::string& directory, const AfterWrite& after_write);

// Generates the technical credentials, the provider and Pi credential
// templates and the local administrator in a prepared directory.
base::Status Credentials(const base::Context& ctx, const std::string& directory,
                         const CredentialsOptions& options);

// A path in double quotes with backslash escapes for '"' and '\\' (and '$'
// when for_env, which the environment file would otherwise interpolate).
// Control characters are refused before any template is written.
std::string QuotePath(const std::string& path, bool for_env);

}  // namespace krv::documents
