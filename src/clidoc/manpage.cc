/*
 * Turns hand-written roff sections and parsed usage text into one man(7) page. ParseInclude splits
 * an include file into titled sections, refusing repeated titles, stray leading text and a missing
 * NAME. RenderManPage then writes the .TH header, NAME, the SYNOPSIS, DESCRIPTION and COMMANDS
 * built from the usage, the option lists, and the remaining sections in include order. Usage text
 * is passed through RoffEscape, while included bodies and option lists are written as roff
 * unchanged.
 */
#include "clidoc/manpage.h"

#include <cctype>
#include <cstddef>

#include "base/format.h"

namespace krv::clidoc {
namespace {

// A heading is a bracketed run of capital letters and spaces with at least one character inside:
// "[]" fails the size test and "[Exit]" fails on its lower-case letters.
bool IsTitle(std::string_view line) {
  if (line.size() < 3 || line.front() != '[' || line.back() != ']') return false;
  for (char c : line.substr(1, line.size() - 2)) {
    if (!(c >= 'A' && c <= 'Z') && c != ' ') return false;
  }
  return true;
}

// Text safe inside a double-quoted .TH argument.
bool IsPlainArgument(std::string_view text) {
  // A double quote or backslash could end the quoted argument or start an escape, so only letters,
  // digits and the listed punctuation pass; an empty text fails too.
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+' &&
        c != '~' && c != '_') {
      return false;
    }
  }
  return !text.empty();
}

// Linear search by exact title that returns the first match; ParseInclude refuses repeated titles,
// so its output has at most one match.
const ManSection* Find(const std::vector<ManSection>& sections, std::string_view title) {
  for (const ManSection& s : sections) {
    if (s.title == title) return &s;
  }
  return nullptr;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

base::Result<std::vector<ManSection>> ParseInclude(std::string_view text) {
  std::vector<ManSection> sections;
  std::size_t number = 0;
  while (!text.empty()) {
    // A last line without a newline still counts: end is npos, substr takes the rest and the whole
    // text is consumed, which ends the loop.
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (IsTitle(line)) {
      const std::string title(line.substr(1, line.size() - 2));
      // A repeated title is refused rather than merged, since Find would only ever return the
      // first.
      if (Find(sections, title) != nullptr) {
        return base::Fail(base::Sprintf("include line %d repeats section %q", number, title));
      }
      sections.push_back({title, ""});
      continue;
    }
    if (sections.empty()) {
      // Before any heading only blank lines and roff comment lines are allowed; anything else has
      // no section to belong to.
      if (line.empty() || line.starts_with(".\\\"")) continue;
      return base::Fail(base::Sprintf("include line %d stands before the first section", number));
    }
    // Each body line keeps its newline, so a body can follow a .SH line directly; a heading with
    // no lines keeps an empty body.
    sections.back().body += std::string(line) + "\n";
  }
  // RenderManPage checks NAME again, because its sections need not come from this parser.
  if (Find(sections, "NAME") == nullptr) return base::Fail("include has no [NAME] section");
  return sections;
}

std::string RoffEscape(std::string_view text) {
  std::string out;
  // A line starting with . or ' would be read by roff as a request; the zero-width \& in front
  // makes it text, so ".krv/x" becomes "\&.krv/x".
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out += "\\&";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A literal backslash becomes \e, roff's printable escape character, so it cannot open an
    // escape sequence.
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '-' ||
                            text[i - 1] == '[' || text[i - 1] == '|')) {
      // Only a dash at the start or after a space, dash, [ or | is treated as an option dash and
      // printed as \-, so "[--build]" gives "[\-\-build]" while "non-mutating" keeps its hyphen.
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<std::string> RenderManPage(const ManPage& page) {
  // All three header fields go inside double quotes on the .TH line, so each must be a non-empty
  // plain word before anything is written.
  if (!IsPlainArgument(page.program) || !IsPlainArgument(page.version) ||
      !IsPlainArgument(page.date)) {
    return base::Fail("manual page program, version and date must be plain words");
  }
  const ManSection* name = Find(page.sections, "NAME");
  if (name == nullptr) return base::Fail("manual page has no NAME section");
  std::string out = ".\\\" Generated at build time; edit the usage text or the include file instead.\n";
  out += ".TH " + Upper(page.program) + " 1 \"" + page.date + "\" \"" + page.program + " " +
         page.version + "\" \"User Commands\"\n";
  // Options and paths must print whole: no hyphenation, no stretched lines.
  out += ".nh\n.ad l\n";
  out += ".SH NAME\n" + name->body;
  const ManSection* description = Find(page.sections, "DESCRIPTION");
  // With usage text, SYNOPSIS, DESCRIPTION and COMMANDS are generated here; without it, only the
  // included sections follow NAME.
  if (page.usage) {
    const Usage& usage = *page.usage;
    std::string_view synopsis = usage.synopsis;
    const std::string prefix = page.program + " ";
    out += ".SH SYNOPSIS\n";
    // When the synopsis starts with the program name and a space, that name goes bold on its own
    // .B line and the rest follows escaped; otherwise the whole synopsis is written as escaped
    // text.
    if (synopsis.starts_with(prefix)) {
      synopsis.remove_prefix(prefix.size());
      out += ".B " + page.program + "\n";
    }
    out += RoffEscape(synopsis) + "\n";
    out += ".SH DESCRIPTION\n";
    for (const std::string& line : usage.intro) out += RoffEscape(line) + "\n";
    // An included DESCRIPTION is appended after a paragraph break instead of forming a second
    // DESCRIPTION heading.
    if (description != nullptr) out += ".PP\n" + description->body;
    out += ".SH COMMANDS\n";
    for (const UsageEntry& entry : usage.entries) {
      // Each entry becomes a tagged paragraph: the bold synopsis is the tag, and the description,
      // if any, is its indented text.
      out += ".TP\n\\fB" + RoffEscape(entry.synopsis) + "\\fR\n";
      if (!entry.description.empty()) out += RoffEscape(entry.description) + "\n";
    }
  }
  out += page.options;
  for (const ManSection& section : page.sections) {
    // NAME was written first and DESCRIPTION was merged above when usage exists; every other
    // section keeps its include order.
    if (section.title == "NAME" || (page.usage && section.title == "DESCRIPTION")) continue;
    out += ".SH " + section.title + "\n" + section.body;
  }
  return out;
}

}  // namespace krv::clidoc
