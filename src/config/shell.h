#pragma once

// Shell settings: how the web front end presents itself.

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/yaml_strict.h"

namespace krv::config {

struct Shell {
  std::string Mode;           // "mode": "full" or "embedded"
  std::string DefaultLocale;  // "defaultLocale": a BCP 47 language tag, case kept as written
  std::string Adapter;        // "adapter": empty or "dezov-edozor"

  bool operator==(const Shell&) const = default;

  // Fills the defaults (mode embedded, locale en, the embedded adapter),
  // checks the values and clears the adapter of a full shell.
  base::Status NormalizeDefaults();
};

template <>
inline constexpr std::string_view kYamlTypeName<Shell> = "config.Shell";

// Strict decoder of the shell section (unknown keys refused).
bool DecodeNode(const YamlNode& node, Shell& out, DecodeErrors& errors);
// Decodes a shell mapping on its own. Not normalised.
base::Result<Shell> DecodeShell(const YamlNode& node);

// Whether tag is a well-formed BCP 47 language tag (form only, any case).
bool wellFormedLocale(std::string_view tag);

}  // namespace krv::config
