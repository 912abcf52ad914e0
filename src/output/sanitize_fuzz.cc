// Fuzz harness: redaction, as a difference between the prepared multi-pattern
// redactor (Sanitizer and Sanitize), the module's sequential form, and the
// literal definition written out here: assignment values first, then each
// secret and its JSON form in turn, longest first, each pass replacing every
// occurrence in the text the passes before it left.
//
// Input: secrets and text separated by 0xFF bytes; the last piece is the text.
// Where a secret could match across an inserted marker the literal passes may
// match inside markers, which redaction by design does not; there only the
// module's forms are compared, and the output size is bounded for every input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "output/sanitize.h"

namespace {

// Whether an occurrence of p could overlap a redaction marker.
bool TouchesMarker(std::string_view p) {
  const std::string_view m = krv::output::kRedactionMarker;
  if (m.find(p) != std::string_view::npos || p.find(m) != std::string_view::npos) return true;
  for (std::size_t k = 1; k <= std::min(p.size(), m.size()); ++k) {
    if (p.substr(p.size() - k) == m.substr(0, k)) return true;
    if (p.substr(0, k) == m.substr(m.size() - k)) return true;
  }
  return false;
}

// The literal pass-by-pass definition of the secret replacement.
std::string LiteralReplace(std::string text, const std::vector<std::string>& secrets) {
  std::vector<std::string> ordered;
  for (const std::string& s : secrets) {
    if (!s.empty()) ordered.push_back(s);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  const std::string marker(krv::output::kRedactionMarker);
  for (const std::string& secret : ordered) {
    for (const std::string& pattern : {secret, krv::output::detail::EncodeJSONString(secret)}) {
      std::string out;
      std::size_t pos = 0;
      for (std::size_t hit = text.find(pattern); hit != std::string::npos; hit = text.find(pattern, pos)) {
        out.append(text, pos, hit - pos);
        out += marker;
        pos = hit + pattern.size();
      }
      out.append(text, pos, std::string::npos);
      text = std::move(out);
    }
  }
  return text;
}

void Differ(const char* what, std::string_view want, std::string_view got) {
  std::fprintf(stderr, "%s differs from the reference redaction:\n  want %zu bytes: %.*s\n  got  %zu bytes: %.*s\n",
               what, want.size(), static_cast<int>(std::min<std::size_t>(want.size(), 400)), want.data(),
               got.size(), static_cast<int>(std::min<std::size_t>(got.size(), 400)), got.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> secrets;
  std::size_t start = 0;
  for (std::size_t sep = input.find('\xFF'); sep != std::string_view::npos; sep = input.find('\xFF', start)) {
    secrets.emplace_back(input.substr(start, sep - start));
    start = sep + 1;
  }
  const std::string_view text = input.substr(start);

  bool comparable = true;
  for (const std::string& s : secrets) {
    if (!s.empty() && (TouchesMarker(s) || TouchesMarker(krv::output::detail::EncodeJSONString(s)))) {
      comparable = false;
    }
  }

  const krv::output::Sanitizer sanitizer(secrets);
  const std::string prepared = sanitizer.Sanitize(text);
  const std::string free_form = krv::output::Sanitize(text, secrets);
  // Every marker stands for at least one byte of the text.
  const std::size_t bound = krv::output::kRedactionMarker.size() * text.size();
  if (prepared.size() > bound || free_form.size() > bound) {
    std::fprintf(stderr, "redaction grew %zu bytes of text to %zu / %zu bytes\n", text.size(), prepared.size(),
                 free_form.size());
    std::abort();
  }

  // The fast path and the module's sequential form agree for every list.
  std::string fast;
  if (krv::output::detail::ReplaceSecretsFast(text, secrets, fast)) {
    const std::string plain = krv::output::detail::ReplaceSecretsSequential(std::string(text), secrets);
    if (fast != plain) Differ("ReplaceSecretsFast", plain, fast);
  }
  if (!comparable) return 0;

  const std::string assignments = krv::output::detail::RedactAssignments(text);
  const std::string literal = LiteralReplace(assignments, secrets);
  const std::string sequential = krv::output::detail::ReplaceSecretsSequential(assignments, secrets);
  if (sequential != literal) Differ("ReplaceSecretsSequential", literal, sequential);
  if (prepared != literal) Differ("Sanitizer::Sanitize", literal, prepared);
  if (free_form != literal) Differ("Sanitize", literal, free_form);
  if (sanitizer.SanitizeDetail(text) != krv::output::detail::DetailOf(literal)) {
    Differ("Sanitizer::SanitizeDetail", krv::output::detail::DetailOf(literal), sanitizer.SanitizeDetail(text));
  }
  return 0;
}
