/*
 * Validates the front-end shell settings and decodes them from YAML. wellFormedLocale refuses
 * non-ASCII, accepts a fixed list of irregular tags, and otherwise matches the lowercased tag
 * against one pattern. It then rejects repeated variants or repeated extension singletons, which
 * the pattern alone cannot detect. NormalizeDefaults fills empty fields, validates them in a fixed
 * order and settles the adapter from the mode.
 */
#include "config/shell.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

namespace krv::config {
namespace {

// Split text at '-' (no empty pieces are expected: the pattern forbids them).
std::vector<std::string_view> SplitHyphens(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Using <= means an empty input or a trailing hyphen still produces one final empty piece.
  while (start <= text.size()) {
    std::size_t end = text.find('-', start);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool wellFormedLocale(std::string_view tag) {
  if (std::any_of(tag.begin(), tag.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return false;
  }
  std::string lower(tag);
  // Lowercasing only ASCII letters suffices because every byte of 0x80 or more was already
  // refused; the caller's spelling stays untouched.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });

  static constexpr std::array<std::string_view, 17> kIrregular = {
      "en-gb-oed", "i-ami",     "i-bnn",     "i-default", "i-enochian", "i-hak",
      "i-klingon", "i-lux",     "i-mingo",   "i-navajo",  "i-pwn",      "i-tao",
      "i-tay",     "i-tsu",     "sgn-be-fr", "sgn-be-nl", "sgn-ch-de"};
  if (std::find(kIrregular.begin(), kIrregular.end(), lower) != kIrregular.end()) return true;

  static const RE2 kTag(
      "^(?:(?:[a-z]{2,3}(?:-[a-z]{3}){0,3}|[a-z]{4}|[a-z]{5,8})(?:-[a-z]{4})?(?:-(?:[a-z]{2}|[0-9]{3}))?"
      "((?:-(?:[a-z0-9]{5,8}|[0-9][a-z0-9]{3}))*)((?:-[0-9a-wy-z](?:-[a-z0-9]{2,8})+)*)"
      "(?:-x(?:-[a-z0-9]{1,8})+)?|x(?:-[a-z0-9]{1,8})+)$");
  std::string variants;
  std::string extensions;
  // The first capture holds the variant run and the second the extension run, each with its
  // leading hyphen. For "en-US-1996-1996", variants is "-1996-1996", which the loop below splits
  // into two equal pieces and refuses.
  if (!RE2::FullMatch(lower, kTag, &variants, &extensions)) return false;

  if (!variants.empty()) {
    std::set<std::string_view> seen;
    for (std::string_view variant : SplitHyphens(std::string_view(variants).substr(1))) {
      if (!seen.insert(variant).second) return false;
    }
  }
  if (!extensions.empty()) {
    std::set<std::string_view> singletons;
    for (std::string_view piece : SplitHyphens(std::string_view(extensions).substr(1))) {
      // Only one-character pieces are singletons, so in "-a-bbb-a-ccc" the second "a" fails.
      // Private-use pieces after "-x" are not captured here, so they may repeat.
      if (piece.size() == 1 && !singletons.insert(piece).second) return false;
    }
  }
  return true;
}

base::Status Shell::NormalizeDefaults() {
  if (Mode.empty()) Mode = "embedded";
  if (DefaultLocale.empty()) DefaultLocale = "en";
  if (Mode != "full" && Mode != "embedded") return base::Fail("shell.mode must be full or embedded");
  if (!wellFormedLocale(DefaultLocale)) {
    return base::Fail("shell.defaultLocale must be a well-formed BCP47 language tag");
  }
  if (!Adapter.empty() && Adapter != "dezov-edozor") return base::Fail("shell.adapter must be dezov-edozor");
  // Runs only after all checks pass, so a full shell given the valid adapter ends with none, and a
  // second call changes nothing.
  if (Mode == "full") {
    Adapter.clear();
  } else if (Adapter.empty()) {
    Adapter = "dezov-edozor";
  }
  return {};
}

bool DecodeNode(const YamlNode& node, Shell& out, DecodeErrors& errors) {
  MappingReader reader(node, kYamlTypeName<Shell>, errors);
  reader.Field("mode", out.Mode).Field("defaultLocale", out.DefaultLocale).Field("adapter", out.Adapter);
  return reader.Finish();
}

base::Result<Shell> DecodeShell(const YamlNode& node) {
  Shell shell;
  if (base::Status status = DecodeStrict(node, shell); !status) return base::Fail(status.error());
  return shell;
}

}  // namespace krv::config
