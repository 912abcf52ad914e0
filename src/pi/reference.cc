// Pulled image references: only a credential-free, sha256-pinned reference
// under the container image reference grammar is accepted.
#include <re2/re2.h>

#include <string>

#include "pi/operations.h"

namespace krv::pi {
namespace {

// reference := name [ ":" tag ] [ "@" digest ], name := [domain "/"] path.
const RE2& ReferencePattern() {
  static const RE2 re(
      R"(((?:(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?)*|\[[a-fA-F0-9:]+\])(?::[0-9]+)?/)?)"
      R"([a-z0-9]+(?:(?:[._]|__|[-]+)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|[-]+)[a-z0-9]+)*)*))"
      R"((?::([\w][\w.-]{0,127}))?)"
      R"((?:@([A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,}))?)");
  return re;
}

}  // namespace

base::Result<std::string> CanonicalDigestReference(std::string_view reference) {
  const std::string ref(reference);
  const std::string before_at = ref.substr(0, ref.find('@'));
  if (ref.find("://") != std::string::npos || ref.find_first_of("?#") != std::string::npos ||
      (before_at.find(':') != std::string::npos && before_at.find("//") != std::string::npos)) {
    return base::Fail("pulled Pi image must be a credential-free canonical sha256 digest reference");
  }
  std::string name, tag, digest;
  if (!RE2::FullMatch(ref, ReferencePattern(), &name, &tag, &digest) || name.size() > 255) {
    return base::Fail("pulled Pi image must be a valid canonical sha256 digest reference");
  }
  static const RE2 sha256(R"(sha256:[a-f0-9]{64})");
  if (digest.empty() || !RE2::FullMatch(digest, sha256)) {
    return base::Fail("pulled Pi image must use an immutable sha256 digest");
  }
  // The familiar form: the default registry and its "library/" namespace left out.
  // A first component that reads as a registry host names the registry.
  const auto names_registry = [](const std::string& text) {
    const auto end = text.find('/');
    if (end == std::string::npos) return false;
    const std::string first = text.substr(0, end);
    return first.find_first_of(".:") != std::string::npos || first == "localhost" ||
           first.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos;
  };
  std::string domain, path = name;
  if (names_registry(name)) {
    const auto slash = name.find('/');
    domain = name.substr(0, slash);
    path = name.substr(slash + 1);
  }
  if (domain == "index.docker.io") domain = "docker.io";
  if (path.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) {
    return base::Fail("pulled Pi image must be a valid canonical sha256 digest reference");
  }
  std::string familiar;
  if (domain.empty() || domain == "docker.io") {
    familiar = path.rfind("library/", 0) == 0 && path.find('/', 8) == std::string::npos
                   ? path.substr(8)
                   : path;
    // Without the registry, a path that itself starts like a host would be
    // read back as another registry: keep the default one written out.
    if (names_registry(familiar)) familiar = "docker.io/" + familiar;
  } else {
    familiar = domain + "/" + path;
  }
  if (!tag.empty()) familiar += ":" + tag;
  familiar += "@" + digest;
  return familiar;
}

}  // namespace krv::pi
