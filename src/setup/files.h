#pragma once

// The files setup writes: the installation descriptor, the environment file,
// the authentication directories, blank secret-file templates and the Catalog
// passwords. Nothing existing is ever replaced: a descriptor or environment
// file that exists must already hold exactly what setup would write.

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/installation.h"
#include "base/random.h"
#include "setup/answers.h"

namespace krv::setup {

// Byte limit of every secret file read.
inline constexpr std::int64_t kSecretFileLimit = 65536;

// Collaborators of the file steps, replaceable in tests.
struct FileDeps {
  Getenv getenv;
  base::RandomSource* random = nullptr;  // nullptr: the system source
  // Whether the effective user is root; geteuid() == 0 when unset.
  std::function<bool()> is_root;
  // Creates a new file, never replacing one; the atomic linked write when unset.
  std::function<base::Status(const std::string& path, std::string_view bytes)> write_new;
  // Called after every file setup has made durable, with its
  // path; an error stops setup there as a crash would (tests count steps).
  std::function<base::Status(const std::string& path)> after_durable_step;
  // Where a refused prompted answer is named before it is asked again; null:
  // answers are checked together once all are given.
  std::ostream* ask_again = nullptr;
};

struct EnsuredFiles {
  std::string DescriptorPath;
  std::string EnvironmentPath;
  std::vector<std::string> Created;  // files created in this run, in order
};

// Settles the project root, collects and validates the answers, and writes
// what is missing. See the individual steps below.
// For each secret file of the installation that still holds only its blank
// template: "<path> (<variable>): <what it must hold>". Nothing is changed.
std::vector<std::string> EmptyTemplateNotes(const config::Installation& installation);

base::Result<EnsuredFiles> EnsureFiles(std::istream& in, std::ostream& out, const Request& request,
                                       const FileDeps& deps);

base::Result<std::string> CanonicalProjectRoot(const std::string& path);
// <root>/deploy/<id>, created 0700 when absent.
base::Result<std::string> InstallationDirectory(const std::string& root, const std::string& id);

// The auth (0:0) and auth-runtime (10001:10001) directories of a server
// installation, below a root-owned 0700 parent.
base::Status EnsureProjectedAuthDirectories(const std::string& auth_directory,
                                            const std::string& runtime_directory);

struct Rendered {
  std::string Descriptor;
  std::string Environment;
};
// The same answers always give the same bytes.
base::Result<Rendered> Render(const std::string& root, const std::string& descriptor_path,
                              const Answers& answers);

// A double-quoted environment-file value that the env-file parser reads back
// as exactly value; refuses text that is not printable UTF-8.
base::Result<std::string> QuoteEnvironmentValue(std::string_view value);

base::Status RequireCompatibleOrAbsent(const std::string& path, std::string_view bytes);

// Whether a secret file exists; an error when it exists but is unusable.
base::Result<bool> InspectExistingSecretFile(const std::string& path);
// The sorted secret files of the answers that do not exist.
base::Result<std::vector<std::string>> MissingSecretFiles(const Answers& answers);

// "{}\n" for .json files, else a comment line.
std::string SecretTemplate(const std::string& path);

// The secret bundle: KEY=VALUE lines of upper-case keys and single-token values.
base::Status ValidateSecretBundle(const std::string& path);
base::Status ValidateSecretBundleText(std::string_view text);
base::Status ValidateCompleteProtectedFiles(const Answers& answers);

// No CRLF line endings in the project's Compose, deploy and docker files.
// Private directories below deploy (no group or other access) are skipped:
// they hold installation state, not deployment files.
base::Status RequireLF(const std::string& root);

}  // namespace krv::setup
