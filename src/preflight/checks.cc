/*
 * Runs preflight checks and returns each result as a `Report` entry with an outcome, a field and
 * an operator hint. `InspectHost` reads OS, kernel and filesystem facts, and `CheckHost` combines
 * them with Docker's own replies. `CheckImages` and `CheckCompose` compare registry manifests and
 * the rendered Compose configuration against the release manifest for one platform.
 * `CheckExternal` probes the Git remote and provider endpoints through injected functions. Each
 * Docker call goes through `Docker` with a timeout and size limits; a failed, unparsable or
 * unexpected reply becomes an error outcome, not a failure of the check function.
 */
#include "preflight/checks.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "config/pathutil.h"
#include "config/url.h"
#include "jsonutil/json.h"
#include "safeio/files.h"
#include "version/info.h"

namespace krv::preflight {
namespace {

using Json = nlohmann::json;

// Reply caps: 1 MiB for ordinary Docker replies, 4 MiB for rendered Compose configuration, 64 KiB
// for kernel and OS release texts.
constexpr std::int64_t kReplyLimit = 1 << 20;
constexpr std::int64_t kComposeConfigLimit = 4 << 20;
constexpr std::int64_t kReleaseTextLimit = 64 * 1024;

// Each byte passes through `unsigned char`, because `tolower` on a negative `char` is undefined.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// An unreadable file yields an empty string, so the substring tests in `CheckHost` simply fail to
// match.
std::string ReadLower(const std::string& path) {
  base::Result<std::string> text = safeio::ReadCanonicalRegular(path, kReleaseTextLimit);
  return text ? Lower(*text) : std::string();
}

std::string_view Trim(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Runs docker bounded by the checks' timeout; the reply on success.
std::optional<std::string> Docker(const base::Context& ctx, compose::Runner& runner,
                                  const std::vector<std::string>& args, std::int64_t limit) {
  base::Context bounded = ctx.WithTimeout(kDockerTimeout);
  // Any non-ok outcome becomes nullopt, so callers cannot tell a failed run from one that did not
  // start, and every caller records an error either way.
  compose::Outcome outcome =
      compose::RunBounded(runner, bounded, args, std::nullopt, limit, kReplyLimit);
  if (!outcome.ok()) return std::nullopt;
  return std::move(outcome.result.Stdout);
}

// Maps kernel names to the names used in `facts.arch`, so "x86_64" compares equal to "amd64";
// other names pass through, such as "arm64".
std::string DaemonArchitecture(std::string arch) {
  if (arch == "x86_64") return "amd64";
  if (arch == "aarch64") return "arm64";
  return arch;
}

// A non-negative integer member, or nullopt.
std::optional<std::uint64_t> Unsigned(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // nlohmann stores parsed non-negative integers as unsigned, so a value such as -4 or 4.5 gives
  // nullopt.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  return std::nullopt;
}

std::string StringMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

HostFacts InspectHost(const std::string& installation_directory, const HostFiles& files) {
  const version::Info build = version::Current();
  HostFacts facts;
  facts.os = build.OS;
  facts.arch = build.Arch;
  facts.kernel_release = ReadLower(files.kernel_release);
  facts.os_release = ReadLower(files.os_release);
  struct statfs fs {};
  if (::statfs(installation_directory.c_str(), &fs) != 0) {
    facts.free_bytes_error = base::Error("installation file system capacity is unavailable");
  } else {
    // The space an unprivileged user can use: available blocks times block size, for example 1000
    // × 4096 = 4,096,000 bytes.
    facts.free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize);
  }
  return facts;
}

// Requires Compose 2.24 or newer. For "v2.24.1", the leading v is dropped, then major 2 and minor
// 24 > 23 give true. "2.23" and "1.29" give false, "3" is true without a minor, and "2" with no
// dot is false.
bool ComposeVersionSupported(std::string_view output) {
  std::string_view text = Trim(output);
  if (text.starts_with('v')) text.remove_prefix(1);
  int major = 0;
  int minor = 0;
  auto [after_major, e1] = std::from_chars(text.data(), text.data() + text.size(), major);
  if (e1 != std::errc() || after_major == text.data()) return false;
  if (major > 2) return true;
  if (major < 2) return false;
  const char* end = text.data() + text.size();
  if (after_major == end || *after_major != '.') return false;
  auto [after_minor, e2] = std::from_chars(after_major + 1, end, minor);
  if (e2 != std::errc() || after_minor == after_major + 1) return false;
  return minor > 23;
}

Report CheckHost(const base::Context& ctx, compose::Runner& runner, std::int64_t cpus,
                 std::uint64_t memory_bytes, std::uint64_t disk_bytes, const HostFacts& facts) {
  Report report;
  const auto outcome = [](bool passed) { return passed ? kPassed : kError; };
  report.Add("host-platform",
             outcome((facts.os == "linux" || facts.os == "darwin") &&
                     (facts.arch == "amd64" || facts.arch == "arm64")),
             "host",
             "Use the Linux executable in Ubuntu WSL2/Omarchy, or the matching macOS executable; "
             "native Windows is not the installation path.");
  // The WSL check is added only when the kernel release mentions microsoft; it then needs "wsl2"
  // in the kernel text and "ubuntu" in os-release, both already lowercase.
  if (facts.kernel_release.find("microsoft") != std::string::npos) {
    report.Add("wsl2",
               outcome(facts.kernel_release.find("wsl2") != std::string::npos &&
                       facts.os_release.find("ubuntu") != std::string::npos),
               "host", "Use Ubuntu WSL2 and enable Docker Desktop integration for that distribution.");
  }

  std::optional<Json> info;
  if (auto reply = Docker(ctx, runner, {"info", "--format", "{{json .}}"}, kReplyLimit)) {
    base::Result<Json> parsed = jsonutil::Parse(*reply);
    // A daemon only counts if its reply is a JSON object reporting a Linux OS type. Without it,
    // the architecture and resource checks below also fail.
    if (parsed && parsed->is_object() && StringMember(*parsed, "OSType") == "linux") {
      info = std::move(*parsed);
    }
  }
  report.Add("docker-daemon", outcome(info.has_value()), "host",
             "Start a reachable Linux Docker daemon for this user.");
  report.Add("docker-architecture",
             outcome(info && DaemonArchitecture(StringMember(*info, "Architecture")) == facts.arch),
             "host", "Use a Linux Docker daemon matching the host architecture; emulation is not certified.");
  bool resources = false;
  if (info) {
    std::optional<std::uint64_t> ncpu = Unsigned(*info, "NCPU");
    std::optional<std::uint64_t> memory = Unsigned(*info, "MemTotal");
    // A negative CPU minimum always fails; the `cpus >= 0` test runs before the unsigned cast, so
    // the cast cannot wrap.
    resources = ncpu && memory && cpus >= 0 && *ncpu >= static_cast<std::uint64_t>(cpus) &&
                *memory >= memory_bytes;
  }
  report.Add("docker-resources", outcome(resources), "host",
             "Allocate at least the release CPU and memory minimum to Docker.");
  report.Add("installation-disk",
             outcome(!facts.free_bytes_error && facts.free_bytes != 0 && facts.free_bytes >= disk_bytes),
             "host", "Provide the release minimum free space on the installation filesystem.");
  std::optional<std::string> compose_version =
      Docker(ctx, runner, {"compose", "version", "--short"}, kReplyLimit);
  report.Add("docker-compose", outcome(compose_version && ComposeVersionSupported(*compose_version)),
             "host", "Install Docker Compose v2.24 or newer.");
  // The storage warning is always added; it never passes or fails.
  report.Add("daemon-storage", kWarning, "host",
             "Host disk capacity does not measure a Docker Desktop VM disk; reserve equivalent "
             "Docker storage and verify volume allocation during setup.");
  return report;
}

Report CheckImages(const base::Context& ctx, compose::Runner& runner, const std::string& platform,
                   const Manifest& manifest) {
  Report report;
  for (std::string_view name : kImageComponents) {
    const std::string component(name);
    const std::string id = "image-" + component;
    const std::string field = "release.images." + component;
    std::string reference;
    // The pinned reference comes from `images[component][platform]`; if it is missing, an error is
    // recorded and no Docker call is made.
    if (auto images = manifest.images.find(component); images != manifest.images.end()) {
      if (auto it = images->second.find(platform); it != images->second.end()) reference = it->second;
    }
    if (reference.empty()) {
      report.Add(id, kError, field,
                 "Publish the selected Linux architecture before producing an executable plan.");
      continue;
    }
    bool passed = false;
    if (auto reply = Docker(ctx, runner, {"manifest", "inspect", "--verbose", reference}, kReplyLimit)) {
      base::Result<Json> parsed = jsonutil::Parse(*reply);
      if (parsed && parsed->is_object()) {
        auto descriptor = parsed->find("Descriptor");
        if (descriptor != parsed->end() && descriptor->is_object()) {
          std::string found_platform;
          if (auto p = descriptor->find("platform"); p != descriptor->end() && p->is_object()) {
            found_platform = StringMember(*p, "os") + "/" + StringMember(*p, "architecture");
          }
          const std::string digest = StringMember(*descriptor, "digest");
          // For "repo@sha256:x", everything after the last '@' must equal the descriptor digest.
          // The reported "os/architecture" must equal `platform`, and a reference without '@'
          // fails.
          const std::size_t at = reference.rfind('@');
          passed = found_platform == platform && !digest.empty() && at != std::string::npos &&
                   reference.substr(at + 1) == digest;
        }
      }
    }
    report.Add(id, passed ? kPassed : kError, field,
               "Require the pinned digest to be publicly readable in Docker Hub for the selected "
               "Linux architecture.");
  }
  return report;
}

Report CheckCompose(const base::Context& ctx, compose::Runner& runner,
                    const std::string& manifest_path, const std::string& platform,
                    const config::Installation& installation, const Manifest& manifest) {
  Report report;
  const std::string release_directory = config::DirName(manifest_path);
  std::vector<std::string> args = {"compose", "--project-directory", installation.ProjectDirectory,
                                   "--env-file", installation.EnvFile};
  for (const std::string& entry : manifest.compose) {
    args.push_back("-f");
    // Compose file entries in the manifest are relative to the directory holding the manifest.
    args.push_back(config::JoinPath({release_directory, entry}));
  }
  // An existing override is used as is. A missing HTTPS or SSH transport overlay is replaced by
  // the copy in the release's `deploy` directory when the manifest lists it. Any other missing
  // override ends the check before Docker runs.
  for (const std::string& override_path : installation.Overrides) {
    if (Exists(override_path)) {
      args.push_back("-f");
      args.push_back(override_path);
      continue;
    }
    const std::string deploy = config::JoinPath({installation.ProjectDirectory, "deploy"});
    const std::string name = config::BaseName(override_path);
    const bool transport_overlay =
        override_path == deploy + "/compose.git-https.yaml" ||
        override_path == deploy + "/compose.git-ssh.yaml";
    if (transport_overlay && manifest.files.contains("deploy/" + name)) {
      args.push_back("-f");
      args.push_back(config::JoinPath({release_directory, "deploy", name}));
      continue;
    }
    report.Add("compose-assets", kError, "overrides",
               "Include the selected Git transport overlay in the verified release.");
    return report;
  }
  // The catalog migrator sits behind its maintenance profile; without the
  // profile the rendered configuration would hide it.
  for (const char* word : {"--profile", "catalog-maintenance", "config", "--format", "json"}) {
    args.push_back(word);
  }
  std::optional<Json> rendered;
  if (auto reply = Docker(ctx, runner, args, kComposeConfigLimit)) {
    base::Result<Json> parsed = jsonutil::Parse(*reply);
    if (parsed && parsed->is_object()) rendered = std::move(*parsed);
  }
  const Json* services = nullptr;
  if (rendered) {
    auto it = rendered->find("services");
    if (it != rendered->end() && it->is_object()) services = &*it;
  }
  // Without a `services` object, one configuration error is recorded and the per-service checks
  // are skipped.
  if (services == nullptr) {
    report.Add("compose-configuration", kError, "operator.env",
               "Correct the effective Compose configuration using the release assets and prepared "
               "environment; no raw output is logged.");
    return report;
  }
  // Maps each expected service to the component whose released image it must run; several services
  // share the core and embedding images.
  static const std::pair<const char*, const char*> kServiceComponents[] = {
      {"core", "core"},         {"catalog-migrate", "core"},   {"workspace-maintenance", "core"},
      {"frontend", "frontend"}, {"catalog-db", "catalog"},     {"qdrant", "qdrant"},
      {"embedding", "embedding"}, {"embedding-model-init", "embedding"},
  };
  for (const auto& [service, component] : kServiceComponents) {
    std::string expected;
    if (auto images = manifest.images.find(component); images != manifest.images.end()) {
      if (auto it = images->second.find(platform); it != images->second.end()) expected = it->second;
    }
    bool passed = false;
    if (auto it = services->find(service); it != services->end() && it->is_object()) {
      const std::string service_platform = StringMember(*it, "platform");
      // A service passes only with the exact released image, no build section, and either no
      // platform or exactly the selected one.
      passed = !expected.empty() && StringMember(*it, "image") == expected &&
               !it->contains("build") && (service_platform.empty() || service_platform == platform);
    }
    if (!passed) {
      report.Add(std::string("compose-image-") + service, kError, "release.compose",
                 "Each runtime and maintenance service must use its released immutable image "
                 "without a source build.");
    }
  }
  // Any service missing from the table gives one error; the loop stops after the first, so the
  // report has one such entry at most.
  for (const auto& [service, value] : services->items()) {
    const bool known = std::any_of(std::begin(kServiceComponents), std::end(kServiceComponents),
                                   [&](const auto& row) { return service == row.first; });
    if (!known) {
      report.Add("compose-service", kError, "release.compose",
                 "Additional services need an explicit release contract before execution.");
      break;
    }
  }
  // The passing configuration entry is added only when no earlier step in this function recorded a
  // failure.
  if (report.ok) {
    report.Add("compose-configuration", kPassed, "release.compose",
               "Effective Compose configuration uses the complete released image set.");
  }
  return report;
}

Report CheckExternal(const base::Context& ctx, const config::Installation& installation,
                     const ExternalDeps& deps) {
  Report report;
  // A missing Git dependency counts as unreachable, not as skipped.
  const bool remote = deps.check_git && deps.check_git(ctx, installation).has_value();
  report.Add("workspace-remote", remote ? kPassed : kError, "workspaceRepository",
             "Require authenticated read access to the configured Git remote and branch using the "
             "prepared trust/credential files.");
  for (const auto& [name, provider] : installation.ModelCatalog.Providers) {
    // Providers without an endpoint get a warning and no probe.
    if (!provider.Endpoint) {
      report.Add("provider-" + name, kWarning, "modelCatalog.providers",
                 "Built-in provider endpoint resolution belongs to the bundled Pi SDK. The required "
                 "Pi runtime smoke check verifies model availability and credentials; preflight "
                 "makes no billable generation requests.");
      continue;
    }
    bool reachable = false;
    // The probe runs only when the URL parses and a prober is supplied; otherwise the provider
    // gets an error.
    if (config::ParseURL(provider.Endpoint->BaseURL) && deps.probe_origin) {
      reachable = deps.probe_origin(ctx, provider.Endpoint->BaseURL).has_value();
    }
    report.Add("provider-" + name, reachable ? kPassed : kError,
               "modelCatalog.providers." + name + ".endpoint",
               "Require DNS/TCP/TLS reachability of the configured provider origin. Credential/model "
               "eligibility still requires the bundled Pi runtime smoke check; no generation request "
               "is sent here.");
  }
  return report;
}

}  // namespace krv::preflight
