/*
 * Decodes unsigned 64-bit integers and sequences of records on top of the shared strict YAML
 * reader, and writes block-style YAML. YamlWriter appends to one buffer while tracking the indent
 * and whether the next key opens a sequence item. Callers must pair each Begin with its End. A
 * value that is not valid UTF-8 clears valid_, so Finish fails instead of returning a partial
 * document.
 */
#include "authconfig/yaml_records.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "authconfig/utf8.h"
#include "base/format.h"

namespace krv::authconfig {

bool DecodeNode(const config::YamlNode& node, Uint64Field& out, config::DecodeErrors& errors) {
  // Integers up to 2^63-1 decode through the shared reader; the upper half of
  // the unsigned range is accepted only as a plain decimal integer.
  config::DecodeErrors scratch;
  std::int64_t small = 0;
  if (config::DecodeNode(node, small, scratch)) {
    if (small < 0) {
      errors.Add(node, base::Sprintf("cannot unmarshal !!int `%d` into uint64", small));
      return false;
    }
    out.value = static_cast<std::uint64_t>(small);
    return true;
  }
  const base::Status refused = scratch.ToStatus();
  std::string text;
  config::DecodeErrors text_errors;
  // Only a refusal that names !!int falls through, meaning an integer too large for int64 rather
  // than a value of another type.
  const bool int_tagged =
      !refused && refused.error().Message().find("!!int ") != std::string::npos;
  // The text must be 1 to 20 plain digits with no leading zero; zero itself was already decoded
  // above. For example, 18446744073709551615 fits, while 18446744073709551616 passes this test but
  // from_chars reports it out of range.
  if (int_tagged && config::DecodeNode(node, text, text_errors) && !text.empty() &&
      text.size() <= 20 && text[0] != '0' &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && ptr == text.data() + text.size()) {
      out.value = value;
      return true;
    }
  }
  errors.Add(node, "cannot unmarshal into uint64");
  return false;
}

namespace yamlrecords {

bool SequenceItems(const config::YamlNode& node, std::string_view type_name,
                   std::vector<config::YamlNode>& items, config::DecodeErrors& errors) {
  if (!errors.Visit()) return false;
  // A null node counts as an empty sequence.
  if (config::yamldetail::IsNull(node)) return true;
  if (!node.IsSequence()) {
    config::yamldetail::TypeError(node, type_name, errors);
    return false;
  }
  for (std::size_t i = 0; i < node.size(); ++i) {
    if (!errors.Visit()) return false;
    items.push_back(node[i]);
  }
  return true;
}

}  // namespace yamlrecords

namespace {

std::string Spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

bool PlainSafe(std::string_view text) {
  if (text.empty()) return false;
  const char first = text[0];
  if (!(std::isalpha(static_cast<unsigned char>(first)) || first == '_' || first == '/' ||
        first == '$')) {
    return false;
  }
  if (text.back() == ':') return false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    if (std::string_view("_./@$=,+-:").find(c) == std::string_view::npos) return false;
  }
  // Words that YAML 1.1 reads as booleans, null or special floats are quoted in any letter case,
  // so Yes stays a string.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::string_view kWords[] = {"true", "false", "yes", "no", "on", "off",
                                                "y",    "n",     "null", "nan", "inf"};
  return std::find(std::begin(kWords), std::end(kWords), lower) == std::end(kWords);
}

}  // namespace

bool ValidUTF8Text(std::string_view bytes) { return ValidUTF8(bytes); }

std::optional<std::string> YamlWriter::Quote(std::string_view text) {
  if (!ValidUTF8(text)) return std::nullopt;
  if (PlainSafe(text)) return std::string(text);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      out += base::Sprintf("\\x%s", base::HexEncode(std::string_view(text.data() + i, 1)));
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One multi-byte character of valid UTF-8.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // The lead byte gives the length, which can be trusted because the text passed ValidUTF8
    // above.
    std::string_view ch = text.substr(i, len);
    std::uint32_t cp = 0;
    ForEachCodePoint(ch, [&](std::uint32_t v) { cp = v; });
    if (IsControl(cp) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out += ch;
    }
    i += len;
  }
  out += '"';
  return out;
}

base::Result<std::string> YamlWriter::Finish() const {
  if (!valid_) return base::Fail("yaml: a value is not valid UTF-8");
  // Each line already ends in a newline, so the result ends in two.
  return out_ + "\n";
}

void YamlWriter::Text(std::string_view text) {
  std::optional<std::string> quoted = Quote(text);
  if (!quoted) {
    valid_ = false;
    return;
  }
  out_ += *quoted;
}

void YamlWriter::Key(std::string_view key) {
  // The first key of an item carries the dash. At indent 6 it is written as four spaces and "- ",
  // which lines it up with the later keys.
  if (item_start_) {
    out_ += Spaces(indent_ - 2) + "- ";
    item_start_ = false;
  } else {
    out_ += Spaces(indent_);
  }
  Text(key);
  out_ += ':';
}

void YamlWriter::Scalar(std::string_view key, std::string_view text) {
  Key(key);
  out_ += ' ';
  Text(text);
  out_ += '\n';
}

void YamlWriter::Integer(std::string_view key, std::uint64_t value) {
  Key(key);
  out_ += ' ' + std::to_string(value) + '\n';
}

void YamlWriter::Integer(std::string_view key, std::int64_t value) {
  Key(key);
  out_ += ' ' + std::to_string(value) + '\n';
}

void YamlWriter::Boolean(std::string_view key, bool value) {
  Key(key);
  out_ += value ? " true\n" : " false\n";
}

void YamlWriter::ScalarList(std::string_view key, const std::vector<std::string>& items) {
  Key(key);
  if (items.empty()) {
    out_ += " []\n";
    return;
  }
  out_ += '\n';
  for (const std::string& item : items) {
    out_ += Spaces(indent_ + 4) + "- ";
    Text(item);
    out_ += '\n';
  }
}

void YamlWriter::BeginMapping(std::string_view key) {
  Key(key);
  out_ += '\n';
  // These calls only move indent_, so an End without its Begin shifts every later line.
  indent_ += 4;
}

void YamlWriter::EndMapping() { indent_ -= 4; }

void YamlWriter::BeginSequence(std::string_view key) {
  Key(key);
  out_ += '\n';
  indent_ += 4;
}

void YamlWriter::BeginItem() {
  indent_ += 2;
  item_start_ = true;
}

void YamlWriter::EndItem() {
  indent_ -= 2;
  item_start_ = false;
}

void YamlWriter::EndSequence() { indent_ -= 4; }

}  // namespace krv::authconfig
