#pragma once

// Maintenance requests for one workspace. Each runs a one-shot container of the
// Compose service "workspace-maintenance", pinned by an override file to the
// exact image core runs, hands it a JSON request envelope on standard input
// and reads back one JSON result, validated strictly before it is shown.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/random.h"
#include "compose/runner.h"
#include "config/installation.h"

namespace krv::workspace {

// The stages of a maintenance request, as OperationError names them.
inline constexpr const char* kStageRenderedConfig = "rendered-config";
inline constexpr const char* kStageImageInspect = "image-inspect";
inline constexpr const char* kStageComposeRun = "compose-run";

// Limit of the encoded request envelope handed to the container.
inline constexpr std::size_t kMaxEnvelopeBytes = 1048576;
// Prefix of the per-request directory holding the override file.
inline constexpr std::string_view kOverrideDirectoryPrefix = "workspace-maintenance-";

enum class Kind { kInspect, kPreprocessRun, kPreprocessClear, kEvidence };

// One parsed maintenance request.
struct Request {
  Kind kind = Kind::kInspect;
  std::string Workspace;
  bool JSON = false;
  // Evidence requests only.
  std::string Action;  // consolidate, refresh or decide
  std::string SourceID;
  std::string Revision;
  std::string Decision;

  // The verb passed to the maintenance service.
  std::string OperatorCommand() const;
};

// Parses the words after "workspace" (not pull or test).
base::Result<Request> Parse(const std::vector<std::string>& args);

// The request envelope: compact JSON and one line feed.
// Errors: "workspace request exceeds the bounded stdin contract",
// "workspace request could not be encoded".
base::Result<std::string> EncodeEnvelope(const Request& request);

// The container's fixed name: project, workspace and verb joined by "-", each
// with "/", ":", "@" and "_" replaced by "-".
std::string OwnedContainerName(const std::string& project, const std::string& workspace,
                               const std::string& verb);

struct ArtifactIdentity {
  std::string Kind;
  std::string Digest;
  bool operator==(const ArtifactIdentity&) const = default;
};

// The maintenance service's answer, and the command's JSON output.
struct Result {
  std::int64_t SchemaVersion = 0;
  std::string Status;
  std::string Code;
  std::string WorkspaceID;
  std::string WorkspaceRevision;
  std::string DescriptorBlob;
  std::string Operation;
  std::string RunID;
  std::map<std::string, std::string> ChildRuns;
  // Required: absent or null is refused, an empty list is accepted.
  std::optional<std::vector<std::string>> CompletedStages;
  std::map<std::string, std::int64_t> Counts;
  std::vector<ArtifactIdentity> ArtifactIdentities;
  std::string EffectiveConfigIdentity;
  std::string ConfigFingerprint;
  std::string InputFingerprint;
  std::vector<std::string> Warnings;
};

// Decodes and validates the container's standard output: exactly one JSON
// object with no unknown members, then the rules of ValidateResult.
base::Result<Result> ParseResponse(std::string_view text);
base::Status ValidateResult(const Result& result);

// The result as one compact JSON object (no line feed). Every text, including
// map keys, passes through redaction with the given secret values first.
std::string EncodeResult(const Result& result, const std::vector<std::string>& secrets);

// The human-readable lines, each value redacted.
std::string Human(const Result& result, const std::vector<std::string>& secrets);

// 0 for a usable result, 1 when it failed, 3 when it was blocked.
int ExitCodeOf(const Result& result);

// Collaborators of Execute, replaceable in tests.
struct ExecuteDeps {
  base::RandomSource* Random = nullptr;  // nullptr: the system source
  base::Clock* Clock = nullptr;          // nullptr: the system clock
  // Test seam: called with the override file's path once it is written.
  std::function<void(const std::string& override_path)> OverrideWritten;
};

// Runs one request: takes the installation lifecycle lock (refusing at once
// when another lifecycle operation holds it), resolves core's image ID, writes
// the override, runs the container and removes the override again on every
// way out. runner receives plain docker argument vectors.
base::Result<Result> Execute(const base::Context& ctx, compose::Runner& runner,
                             const Request& request, const config::Installation& installation,
                             const ExecuteDeps& deps = {});

namespace detail {

// Whether text is "sha256:" and 64 lower-case hexadecimal digits.
bool ImmutableImageID(std::string_view text);
// services.core.image of "compose config --format json" output.
base::Result<std::string> SelectedCoreImage(std::string_view rendered);
// The override file's contents for an image ID.
std::string OverrideContents(const std::string& image_id);

}  // namespace detail

}  // namespace krv::workspace
