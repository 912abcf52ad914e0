#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clidoc/usage.h"

namespace krv::clidoc {

// One section of a manual page; body is roff.
struct ManSection {
  std::string title;
  std::string body;
};

// Reads an include file of hand-written sections: a line "[TITLE]" opens a
// section, the lines up to the next such line are its roff body. NAME is
// required; only blank lines and roff comments may stand before the first section.
base::Result<std::vector<ManSection>> ParseInclude(std::string_view text);

struct ManPage {
  std::string program;  // "krv"
  std::string version;
  std::string date;     // YYYY-MM-DD
  std::optional<Usage> usage;        // gives SYNOPSIS, DESCRIPTION and COMMANDS
  std::vector<ManSection> sections;  // NAME first, then in order of the include file
  std::string options = {};          // roff of the per-command option lists; after COMMANDS
};

// Escapes text for roff: backslashes, a leading control character, and the
// dashes that start options, which must print as ASCII minus signs.
std::string RoffEscape(std::string_view text);

// The page in man(7) format. The usage text's synopsis, introduction and
// entries come first, each entry one tagged paragraph; an included
// DESCRIPTION is appended to the generated one and other included sections
// follow. Without usage text the included sections stand in their own order.
base::Result<std::string> RenderManPage(const ManPage& page);

}  // namespace krv::clidoc
