/*
 * Parses workspace maintenance command lines into a Request and runs each one as a one-off
 * workspace-maintenance container pinned to core's immutable image. It then decodes, validates and
 * re-encodes the JSON result. Execute encodes the request as a stdin envelope, takes the
 * installation's lifecycle lock, sweeps leftover override directories and calls RunPinned.
 * RunPinned resolves the image through SelectCoreImageID, writes a Compose override naming it,
 * runs the container with the envelope on stdin, and checks the reply through ParseResponse and
 * ValidateResult. EncodeResult and Human render an accepted Result with text sanitized against the
 * secrets.
 */
#include "workspace/workspace.h"


#include <algorithm>
#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "dockerstep/dockerstep.h"
#include "dockerstep/override.h"
#include "jsonutil/json.h"
#include "jsonutil/leading.h"
#include "lifecycle/lock.h"
#include "output/sanitize.h"

namespace krv::workspace {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// OverrideContents pins this Compose service to the same image as core.
constexpr const char* kMaintenanceService = "workspace-maintenance";

std::string_view Trim(std::string_view s) {
  // Casts to unsigned char before std::isspace, because passing a negative char value is
  // undefined.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool Blank(std::string_view s) { return Trim(s).empty(); }

// True only for exactly length characters in 0-9a-f; upper case fails, so with length 3 "abc"
// passes and "ABC" does not.
bool LowerHex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Accepts 3 to 63 characters: a lower-case letter, then lower-case letters, digits or hyphens.
// "ws1" passes, while "1ws" and "ab" fail; a trailing hyphen is allowed.
bool ValidWorkspaceID(std::string_view id) {
  if (id.size() < 3 || id.size() > 63) return false;
  if (id[0] < 'a' || id[0] > 'z') return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// --- command line ------------------------------------------------------------

base::Status ParseBaseFlags(const std::vector<std::string>& args, Request& request) {
  // Flags may come in any order; --json is optional and --workspace is required, each at most
  // once. A missing value is checked before a repeat, so "--workspace abc --workspace" reports the
  // missing value.
  bool json_seen = false;
  bool workspace_seen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A bare "--" is rejected instead of ending option parsing.
    if (arg == "--") return base::Fail("passthrough separators are not supported");
    if (arg == "--json") {
      if (json_seen) return base::Fail("--json may be supplied once");
      json_seen = true;
      continue;
    }
    if (arg == "--workspace") {
      if (i + 1 >= args.size()) return base::Fail("--workspace requires a value");
      if (workspace_seen) return base::Fail("--workspace must be supplied exactly once");
      const std::string& value = args[++i];
      if (!ValidWorkspaceID(value)) return base::Fail("--workspace must match [a-z][a-z0-9-]{2,62}");
      request.Workspace = value;
      workspace_seen = true;
      continue;
    }
    // Any other word, positional ones included, fails with the word quoted.
    return base::Fail(base::Sprintf("unknown workspace option %q", arg));
  }
  if (!workspace_seen) return base::Fail("--workspace is required");
  request.JSON = json_seen;
  return {};
}

// The first argument must be the action. The decision flags are taken out together with their
// values, and every other word goes to ParseBaseFlags.
base::Result<Request> ParseEvidence(const std::vector<std::string>& args) {
  const char* const kActionRequired = "workspace evidence requires consolidate, refresh or decide";
  if (args.empty()) return base::Fail(kActionRequired);
  Request request;
  request.kind = Kind::kEvidence;
  request.Action = args[0];
  if (request.Action != "consolidate" && request.Action != "refresh" && request.Action != "decide") {
    return base::Fail(kActionRequired);
  }
  const bool decide = request.Action == "decide";
  std::vector<std::string> rest;
  bool source_seen = false, revision_seen = false, decision_seen = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string* target = nullptr;
    bool* seen = nullptr;
    if (args[i] == "--source-id") {
      target = &request.SourceID;
      seen = &source_seen;
    } else if (args[i] == "--revision") {
      target = &request.Revision;
      seen = &revision_seen;
    } else if (args[i] == "--decision") {
      target = &request.Decision;
      seen = &decision_seen;
    }
    if (target == nullptr) {
      rest.push_back(args[i]);
      continue;
    }
    // A decision flag with consolidate or refresh, a repeated flag, or a flag with no value after
    // it all fail with the same message.
    if (!decide || *seen || i + 1 >= args.size()) {
      return base::Fail("invalid Evidence decision flags");
    }
    *target = args[++i];
    *seen = true;
  }
  if (auto flags = ParseBaseFlags(rest, request); !flags) return base::Fail(flags.error());
  // Base flags are checked first. decide then needs all three: a 64-digit lower-case hex source-id
  // and revision, and keep or replace; a flag that was never given leaves an empty field, which
  // fails the hex check.
  if (decide && (!LowerHex(request.SourceID, 64) || !LowerHex(request.Revision, 64) ||
                 (request.Decision != "keep" && request.Decision != "replace"))) {
    return base::Fail("decide requires source-id, revision and decision keep or replace");
  }
  return request;
}

// --- result decoding ---------------------------------------------------------

// Decoding of one member into its field; false when the JSON type does not
// fit. A null leaves the field at its zero value.
bool DecodeString(const json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Non-negative integers arrive as unsigned from the nlohmann parser, so they take the second
// branch and are accepted only up to INT64_MAX. 9223372036854775808 is rejected instead of
// wrapping around, and floats and other types fail.
bool DecodeInt(const json& v, std::int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

// Unlike the scalar decoders this rejects null, so callers that allow null test for it first. out
// is cleared before decoding, a failure part way through leaves a partial list, and a null element
// becomes an empty string.
bool DecodeStrings(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const json& item : v) {
    std::string text;
    if (!DecodeString(item, text)) return false;
    out.push_back(std::move(text));
  }
  return true;
}

template <class T>
bool DecodeMap(const json& v, std::map<std::string, T>& out, bool (*decode)(const json&, T&)) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    T decoded{};
    if (!decode(value, decoded)) return false;
    out[key] = std::move(decoded);
  }
  return true;
}

// Only kind and digest are allowed, and any other member fails the whole identity.
bool DecodeArtifact(const json& v, ArtifactIdentity& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    if (key == "kind") {
      if (!DecodeString(value, out.Kind)) return false;
    } else if (key == "digest") {
      if (!DecodeString(value, out.Digest)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Each known key decodes into its own field, and any unknown key fails, so the reply allows only
// these members.
bool DecodeMember(const std::string& key, const json& v, Result& r) {
  if (key == "schemaVersion") return DecodeInt(v, r.SchemaVersion);
  if (key == "status") return DecodeString(v, r.Status);
  if (key == "code") return DecodeString(v, r.Code);
  if (key == "workspaceId") return DecodeString(v, r.WorkspaceID);
  if (key == "workspaceRevision") return DecodeString(v, r.WorkspaceRevision);
  if (key == "descriptorBlob") return DecodeString(v, r.DescriptorBlob);
  if (key == "operation") return DecodeString(v, r.Operation);
  if (key == "runId") return DecodeString(v, r.RunID);
  if (key == "childRuns") return DecodeMap<std::string>(v, r.ChildRuns, DecodeString);
  // completedStages tells null apart from an array, even an empty one: null resets the optional,
  // which ValidateResult later rejects as a missing field.
  if (key == "completedStages") {
    if (v.is_null()) {
      r.CompletedStages.reset();
      return true;
    }
    std::vector<std::string> stages;
    if (!DecodeStrings(v, stages)) return false;
    r.CompletedStages = std::move(stages);
    return true;
  }
  if (key == "counts") return DecodeMap<std::int64_t>(v, r.Counts, DecodeInt);
  if (key == "artifactIdentities") {
    if (v.is_null()) return true;
    if (!v.is_array()) return false;
    r.ArtifactIdentities.clear();
    for (const json& item : v) {
      ArtifactIdentity identity;
      if (!DecodeArtifact(item, identity)) return false;
      r.ArtifactIdentities.push_back(std::move(identity));
    }
    return true;
  }
  if (key == "effectiveConfigIdentity") return DecodeString(v, r.EffectiveConfigIdentity);
  if (key == "configFingerprint") return DecodeString(v, r.ConfigFingerprint);
  if (key == "inputFingerprint") return DecodeString(v, r.InputFingerprint);
  // A null warnings member keeps the list, because DecodeStrings would reject null.
  if (key == "warnings") {
    if (v.is_null()) return true;
    return DecodeStrings(v, r.Warnings);
  }
  return false;  // unknown member
}

const dockerstep::OverrideMessages kOverrideMessages = {
    "workspace maintenance control directory could not be created",
    "workspace maintenance control directory is unsafe",
    "workspace maintenance override directory could not be created",
    "workspace maintenance override could not be written",
    "workspace maintenance override could not be removed",
};

// Splits on '\n', trims each line and drops blank ones, so "a\n\n b \n" gives {"a","b"}. Looping
// while start <= size keeps a last line that has no newline; start then moves past the end and the
// loop stops.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

base::Error NotImmutable() {
  return base::Error("selected core image did not resolve to an immutable sha256 image id");
}

// The immutable image ID of the core the installation runs now: the image of
// the existing core container, or, when there is none, the image the rendered
// configuration names for core.
base::Result<std::string> SelectCoreImageID(const base::Context& ctx, compose::Runner& runner,
                                            const config::Installation& installation) {
  using dockerstep::Message;
  // Lists the ids of existing core containers through compose ps -q.
  auto listed = dockerstep::Run(ctx, runner, kStageImageInspect,
                                installation.ComposeArgs({"ps", "-q", "core"}), std::nullopt,
                                Message::kWithDetail);
  if (!listed) return base::Fail(listed.error());
  const std::vector<std::string> containers = Lines(listed->Stdout);
  if (!containers.empty()) {
    // All core containers are inspected in one call. The number of image lines must match the
    // number of containers, and that check comes first so images[0] exists when read. Every id
    // must then be immutable and identical, so two containers on different images fail.
    std::vector<std::string> args = {"inspect", "--format", "{{.Image}}"};
    args.insert(args.end(), containers.begin(), containers.end());
    auto inspected = dockerstep::Run(ctx, runner, kStageImageInspect, args, std::nullopt,
                                     Message::kWithDetail);
    if (!inspected) return base::Fail(inspected.error());
    const std::vector<std::string> images = Lines(inspected->Stdout);
    if (images.size() != containers.size() || !detail::ImmutableImageID(images[0]) ||
        std::any_of(images.begin(), images.end(),
                    [&](const std::string& image) { return image != images[0]; })) {
      return base::Fail(NotImmutable());
    }
    return images[0];
  }
  // With no core container, the rendered configuration names the image, and a plain docker image
  // inspect turns that name into its local id.
  auto rendered = dockerstep::Run(ctx, runner, kStageRenderedConfig,
                                  installation.ComposeArgs({"config", "--format", "json"}),
                                  std::nullopt, Message::kWithDetail);
  if (!rendered) return base::Fail(rendered.error());
  auto tag = detail::SelectedCoreImage(rendered->Stdout);
  if (!tag) return base::Fail(tag.error());
  auto inspected = dockerstep::Run(ctx, runner, kStageImageInspect,
                                   {"image", "inspect", "--format", "{{.Id}}", *tag}, std::nullopt,
                                   Message::kWithDetail);
  if (!inspected) return base::Fail(inspected.error());
  const std::string id(Trim(inspected->Stdout));
  if (!detail::ImmutableImageID(id)) return base::Fail(NotImmutable());
  return id;
}

// The request's run, with the override in place; the override is removed on
// every way out.
base::Result<Result> RunPinned(const base::Context& ctx, compose::Runner& runner,
                               const Request& request, const config::Installation& installation,
                               const std::string& envelope, const ExecuteDeps& deps,
                               base::RandomSource& random) {
  // The image is resolved before the override exists, so a failure here leaves nothing to remove.
  auto image = SelectCoreImageID(ctx, runner, installation);
  if (!image) return base::Fail(image.error());

  auto override_file =
      dockerstep::Override::Create(installation.ControlDirectory(), kOverrideDirectoryPrefix,
                                   detail::OverrideContents(*image), kOverrideMessages, random);
  if (!override_file) return base::Fail(override_file.error());
  if (deps.OverrideWritten) deps.OverrideWritten((*override_file)->Path());

  const std::string verb = request.OperatorCommand();
  std::optional<base::Error> failure;
  std::optional<Result> result;
  // The override is added as the final Compose file, and Compose applies later files over earlier
  // ones. The container name comes from OwnedContainerName.
  auto args = installation.ComposeArgsWithFinalOverride(
      (*override_file)->Path(),
      {"run", "--rm", "--no-deps", "--no-TTY", "--name",
       OwnedContainerName(installation.ProjectName(), request.Workspace, verb), kMaintenanceService,
       verb});
  if (!args) {
    failure = args.error();
  } else {
    compose::Outcome outcome = runner.Run(ctx, *args, envelope);
    // The reply is parsed even when the run failed, and a valid result wins over the Docker error.
    // When neither is good, the Docker failure is reported in place of the parse error.
    auto parsed = ParseResponse(outcome.result.Stdout);
    if (parsed) {
      result = std::move(*parsed);
    } else if (outcome.error) {
      failure = dockerstep::FailureOf(ctx, kStageComposeRun, outcome,
                                      dockerstep::Message::kWithDetail);
    } else {
      failure = parsed.error();
    }
  }
  // Removal runs on every path once the override exists. Its error is joined to an earlier failure
  // or becomes the failure, so a failed removal also discards a good result.
  if (auto removed = (*override_file)->Remove(); !removed) {
    failure = failure ? base::Join({*failure, removed.error()}) : removed.error();
  }
  if (failure) return base::Fail(*failure);
  // result is always set here, because the only path that leaves failure empty fills it.
  return std::move(*result);
}

}  // namespace

std::string Request::OperatorCommand() const {
  // Evidence commands are "evidence-" plus the action, e.g. "evidence-decide"; the empty return
  // covers values outside the enum.
  switch (kind) {
    case Kind::kInspect:
      return "inspect";
    case Kind::kPreprocessRun:
      return "preprocess-run";
    case Kind::kPreprocessClear:
      return "preprocess-clear";
    case Kind::kEvidence:
      return "evidence-" + Action;
  }
  return "";
}

base::Result<Request> Parse(const std::vector<std::string>& args) {
  if (args.empty()) return base::Fail("workspace requires a subcommand");
  const std::string& sub = args[0];
  // rest leaves out the subcommand; preprocess also drops its run/clear word before parsing the
  // base flags.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  Request request;
  if (sub == "inspect") {
    request.kind = Kind::kInspect;
    if (auto flags = ParseBaseFlags(rest, request); !flags) return base::Fail(flags.error());
    return request;
  }
  if (sub == "preprocess") {
    if (rest.empty()) return base::Fail("workspace preprocess requires run or clear");
    if (rest[0] == "run") {
      request.kind = Kind::kPreprocessRun;
    } else if (rest[0] == "clear") {
      request.kind = Kind::kPreprocessClear;
    } else {
      return base::Fail(base::Sprintf("unknown workspace preprocess command %q", rest[0]));
    }
    if (auto flags = ParseBaseFlags({rest.begin() + 1, rest.end()}, request); !flags) {
      return base::Fail(flags.error());
    }
    return request;
  }
  if (sub == "evidence") return ParseEvidence(rest);
  return base::Fail(base::Sprintf("unknown workspace command %q", sub));
}

base::Result<std::string> EncodeEnvelope(const Request& request) {
  // Optional members are added only when non-empty, so inspect sends just schemaVersion and
  // workspaceId, with ordered_json keeping insertion order. dump can throw, for example on invalid
  // UTF-8. The size limit is checked before the newline is added.
  ordered_json envelope;
  envelope["schemaVersion"] = 1;
  envelope["workspaceId"] = request.Workspace;
  if (!request.SourceID.empty()) envelope["sourceId"] = request.SourceID;
  if (!request.Revision.empty()) envelope["revision"] = request.Revision;
  if (!request.Decision.empty()) envelope["decision"] = request.Decision;
  std::string text;
  try {
    text = envelope.dump();
  } catch (const json::exception&) {
    return base::Fail("workspace request could not be encoded");
  }
  if (text.size() > kMaxEnvelopeBytes) {
    return base::Fail("workspace request exceeds the bounded stdin contract");
  }
  return text + "\n";
}

// Turns '/', ':', '@' and '_' into '-' in each part, e.g. "krv_alpha", "ws1", "inspect" gives
// "krv-alpha-ws1-inspect"; other characters pass through unchanged.
std::string OwnedContainerName(const std::string& project, const std::string& workspace,
                               const std::string& verb) {
  auto clean = [](std::string part) {
    for (char& c : part) {
      if (c == '/' || c == ':' || c == '@' || c == '_') c = '-';
    }
    return part;
  };
  return clean(project) + "-" + clean(workspace) + "-" + clean(verb);
}

// Only the leading JSON object is parsed, and its members are decoded before the rest of the text
// is checked. So a bad member reports invalid JSON even when trailing output is also present, and
// ValidateResult runs last.
base::Result<Result> ParseResponse(std::string_view text) {
  const char* const kInvalid = "workspace maintenance returned invalid JSON";
  const std::optional<std::size_t> end = jsonutil::LeadingObjectEnd(text);
  if (!end) return base::Fail(kInvalid);
  auto value = jsonutil::Parse(text.substr(0, *end));
  if (!value || !value->is_object()) return base::Fail(kInvalid);
  Result result;
  for (const auto& [key, member] : value->items()) {
    if (!DecodeMember(key, member, result)) return base::Fail(kInvalid);
  }
  if (!jsonutil::OnlyWhiteSpace(text.substr(*end))) {
    return base::Fail("workspace maintenance returned trailing output");
  }
  if (auto valid = ValidateResult(result); !valid) return base::Fail(valid.error());
  return result;
}

// A result with status failed may leave out the revision and descriptor checks. Those checks run
// before the status check, so an unknown status with a bad revision reports the revision error.
base::Status ValidateResult(const Result& r) {
  if (r.SchemaVersion != 1) {
    return base::Fail("workspace maintenance returned an unsupported schema version");
  }
  if (!ValidWorkspaceID(r.WorkspaceID)) {
    return base::Fail("workspace maintenance returned an invalid workspace identity");
  }
  const bool failed = r.Status == "failed";
  if (!failed) {
    if (!LowerHex(r.WorkspaceRevision, 40)) {
      return base::Fail("workspace maintenance returned an invalid workspace revision");
    }
    // rfind with position 0 tests for a prefix, and substr(7) skips "sha256:"; a string that
    // passes the prefix test is at least 7 characters long.
    if (r.DescriptorBlob.rfind("sha256:", 0) != 0 ||
        !LowerHex(std::string_view(r.DescriptorBlob).substr(7), 64)) {
      return base::Fail("workspace maintenance returned an invalid descriptor digest");
    }
  }
  static const char* const kStatuses[] = {"succeeded", "unchanged", "dry_run", "blocked", "failed"};
  if (std::none_of(std::begin(kStatuses), std::end(kStatuses),
                   [&](const char* s) { return r.Status == s; })) {
    return base::Fail("workspace maintenance returned an invalid status");
  }
  if (Blank(r.Code) || Blank(r.Operation) || !r.CompletedStages) {
    return base::Fail("workspace maintenance omitted required fields");
  }
  if (!failed) {
    for (const ArtifactIdentity& identity : r.ArtifactIdentities) {
      // Artifact kinds must not be blank and digests must start with sha256:; the hex after that
      // prefix is not checked here.
      if (Blank(identity.Kind) || identity.Digest.rfind("sha256:", 0) != 0) {
        return base::Fail("workspace maintenance returned an invalid artifact identity");
      }
    }
  }
  return {};
}

std::string EncodeResult(const Result& r, const std::vector<std::string>& secrets) {
  // Required members are always written and optional ones only when non-empty; completedStages is
  // always an array, empty when absent. Every string, map keys included, is sanitized, while
  // counts stay numbers. The replace handler writes invalid UTF-8 as a replacement character
  // instead of throwing.
  const output::Sanitizer sanitizer(secrets);
  auto clean = [&](const std::string& text) { return sanitizer.Sanitize(text); };
  ordered_json out;
  out["schemaVersion"] = r.SchemaVersion;
  out["status"] = clean(r.Status);
  out["code"] = clean(r.Code);
  out["workspaceId"] = clean(r.WorkspaceID);
  out["workspaceRevision"] = clean(r.WorkspaceRevision);
  out["descriptorBlob"] = clean(r.DescriptorBlob);
  out["operation"] = clean(r.Operation);
  if (!r.RunID.empty()) out["runId"] = clean(r.RunID);
  if (!r.ChildRuns.empty()) {
    ordered_json runs = ordered_json::object();
    for (const auto& [key, value] : r.ChildRuns) runs[clean(key)] = clean(value);
    out["childRuns"] = std::move(runs);
  }
  ordered_json stages = ordered_json::array();
  if (r.CompletedStages) {
    for (const std::string& stage : *r.CompletedStages) stages.push_back(clean(stage));
  }
  out["completedStages"] = std::move(stages);
  if (!r.Counts.empty()) {
    ordered_json counts = ordered_json::object();
    for (const auto& [key, value] : r.Counts) counts[clean(key)] = value;
    out["counts"] = std::move(counts);
  }
  if (!r.ArtifactIdentities.empty()) {
    ordered_json identities = ordered_json::array();
    for (const ArtifactIdentity& identity : r.ArtifactIdentities) {
      ordered_json item;
      item["kind"] = clean(identity.Kind);
      item["digest"] = clean(identity.Digest);
      identities.push_back(std::move(item));
    }
    out["artifactIdentities"] = std::move(identities);
  }
  if (!r.EffectiveConfigIdentity.empty()) {
    out["effectiveConfigIdentity"] = clean(r.EffectiveConfigIdentity);
  }
  if (!r.ConfigFingerprint.empty()) out["configFingerprint"] = clean(r.ConfigFingerprint);
  if (!r.InputFingerprint.empty()) out["inputFingerprint"] = clean(r.InputFingerprint);
  if (!r.Warnings.empty()) {
    ordered_json warnings = ordered_json::array();
    for (const std::string& warning : r.Warnings) warnings.push_back(clean(warning));
    out["warnings"] = std::move(warnings);
  }
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Lines come in a fixed order. Completed stages are sorted and comma-joined, so ["verify","fetch"]
// gives "completed: fetch, verify"; each warning gets its own line.
std::string Human(const Result& r, const std::vector<std::string>& secrets) {
  const output::Sanitizer sanitizer(secrets);
  std::string text;
  auto line = [&](std::string_view label, const std::string& value) {
    text += label;
    text += ": ";
    text += sanitizer.Sanitize(value);
    text += "\n";
  };
  line("workspace", r.WorkspaceID);
  line("operation", r.Operation);
  line("status", r.Status);
  line("code", r.Code);
  line("revision", r.WorkspaceRevision);
  if (!r.RunID.empty()) line("run", r.RunID);
  if (r.CompletedStages && !r.CompletedStages->empty()) {
    std::vector<std::string> stages = *r.CompletedStages;
    std::sort(stages.begin(), stages.end());
    std::string joined;
    for (const std::string& stage : stages) {
      if (!joined.empty()) joined += ", ";
      joined += stage;
    }
    line("completed", joined);
  }
  for (const std::string& warning : r.Warnings) line("warning", warning);
  return text;
}

// failed gives 1 and blocked gives 3; every other status, dry_run and unchanged included, gives 0.
int ExitCodeOf(const Result& result) {
  if (result.Status == "failed") return 1;
  if (result.Status == "blocked") return 3;
  return 0;
}

base::Result<Result> Execute(const base::Context& ctx, compose::Runner& runner,
                             const Request& request, const config::Installation& installation,
                             const ExecuteDeps& deps) {
  // The envelope is encoded before the lock is taken, so a request that is too large fails without
  // touching the installation.
  auto envelope = EncodeEnvelope(request);
  if (!envelope) return base::Fail(envelope.error());
  base::SystemRandom system_random;
  base::SystemClock system_clock;
  // Uses the random source and clock from deps when they are set, and otherwise system ones local
  // to this call.
  base::RandomSource& random = deps.Random != nullptr ? *deps.Random : system_random;
  base::Clock& clock = deps.Clock != nullptr ? *deps.Clock : system_clock;

  // The container name is fixed and its clean-up removes that name by force,
  // so two requests must never overlap: hold the lifecycle lock throughout.
  auto lock = lifecycle::Acquire(installation, random, clock);
  if (!lock) return base::Fail(lock.error());
  // Holding the lock, any override directory left is one of a killed request.
  dockerstep::SweepOverrides(installation.ControlDirectory(), kOverrideDirectoryPrefix);
  auto result = RunPinned(ctx, runner, request, installation, *envelope, deps, random);
  // A failed release becomes the error of a run that succeeded, or is joined after the run's own
  // error.
  if (auto released = (*lock)->Release(); !released) {
    const base::Error failure = base::Errorf("workspace maintenance lock: %w", released.error());
    return base::Fail(result ? failure : base::Join({result.error(), failure}));
  }
  return result;
}

namespace detail {

// Requires "sha256:" followed by exactly 64 lower-case hex digits, so a tag like "krv/core:1"
// fails.
bool ImmutableImageID(std::string_view text) {
  return text.rfind("sha256:", 0) == 0 && LowerHex(text.substr(7), 64);
}

// Follows services.core.image. Unparsable text and a missing or wrong-typed step get different
// messages, and the image must be a non-blank string, returned without trimming.
base::Result<std::string> SelectedCoreImage(std::string_view rendered) {
  auto doc = jsonutil::Parse(rendered);
  if (!doc) return base::Fail("rendered Compose configuration is invalid");
  const char* const kUnavailable = "selected core image is unavailable";
  if (!doc->is_object()) return base::Fail(kUnavailable);
  auto services = doc->find("services");
  if (services == doc->end() || !services->is_object()) return base::Fail(kUnavailable);
  auto core = services->find("core");
  if (core == services->end() || !core->is_object()) return base::Fail(kUnavailable);
  auto image = core->find("image");
  if (image == core->end() || !image->is_string() || Blank(image->get_ref<const std::string&>())) {
    return base::Fail(kUnavailable);
  }
  return image->get<std::string>();
}

// Both core and workspace-maintenance get the same quoted image id and pull_policy never, so
// Compose does not pull and uses the image already resolved.
std::string OverrideContents(const std::string& image_id) {
  const std::string quoted = dockerstep::QuotedImage(image_id);
  return "services:\n  core:\n    image: " + quoted + "\n    pull_policy: never\n" +
         "  workspace-maintenance:\n    image: " + quoted + "\n    pull_policy: never\n";
}

}  // namespace detail

}  // namespace krv::workspace
