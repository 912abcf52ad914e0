// The text formats of the Git checks: reference advertisements and the
// credentials file.
#include <algorithm>

#include "config/url.h"
#include "netcheck/git_internal.h"
#include "netcheck/netcheck.h"

namespace krv::netcheck {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string detail::Value(const EnvironmentValues& environment, std::string_view key) {
  auto it = environment.find(std::string(key));
  return it == environment.end() ? std::string() : it->second;
}

std::string_view detail::Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string detail::Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

namespace {

// The raw user information of a URL that parsed with one: between "//" and
// the authority's last "@".
std::string_view RawUserInfo(std::string_view text) {
  const std::size_t start = text.find("//") + 2;
  const std::size_t end = text.find_first_of("/?#", start);
  std::string_view authority =
      text.substr(start, end == std::string_view::npos ? end : end - start);
  return authority.substr(0, authority.rfind('@'));
}

}  // namespace

bool AdvertisesBranch(std::string_view reply, std::string_view branch) {
  const std::string suffix = " refs/heads/" + std::string(branch);
  while (!reply.empty()) {
    const std::size_t newline = reply.find('\n');
    std::string_view line = reply.substr(0, newline);
    reply = newline == std::string_view::npos ? std::string_view() : reply.substr(newline + 1);
    line = line.substr(0, line.find('\0'));
    if (line.ends_with(suffix)) return true;
  }
  return false;
}

base::Result<std::optional<GitCredential>> MatchCredentials(std::string_view file_text,
                                                            std::string_view remote_url) {
  auto remote = config::ParseURL(remote_url);
  if (!remote) return base::Fail(ErrRemoteUnavailable());
  std::optional<GitCredential> found;
  while (!file_text.empty()) {
    const std::size_t newline = file_text.find('\n');
    const std::string_view line = detail::Trim(file_text.substr(0, newline));
    file_text =
        newline == std::string_view::npos ? std::string_view() : file_text.substr(newline + 1);
    if (line.empty()) continue;
    auto entry = config::ParseURL(line);
    if (!entry || !entry->HasUserInfo || !entry->Opaque.empty()) {
      return base::Fail(ErrInvalidCredentials());
    }
    if (entry->Scheme != remote->Scheme || entry->Host != remote->Host) continue;
    if (!entry->Path.empty() && entry->Path != remote->Path) continue;
    const std::string_view userinfo = RawUserInfo(line);
    const std::size_t colon = userinfo.find(':');
    GitCredential credential;
    credential.username = detail::Unescape(userinfo.substr(0, colon));
    if (colon != std::string_view::npos)
      credential.password = detail::Unescape(userinfo.substr(colon + 1));
    found = std::move(credential);
  }
  return found;
}

}  // namespace krv::netcheck
