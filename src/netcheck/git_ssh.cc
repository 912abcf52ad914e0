// The SSH transport of the Git check, through libssh.
#include <chrono>
#include <memory>

#include "base/format.h"
#include "netcheck/git_internal.h"
#include "netcheck/netcheck.h"
#include "netcheck/ssh_library.h"
#include "safeio/files.h"

namespace krv::netcheck {
namespace {

// Largest known-hosts file read.
constexpr std::int64_t kMaxKnownHostsBytes = 1 << 20;

using Clock = base::Context::Clock;

// Refuses every passphrase prompt: a protected key cannot be used here, and
// nothing may ever wait on a terminal.
extern "C" int NoPassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

// One SSH exchange; owns every libssh object it makes.
class Exchange {
 public:
  Exchange(const SSHLibrary& lib, const base::Context& ctx, Clock::time_point deadline)
      : lib_(lib), ctx_(ctx), deadline_(deadline) {}
  ~Exchange() {
    if (channel_ != nullptr) {
      lib_.channel_close(channel_);
      lib_.channel_free(channel_);
    }
    if (server_key_ != nullptr) lib_.key_free(server_key_);
    if (session_ != nullptr) {
      if (connected_) lib_.disconnect(session_);
      lib_.free_session(session_);
    }
    if (key_ != nullptr) lib_.key_free(key_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  base::Status Run(const detail::SSHTarget& target, const std::string& key_text,
                   const std::string& known_hosts_path, std::string_view known_hosts,
                   std::string_view branch) {
    if (lib_.pki_import_privkey_base64(key_text.c_str(), nullptr, NoPassphrase, nullptr, &key_) !=
        SSH_OK) {
      key_ = nullptr;
      return base::Fail("invalid Git SSH key");
    }
    const std::string where = base::Sprintf("%s:%d", target.host, target.port);
    session_ = lib_.new_session();
    if (session_ == nullptr) return base::Fail("SSH client could not be initialised");
    const unsigned int port = target.port;
    const bool process_config = false;
    // Only what is set here counts: no ~/.ssh/config, agent or default key.
    if (lib_.options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &process_config) != SSH_OK ||
        lib_.options_set(session_, SSH_OPTIONS_HOST, target.host.c_str()) != SSH_OK ||
        lib_.options_set(session_, SSH_OPTIONS_PORT, &port) != SSH_OK ||
        lib_.options_set(session_, SSH_OPTIONS_USER, target.user.c_str()) != SSH_OK ||
        // The known hosts steer which host key type is negotiated; the key
        // itself is checked below against the bytes read safely.
        lib_.options_set(session_, SSH_OPTIONS_KNOWNHOSTS, known_hosts_path.c_str()) != SSH_OK ||
        lib_.options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, known_hosts_path.c_str()) !=
            SSH_OK) {
      return base::Fail("SSH client option was refused");
    }
    if (auto s = Step(); !s) return s;
    if (lib_.connect(session_) != SSH_OK) return Failure("SSH connection to " + where);
    connected_ = true;
    if (auto s = VerifyHost(target, known_hosts, where); !s) return s;

    if (auto s = Step(); !s) return s;
    if (lib_.userauth_publickey(session_, nullptr, key_) != SSH_AUTH_SUCCESS) {
      return base::Fail(base::Sprintf("SSH public key authentication at %s was refused", where));
    }
    if (auto s = Step(); !s) return s;
    channel_ = lib_.channel_new(session_);
    if (channel_ == nullptr || lib_.channel_open_session(channel_) != SSH_OK) {
      return Failure("SSH session at " + where);
    }
    const std::string command = "git-upload-pack --advertise-refs '" + target.path + "'";
    if (auto s = Step(); !s) return s;
    if (lib_.channel_request_exec(channel_, command.c_str()) != SSH_OK ||
        lib_.channel_send_eof(channel_) != SSH_OK) {
      return Failure("SSH command at " + where);
    }
    auto reply = ReadAll(where);
    if (!reply) return base::Fail(reply.error());
    if (!AdvertisesBranch(*reply, branch)) return base::Fail(ErrBranchUnavailable());
    return {};
  }

 private:
  // Ends the exchange once the context or the bound is over; otherwise gives
  // the next blocking call of libssh what time is left.
  base::Status Step() {
    if (auto err = ctx_.Err()) return base::Fail(*err);
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return base::Fail(base::ErrDeadlineExceeded());
    const long seconds = 0;
    const long micros = static_cast<long>(left.count());
    if (lib_.options_set(session_, SSH_OPTIONS_TIMEOUT, &seconds) != SSH_OK ||
        lib_.options_set(session_, SSH_OPTIONS_TIMEOUT_USEC, &micros) != SSH_OK) {
      return base::Fail("SSH client option was refused");
    }
    return {};
  }

  base::Status Failure(const std::string& what) {
    // libssh measures its timeout in whole milliseconds of its own clock, so
    // it may give up a moment before the deadline.
    if (Clock::now() + std::chrono::milliseconds(20) >= deadline_)
      return base::Fail(base::Wrap(what, base::ErrDeadlineExceeded()));
    return base::Fail(base::Wrap(what, base::Error(lib_.get_error(session_))));
  }

  // The server's host key must be one the known hosts list for this host
  // (and port, written "[host]:port" when it is not 22).
  base::Status VerifyHost(const detail::SSHTarget& target, std::string_view known_hosts,
                          const std::string& where) {
    if (lib_.get_server_publickey(session_, &server_key_) != SSH_OK) {
      server_key_ = nullptr;
      return Failure("SSH host key of " + where);
    }
    const std::string name =
        target.port == 22 ? target.host : base::Sprintf("[%s]:%d", target.host, target.port);
    bool listed = false;
    bool matched = false;
    while (!known_hosts.empty() && !matched) {
      const std::size_t newline = known_hosts.find('\n');
      const std::string line(detail::Trim(known_hosts.substr(0, newline)));
      known_hosts =
          newline == std::string_view::npos ? std::string_view() : known_hosts.substr(newline + 1);
      if (line.empty() || line[0] == '#' || line.find('\0') != std::string::npos) continue;
      ssh_knownhosts_entry* entry = nullptr;
      if (lib_.known_hosts_parse_line(name.c_str(), line.c_str(), &entry) != SSH_OK ||
          entry == nullptr) {
        continue;  // another host's line, or one this client cannot read
      }
      listed = true;
      matched = entry->publickey != nullptr &&
                lib_.key_cmp(entry->publickey, server_key_, SSH_KEY_CMP_PUBLIC) == 0;
      lib_.knownhosts_entry_free(entry);
    }
    if (!listed) return base::Fail(base::Sprintf("SSH host key of %s is not known", where));
    if (!matched) {
      return base::Fail(base::Sprintf("SSH host key of %s does not match the known hosts", where));
    }
    return {};
  }

  // Standard output of the command up to its end, within the bound.
  base::Result<std::string> ReadAll(const std::string& where) {
    std::string out;
    char buffer[16384];
    while (true) {
      if (auto err = ctx_.Err()) return base::Fail(*err);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0)
        return base::Fail(base::Wrap("SSH command at " + where, base::ErrDeadlineExceeded()));
      const int n = lib_.channel_read_timeout(channel_, buffer, sizeof buffer, 0,
                                              static_cast<int>(left.count()));
      if (n == SSH_ERROR) return base::Fail(Failure("SSH command at " + where).error());
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > kMaxAdvertisementBytes) {
          return base::Fail("Git reference advertisement is too large");
        }
        continue;
      }
      if (lib_.channel_is_eof(channel_) != 0) return out;
    }
  }

  const SSHLibrary& lib_;
  const base::Context& ctx_;
  Clock::time_point deadline_;
  ssh_key key_ = nullptr;
  ssh_key server_key_ = nullptr;
  ssh_session session_ = nullptr;
  ssh_channel channel_ = nullptr;
  bool connected_ = false;
};

base::Result<detail::SSHTarget> Canonical(detail::SSHTarget target) {
  if (target.user.empty() || target.host.empty() ||
      target.path.find_first_of(std::string_view("'\r\n\0", 4)) != std::string::npos) {
    return base::Fail(ErrNonCanonicalSSH());
  }
  return target;
}

}  // namespace

base::Result<detail::SSHTarget> detail::SSHTargetOf(std::string_view remote) {
  if (remote.starts_with("git@")) {
    const std::string_view rest = remote.substr(4);
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return base::Fail(ErrInvalidRemote());
    SSHTarget target;
    target.user = "git";
    target.host = std::string(rest.substr(0, colon));
    target.path = std::string(rest.substr(colon + 1));
    return Canonical(std::move(target));
  }
  auto url = config::ParseURL(remote);
  if (!url) return base::Fail(ErrRemoteUnavailable());
  return SSHTargetOfURL(*url);
}

base::Result<detail::SSHTarget> detail::SSHTargetOfURL(const config::URL& url) {
  if (url.Scheme != "ssh" || url.Username.empty() || url.Hostname.empty() || !url.Opaque.empty()) {
    return base::Fail(ErrNonCanonicalSSH());
  }
  SSHTarget target;
  target.user = Unescape(url.Username);
  target.host = url.Hostname;
  if (!url.Port.empty()) target.port = static_cast<std::uint16_t>(std::stoul(url.Port));
  if (target.port == 0) return base::Fail(ErrNonCanonicalSSH());
  target.path = Unescape(url.Path);
  return Canonical(std::move(target));
}

base::Status detail::CheckSSHTarget(const base::Context& ctx, const SSHTarget& target,
                                    std::string_view branch, const EnvironmentValues& environment) {
  auto canonical = Canonical(target);
  if (!canonical) return base::Fail(canonical.error());
  auto deadline = Clock::now() + kCheckTimeout;
  if (auto end = ctx.Deadline(); end && *end < deadline) deadline = *end;
  auto key_text = safeio::ReadCanonicalPrivateRegular(detail::Value(environment, kGitSSHKeyFileKey),
                                                      kMaxCredentialFileBytes);
  if (!key_text) return base::Fail("invalid Git SSH key");
  const std::string known_hosts_path = detail::Value(environment, kGitKnownHostsFileKey);
  auto known_hosts = safeio::ReadCanonicalRegular(known_hosts_path, kMaxKnownHostsBytes);
  if (!known_hosts) return base::Fail("invalid Git known hosts");
  auto loaded = LoadSSH();
  if (!loaded) return base::Fail(loaded.error());
  Exchange exchange(**loaded, ctx, deadline);
  return exchange.Run(target, *key_text, known_hosts_path, *known_hosts, branch);
}

base::Status CheckSSHGit(const base::Context& ctx, std::string_view url, std::string_view branch,
                         const EnvironmentValues& environment) {
  auto parsed = config::ParseURL(url);
  if (!parsed) return base::Fail(ErrNonCanonicalSSH());
  auto target = detail::SSHTargetOfURL(*parsed);
  if (!target) return base::Fail(target.error());
  return detail::CheckSSHTarget(ctx, *target, branch, environment);
}

}  // namespace krv::netcheck
