/*
 * Parses and compares strict semantic versions and decides which Pi version to install. That is
 * either the caller's explicit version, once validated, or the highest stable version reported by
 * a registry client. The file also validates scoped package names and reads the runtime package
 * manifest to confirm it declares the Pi dependency. It picks the highest stable key from a
 * registry document. Version numbers are compared as decimal strings, so components of any length
 * are ordered without integer conversion.
 */
#include "pi/version.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "jsonutil/json.h"
#include "safeio/files.h"
#include "pi/state.h"

namespace krv::pi {
namespace {

const RE2& VersionPattern() {
  // Fully matches major.minor.patch without leading zeros, plus an optional dot-separated
  // pre-release captured as one string. Optional build metadata is matched but not captured.
  static const RE2 re(
      R"((0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))"
      R"((?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?)");
  return re;
}

const RE2& PackagePattern() {
  // An optional lowercase @scope/ prefix, then a lowercase name that starts with a letter or
  // digit.
  static const RE2 re(R"((?:@[a-z0-9][a-z0-9._-]*/)?[a-z0-9][a-z0-9._-]*)");
  return re;
}

// Inputs are digit strings without leading zeros, so the longer one is larger: "10" against "9"
// gives 1 by size. Equal lengths compare lexically: "12" against "19" gives -1.
int CompareNumber(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

base::Result<SemanticVersion> ParseSemanticVersion(std::string_view text) {
  SemanticVersion v;
  std::optional<std::string> pre;
  std::string pre_text;
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), VersionPattern(), &v.Major,
                      &v.Minor, &v.Patch, &pre_text)) {
    return base::Fail("Pi version must be a strict semantic version");
  }
  // A numeric pre-release identifier has no leading zero.
  std::size_t start = 0;
  // Splits the pre-release on dots; the pattern already forbids empty identifiers. For "rc.01",
  // the second identifier is numeric with a leading zero and is refused, while "rc.0" and "0a"
  // pass. start exceeds the size only after the last identifier, which ends the loop.
  while (!pre_text.empty() && start <= pre_text.size()) {
    std::size_t end = pre_text.find('.', start);
    if (end == std::string::npos) end = pre_text.size();
    std::string_view id(pre_text.data() + start, end - start);
    const bool numeric = id.find_first_not_of("0123456789") == std::string_view::npos;
    if (numeric && id.size() > 1 && id[0] == '0') {
      return base::Fail("Pi version must be a strict semantic version");
    }
    start = end + 1;
  }
  // Text keeps the whole input, build metadata included; LatestStableFromDocument returns this
  // text.
  v.Text = std::string(text);
  v.PreRelease = std::move(pre_text);
  return v;
}

bool Less(const SemanticVersion& a, const SemanticVersion& b) {
  // Only major, minor and patch are compared. Versions that differ only in pre-release or build
  // metadata are equal, so Less returns false in both directions.
  for (auto part : {&SemanticVersion::Major, &SemanticVersion::Minor, &SemanticVersion::Patch}) {
    const int c = CompareNumber(a.*part, b.*part);
    if (c != 0) return c < 0;
  }
  return false;
}

bool ValidPackageName(std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), PackagePattern());
}

base::Result<std::string> ParseRuntimePackageManifest(std::string_view text) {
  auto parsed = jsonutil::Parse(text);
  if (!parsed || !parsed->is_object()) return base::Fail("Pi runtime package manifest is invalid");
  const base::Error undeclared("Pi runtime package manifest does not declare the Pi dependency");
  // A missing or null dependencies field means the dependency is undeclared. Any other non-object,
  // or any non-string value even for another package, makes the manifest invalid.
  auto deps = parsed->find("dependencies");
  if (deps == parsed->end() || deps->is_null()) return base::Fail(undeclared);
  if (!deps->is_object()) return base::Fail("Pi runtime package manifest is invalid");
  for (const auto& [name, value] : deps->items()) {
    if (!value.is_string()) return base::Fail("Pi runtime package manifest is invalid");
  }
  const std::string name(kPiPackageName);
  auto dep = deps->find(name);
  // Returns the fixed package name, not its version spec; the spec only needs to be non-blank.
  // get_ref is valid here because every value was already checked to be a string.
  if (!ValidPackageName(name) || dep == deps->end() ||
      TrimSpace(dep->get_ref<const std::string&>()).empty()) {
    return base::Fail(undeclared);
  }
  return name;
}

base::Result<std::string> ReadRuntimePackageName(const std::string& project_directory) {
  const std::string path = CleanPath(project_directory + "/docker/pi-runtime/package.json");
  // The read is limited to 1 << 20, that is 1,048,576, bytes.
  auto text = safeio::ReadCanonicalRegular(path, 1 << 20);
  if (!text) return base::Fail(base::Errorf("read Pi runtime package manifest: %w", text.error()));
  return ParseRuntimePackageManifest(*text);
}

base::Result<std::string> LatestStableFromDocument(std::string_view body) {
  const base::Error invalid("Pi registry response is invalid");
  auto parsed = jsonutil::ParseOrdered(body);
  if (!parsed || !parsed->is_object()) return base::Fail(invalid);
  auto versions = parsed->find("versions");
  std::optional<SemanticVersion> best;
  if (versions != parsed->end() && !versions->is_null()) {
    if (!versions->is_object()) return base::Fail(invalid);
    for (const auto& [key, value] : versions->items()) {
      (void)value;  // any JSON value; the whole document already decoded
      auto version = ParseSemanticVersion(key);
      // A single malformed key rejects the whole document. Keys that parse but are not stable are
      // skipped.
      if (!version) return base::Fail("Pi registry response contains an invalid semantic version key");
      if (!version->Stable()) continue;
      // Among stable keys that are equal by Less, the first one iterated is kept, because an equal
      // version never replaces best.
      if (!best || Less(*best, *version)) best = std::move(*version);
    }
  }
  if (!best) return base::Fail("Pi registry contains no stable semantic version");
  return best->Text;
}

base::Result<std::string> ResolveRequestedVersion(const base::Context& ctx,
                                                  const std::string& requested,
                                                  const std::string& package_name,
                                                  RegistryClient* client) {
  // An explicit version is validated but returned exactly as given. Surrounding spaces make
  // FullMatch fail, so only a blank string falls through to the registry.
  if (!TrimSpace(requested).empty()) {
    if (auto v = ParseSemanticVersion(requested); !v) return base::Fail(v.error());
    return requested;
  }
  if (client == nullptr) return base::Fail("Pi registry client is unavailable");
  auto latest = client->LatestStable(ctx, package_name);
  if (!latest) return base::Fail(latest.error());
  auto v = ParseSemanticVersion(*latest);
  // The registry's answer is checked again: it must parse and be stable.
  if (!v || !v->Stable()) return base::Fail("Pi registry did not return a stable semantic version");
  return *latest;
}

}  // namespace krv::pi
