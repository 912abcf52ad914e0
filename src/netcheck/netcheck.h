#pragma once

// Reachability checks of the hosts an installation depends on: a provider's
// origin (TCP, and TLS for https), a database address, and read access to the
// workspace Git remote over HTTPS or SSH. Every check is bounded in time and
// in the bytes it reads, follows no redirect, sends no request beyond what the
// check needs, and never puts a credential or key into an error message.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace krv::netcheck {

// The bound of one probe or Git check, from dialing to the last byte read.
inline constexpr std::chrono::milliseconds kCheckTimeout{5000};
// Largest Git reference advertisement accepted; one byte more fails.
inline constexpr std::size_t kMaxAdvertisementBytes = 1 << 20;
// Largest CA, credentials, key or known-hosts file read.
inline constexpr std::int64_t kMaxCredentialFileBytes = 65536;

// Environment file keys naming the Git credential files.
inline constexpr std::string_view kGitCAFileKey = "KRV_WORKSPACE_GIT_CA_FILE";
inline constexpr std::string_view kGitCredentialsFileKey = "KRV_WORKSPACE_GIT_CREDENTIALS_FILE";
inline constexpr std::string_view kGitSSHKeyFileKey = "KRV_WORKSPACE_GIT_SSH_KEY_FILE";
inline constexpr std::string_view kGitKnownHostsFileKey = "KRV_WORKSPACE_GIT_KNOWN_HOSTS_FILE";

// The fixed failures of the Git checks; each is matched with Is() through
// any wrapping.
const base::Error& ErrInvalidRemote();       // "invalid Git remote"
const base::Error& ErrRemoteUnavailable();   // "remote unavailable"
const base::Error& ErrInvalidTrust();        // "invalid Git trust"
const base::Error& ErrInvalidCredentials();  // "invalid Git credentials"
const base::Error& ErrRemoteRefused();       // "Git remote refused"
const base::Error& ErrBranchUnavailable();   // "Git branch unavailable"
const base::Error& ErrNonCanonicalSSH();     // "use canonical ssh:// remote"

// Dials the URL's host and port (443 for https, 80 for http when none is
// given; an IPv6 host in brackets) over TCP within kCheckTimeout and, for
// https, completes a TLS handshake (TLS 1.2 or newer, the host as server name,
// the system trust roots). Closes at once; sends no request. Proxies are not
// used: the origin itself must be reachable.
base::Status ProbeOrigin(const base::Context& ctx, std::string_view url);

struct ProbeOptions {
  // Complete a TLS handshake after connecting.
  bool tls = false;
  // PEM certificates trusted in addition to the system roots (TLS only).
  std::string extra_ca_pem;
  // Upper bound of the whole probe; the context's deadline also applies.
  std::chrono::milliseconds bound = kCheckTimeout;
};

// Bounded TCP (and with options.tls, TLS) reachability of host:port, the
// host being a name, an IPv4 address or an IPv6 address without brackets.
// No request is sent. The error names the host and port, never anything else.
base::Status ProbeAddress(const base::Context& ctx, std::string_view host, std::uint16_t port,
                          const ProbeOptions& options = {});

// Environment file values: key to value (the installation's environment file).
using EnvironmentValues = std::map<std::string, std::string>;

// Checks read access to branch on the workspace Git remote with the
// credential files the environment values name:
//   access "ssh": "git@host:path" or an ssh:// URL, through CheckSSHGit;
//   otherwise an https URL: GET <remote>/info/refs?service=git-upload-pack
//   with the CA file's certificates added to the system roots, basic
//   authentication from the credentials file, proxies from the process
//   environment, no redirects, TLS 1.2 or newer, kCheckTimeout.
// Fails with one of the errors above, or a transport error that names no
// secret.
base::Status CheckGit(const base::Context& ctx, std::string_view remote, std::string_view branch,
                      std::string_view access, const EnvironmentValues& environment);

// The SSH half of CheckGit for an ssh:// URL with a user name: public-key
// authentication with the private key file, host key checked against the
// known-hosts file, `git-upload-pack --advertise-refs '<path>'` run and its
// output read up to kMaxAdvertisementBytes.
base::Status CheckSSHGit(const base::Context& ctx, std::string_view url, std::string_view branch,
                         const EnvironmentValues& environment);

// True when some line of a Git reference advertisement, up to its first NUL,
// ends with " refs/heads/" followed by branch.
bool AdvertisesBranch(std::string_view reply, std::string_view branch);

// The user name and password the credentials file gives for a remote.
struct GitCredential {
  std::string username;
  std::string password;
};

// Reads a Git credentials file's text: every non-blank line, trimmed, must be
// a URL with user information, else ErrInvalidCredentials(). A line whose
// scheme and host equal the remote's and whose path is empty or equal to the
// remote's applies; the last applying line wins. Nothing when none applies.
base::Result<std::optional<GitCredential>> MatchCredentials(std::string_view file_text,
                                                            std::string_view remote_url);

}  // namespace krv::netcheck
