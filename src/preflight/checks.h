#pragma once

// The individual host, release image, Compose and external checks. Each
// returns a sub-report; nothing here stops early or prints Docker's output.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "compose/runner.h"
#include "config/installation.h"
#include "preflight/manifest.h"
#include "preflight/report.h"

namespace krv::preflight {

// Every Docker call of the checks ends after this long.
inline constexpr std::chrono::seconds kDockerTimeout{15};

struct HostFacts {
  std::string os;    // this build's operating system ("linux")
  std::string arch;  // this build's architecture ("amd64", "arm64")
  std::string kernel_release;  // lower-cased /proc/sys/kernel/osrelease, empty when unreadable
  std::string os_release;      // lower-cased /etc/os-release, empty when unreadable
  std::uint64_t free_bytes = 0;
  // Set when the free space of the installation file system could not be read.
  std::optional<base::Error> free_bytes_error;
};

// Where InspectHost reads the kernel and system release texts; tests point
// these at their own files.
struct HostFiles {
  std::string kernel_release = "/proc/sys/kernel/osrelease";
  std::string os_release = "/etc/os-release";
};

HostFacts InspectHost(const std::string& installation_directory, const HostFiles& files = {});

// True for a "docker compose version --short" output of 2.24 or newer.
bool ComposeVersionSupported(std::string_view output);

Report CheckHost(const base::Context& ctx, compose::Runner& runner, std::int64_t cpus,
                 std::uint64_t memory_bytes, std::uint64_t disk_bytes, const HostFacts& facts);

Report CheckImages(const base::Context& ctx, compose::Runner& runner, const std::string& platform,
                   const Manifest& manifest);

// Renders the release's Compose configuration for this installation (with the
// catalog maintenance profile active) and checks every service's image.
Report CheckCompose(const base::Context& ctx, compose::Runner& runner,
                    const std::string& manifest_path, const std::string& platform,
                    const config::Installation& installation, const Manifest& manifest);

// The network checks of the workspace remote and the model provider origins.
struct ExternalDeps {
  // Read access to the workspace remote and branch over the selected transport.
  std::function<base::Status(const base::Context&, const config::Installation&)> check_git;
  // DNS, TCP and (for https) TLS reachability of a URL's origin; no request is sent.
  std::function<base::Status(const base::Context&, const std::string& url)> probe_origin;
};

// Fails every check whose collaborator is missing.
Report CheckExternal(const base::Context& ctx, const config::Installation& installation,
                     const ExternalDeps& deps);

}  // namespace krv::preflight
