/*
 * Parses an absolute URL from the outside in. It refuses forbidden bytes, reads and lower-cases
 * the scheme, then cuts off the fragment at the first "#" and the query at the first "?". What
 * remains is stored as a path or opaque part, or split into user information, host and port. Every
 * failure returns the same "invalid URL" error, so callers learn only whether the text parsed.
 */
#include "config/url.h"

#include <algorithm>

namespace krv::config {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every "%" starts a two-digit hexadecimal escape.
bool ValidEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // The bound refuses a "%" among the last two characters: for "%4" (size 2) at i = 0, i + 2 = 2
    // is not below the size.
    if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

// "@" and "/" are outside this set, so the last "@" that ParseURL finds in an accepted authority
// is also its only one.
bool ValidUserInfo(std::string_view text) {
  if (!ValidEscapes(text)) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '%'; });
}

// A "%" escape is refused in host names; an empty name passes because all_of holds on an empty
// range.
bool ValidRegName(std::string_view text) { return std::all_of(text.begin(), text.end(), IsUnreserved); }

// Only the character set is checked, with at least one colon required: "[zz]" fails, while the
// grouping of the digits is not examined.
bool ValidIPv6(std::string_view text) {
  if (text.empty() || text.find(':') == std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; });
}

bool ValidPort(std::string_view port) {
  if (port.empty()) return true;
  // Five digits at most keeps the sum below 100000, so the unsigned accumulation cannot overflow
  // before the range test; "70000" passes the length check and fails the range.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit)) return false;
  unsigned value = 0;
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 65535;
}

base::Error Invalid() { return base::Error("invalid URL"); }

}  // namespace

base::Result<URL> ParseURL(std::string_view text) {
  if (text.empty()) return base::Fail(Invalid());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The cast to unsigned char makes bytes from 0x80 up compare high, so they pass while
    // controls, space and 0x7F are refused.
    if (byte <= 0x20 || byte == 0x7F) return base::Fail(Invalid());
  }

  URL url;
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = 0;
  while (colon < text.size() && text[colon] != ':') {
    const char c = text[colon];
    const bool ok = colon == 0 ? IsAlpha(c) : (IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.');
    if (!ok) return base::Fail(Invalid());
    ++colon;
  }
  if (colon == 0 || colon == text.size()) return base::Fail(Invalid());
  url.Scheme.assign(text.substr(0, colon));
  std::transform(url.Scheme.begin(), url.Scheme.end(), url.Scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  std::string_view rest = text.substr(colon + 1);

  // The fragment is cut first, so a "?" after the "#" stays in the fragment; escapes in the query
  // are not checked.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.HasFragment = true;
    url.Fragment.assign(rest.substr(hash + 1));
    if (!ValidEscapes(url.Fragment)) return base::Fail(Invalid());
    rest = rest.substr(0, hash);
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.HasQuery = true;
    url.RawQuery.assign(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  // Without "//" there is no authority: "mailto:someone" gives Opaque "someone", while "news:/a"
  // gives Path "/a".
  if (!rest.starts_with("//")) {
    if (rest.starts_with("/")) {
      url.Path.assign(rest);
    } else {
      url.Opaque.assign(rest);
    }
    if (!ValidEscapes(rest)) return base::Fail(Invalid());
    return url;
  }

  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) url.Path.assign(rest.substr(slash));
  if (!ValidEscapes(url.Path)) return base::Fail(Invalid());

  // Trace for "git@[::1]:22": userinfo is "git", which has no ":", so HasPassword is false. The
  // authority becomes "[::1]:22" and is stored whole as Host.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!ValidUserInfo(userinfo)) return base::Fail(Invalid());
    url.HasUserInfo = true;
    const std::size_t user_colon = userinfo.find(':');
    url.HasPassword = user_colon != std::string_view::npos;
    url.Username.assign(userinfo.substr(0, user_colon));
    authority = authority.substr(at + 1);
  }
  url.Host.assign(authority);

  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail(Invalid());
    std::string_view literal = authority.substr(1, close - 1);
    if (!ValidIPv6(literal)) return base::Fail(Invalid());
    url.Hostname.assign(literal);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return base::Fail(Invalid());
      port = after.substr(1);
    }
  } else {
    // Splitting at the first colon and refusing another one in the port rejects "host:1:2" and any
    // unbracketed IPv6 address.
    const std::size_t host_colon = authority.find(':');
    std::string_view hostname = authority.substr(0, host_colon);
    if (host_colon != std::string_view::npos) {
      port = authority.substr(host_colon + 1);
      if (port.find(':') != std::string_view::npos) return base::Fail(Invalid());
    }
    if (!ValidRegName(hostname)) return base::Fail(Invalid());
    url.Hostname.assign(hostname);
  }
  if (!ValidPort(port)) return base::Fail(Invalid());
  url.Port.assign(port);
  return url;
}

}  // namespace krv::config
