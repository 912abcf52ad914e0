/*
 * Decodes YAML nodes into C++ values with strict typing. ResolvedTag gives each node a core tag,
 * working it out from the text only for untagged plain scalars. The DecodeScalar overloads accept
 * a node only when that tag fits the target type. Each decode step first calls DecodeErrors::Visit
 * to bound the total work and collects line-numbered issues for ToStatus. MappingReader lets
 * callers Take known fields and reports duplicate or unknown keys.
 */
#include "config/yaml_strict.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/format.h"

namespace krv::config {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

int LineOf(const YamlNode& node) { return node.Line(); }

// An untagged plain scalar: the only kind whose type follows from its text.
bool IsUntaggedPlain(const YamlNode& node) {
  return node.Tag().empty() && node.style() == YamlNode::Style::kPlain;
}

// Unlike plain std::all_of, an empty string fails, so a lone "+" or "-" is not an integer.
bool AllOf(std::string_view text, bool (*accept)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), accept);
}
bool IsDec(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOct(char c) { return c >= '0' && c <= '7'; }
bool IsBin(char c) { return c == '0' || c == '1'; }

struct IntForm {
  bool negative = false;
  int base = 10;
  std::string_view digits;
};

// Plain integer forms: decimal, 0x hexadecimal, 0o octal and 0b binary, with an
// optional sign.
std::optional<IntForm> ParseIntForm(std::string_view text) {
  IntForm form;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    form.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The size test requires a digit after the prefix, so "0x" alone falls through to the decimal
  // check and fails on the "x". For example, "-0x1F" gives negative, base 16 and digits "1F".
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    std::string_view digits = text.substr(2);
    bool (*accept)(char) = text[1] == 'x' ? IsHex : (text[1] == 'o' ? IsOct : IsBin);
    if (!AllOf(digits, accept)) return std::nullopt;
    form.base = text[1] == 'x' ? 16 : (text[1] == 'o' ? 8 : 2);
    form.digits = digits;
    return form;
  }
  if (!AllOf(text, IsDec)) return std::nullopt;
  form.digits = text;
  return form;
}

// Takes an optional sign, then digits with an optional fraction, or a fraction alone (".5", "1."
// and "12" all pass), then an optional exponent that needs at least one digit ("1e" fails); the
// whole text must be used.
bool IsFloatForm(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text == ".inf" || text == ".Inf" || text == ".INF") return true;
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < text.size() && IsDec(text[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDec(text[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && IsDec(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == text.size();
}

bool IsNaNForm(std::string_view text) { return text == ".nan" || text == ".NaN" || text == ".NAN"; }

}  // namespace

// Integers are tried before floats because IsFloatForm also accepts "12". So "12" resolves to
// !!int, "1e3" and ".nan" to !!float, and "yes" to !!str.
std::string ResolvePlainScalar(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" ||
      text == "FALSE") {
    return "!!bool";
  }
  if (ParseIntForm(text)) return "!!int";
  if (IsFloatForm(text) || IsNaNForm(text)) return "!!float";
  return "!!str";
}

namespace {

// Magnitude of an integer form; nullopt on overflow of 64 bits.
std::optional<std::uint64_t> Magnitude(const IntForm& form) {
  std::uint64_t value = 0;
  const char* begin = form.digits.data();
  const char* end = begin + form.digits.size();
  // from_chars reads no sign or base prefix, which is why the form carries bare digits; a value
  // beyond 64 bits sets an error code and yields nullopt.
  auto [ptr, ec] = std::from_chars(begin, end, value, form.base);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The integer value of a !!int scalar within [min, max].
template <class T>
std::optional<T> IntegerValue(const YamlNode& node) {
  // A quoted "12" resolves to !!str and is refused here, while "!!int 12" is accepted.
  if (ResolvedTag(node) != "!!int") return std::nullopt;
  std::optional<IntForm> form = ParseIntForm(node.Scalar());
  if (!form) return std::nullopt;
  std::optional<std::uint64_t> magnitude = Magnitude(*form);
  if (!magnitude) return std::nullopt;
  if (form->negative) {
    // An unsigned target takes a minus sign only on zero: "-0" gives 0 and "-1" is refused.
    if constexpr (std::is_unsigned_v<T>) {
      if (*magnitude != 0) return std::nullopt;
      return T{0};
    } else {
      // The signed range reaches one further on the negative side. For int the limit is
      // 2147483648, which maps straight to the minimum because negating it inside int would
      // overflow. Smaller magnitudes are cast first and then negated.
      const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
      if (*magnitude > limit) return std::nullopt;
      if (*magnitude == limit) return std::numeric_limits<T>::min();
      return static_cast<T>(-static_cast<T>(*magnitude));
    }
  }
  if (*magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(*magnitude);
}

bool IsYaml11Bool(std::string_view text, bool& value) {
  static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (std::string_view word : kTrue) {
    if (text == word) return value = true, true;
  }
  for (std::string_view word : kFalse) {
    if (text == word) return value = false, true;
  }
  return false;
}

}  // namespace

void DecodeErrors::Add(const YamlNode& node, std::string message) { AddLine(LineOf(node), std::move(message)); }

void DecodeErrors::AddLine(int line, std::string message) { issues_.push_back(Issue{line, std::move(message)}); }

// Each call counts one decoded node. Once the count passes kMaxDecodedNodes the flag stays set and
// every later call returns false, so decoding stops everywhere at once.
bool DecodeErrors::Visit() {
  if (excessive_) return false;
  if (++visits_ > kMaxDecodedNodes) {
    excessive_ = true;
    return false;
  }
  return true;
}

base::Status DecodeErrors::ToStatus() const {
  if (excessive_) return base::Fail("yaml: document contains excessive aliasing");
  if (issues_.empty()) return {};
  std::vector<Issue> sorted = issues_;
  // The stable sort orders issues by line and keeps the order in which they were added within one
  // line.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Issue& a, const Issue& b) { return a.line < b.line; });
  if (sorted.size() == 1) {
    return base::Fail(base::Sprintf("yaml: line %d: %s", sorted[0].line, sorted[0].message));
  }
  std::string text = "yaml: unmarshal errors:";
  for (const Issue& issue : sorted) text += base::Sprintf("\n  line %d: %s", issue.line, issue.message);
  return base::Fail(std::move(text));
}

std::string ResolvedTag(const YamlNode& node) {
  // An undefined or null node is !!null, and collections go by kind whatever their tag. Quoted
  // scalars and "!" become !!str, and core tags shrink to "!!", so "tag:yaml.org,2002:str" gives
  // "!!str" while "!thing" is returned as written.
  if (!node.IsDefined() || node.IsNull()) return "!!null";
  if (node.IsMap()) return "!!map";
  if (node.IsSequence()) return "!!seq";
  const std::string& tag = node.Tag();
  if (IsUntaggedPlain(node)) return ResolvePlainScalar(node.Scalar());
  if (tag.empty() || tag == "!") return "!!str";
  if (tag.starts_with(kCoreTagPrefix)) return "!!" + tag.substr(kCoreTagPrefix.size());
  return tag;
}

namespace yamldetail {

bool IsNull(const YamlNode& node) { return !node.IsDefined() || node.IsNull(); }

void TypeError(const YamlNode& node, std::string_view type_name, DecodeErrors& errors) {
  const std::string tag = ResolvedTag(node);
  std::string value;
  if (tag != "!!map" && tag != "!!seq") {
    // Only scalars and nulls get a quoted value. Text over 10 characters is cut to 7 plus "...",
    // so "abcdefghijk" shows as `abcdefg...`, and a null shows as empty backquotes.
    const std::string& text = node.IsScalar() ? node.Scalar() : std::string();
    value = text.size() > 10 ? " `" + text.substr(0, 7) + "...`" : " `" + text + "`";
  }
  errors.Add(node, base::Sprintf("cannot unmarshal %s%s into %s", tag, value, type_name));
}

bool CheckUniqueKeys(const YamlNode& node, DecodeErrors& errors) {
  if (!node.IsMap()) return true;
  bool unique = true;
  std::unordered_map<std::string, int> first_line;
  for (const YamlEntry& entry : node.Entries()) {
    const YamlNode& key = entry.key;
    // Only scalar and null keys are compared, a null key counting as empty text; each later
    // duplicate is reported with the line of the first.
    if (!key.IsScalar() && !key.IsNull()) continue;
    const std::string text = key.IsScalar() ? key.Scalar() : std::string();
    auto [where, inserted] = first_line.emplace(text, LineOf(key));
    if (!inserted) {
      unique = false;
      errors.Add(key, base::Sprintf("mapping key %q already defined at line %d", text, where->second));
    }
  }
  return unique;
}

bool KeyText(const YamlNode& key, std::string& out, DecodeErrors& errors) {
  out.clear();
  return DecodeScalar(key, out, errors);
}

}  // namespace yamldetail

bool DecodeScalar(const YamlNode& node, std::string& out, DecodeErrors& errors) {
  if (!errors.Visit()) return false;
  // A null or absent node succeeds and leaves out untouched, so the caller's default survives.
  if (yamldetail::IsNull(node)) return true;
  if (!node.IsScalar() || node.Tag() == std::string(kCoreTagPrefix) + "binary") {
    yamldetail::TypeError(node, kYamlTypeName<std::string>, errors);
    return false;
  }
  out = node.Scalar();
  return true;
}

bool DecodeScalar(const YamlNode& node, bool& out, DecodeErrors& errors) {
  if (!errors.Visit()) return false;
  if (yamldetail::IsNull(node)) return true;
  if (node.IsScalar()) {
    const std::string tag = ResolvedTag(node);
    const std::string& text = node.Scalar();
    // A !!bool tag, explicit or resolved, accepts only true or false in their three spellings. The
    // YAML 1.1 words fall through to the plain check, so they are accepted only when untagged.
    if (tag == "!!bool") {
      if (text == "true" || text == "True" || text == "TRUE") return out = true, true;
      if (text == "false" || text == "False" || text == "FALSE") return out = false, true;
    }
    bool value = false;
    if (IsUntaggedPlain(node) && IsYaml11Bool(text, value)) return out = value, true;
  }
  yamldetail::TypeError(node, kYamlTypeName<bool>, errors);
  return false;
}

namespace {
template <class T>
bool DecodeInteger(const YamlNode& node, T& out, DecodeErrors& errors) {
  if (!errors.Visit()) return false;
  if (yamldetail::IsNull(node)) return true;
  if (node.IsScalar()) {
    if (std::optional<T> value = IntegerValue<T>(node)) {
      out = *value;
      return true;
    }
  }
  yamldetail::TypeError(node, kYamlTypeName<T>, errors);
  return false;
}
}  // namespace

bool DecodeScalar(const YamlNode& node, std::int64_t& out, DecodeErrors& errors) {
  return DecodeInteger(node, out, errors);
}
bool DecodeScalar(const YamlNode& node, int& out, DecodeErrors& errors) { return DecodeInteger(node, out, errors); }
bool DecodeScalar(const YamlNode& node, std::uint32_t& out, DecodeErrors& errors) {
  return DecodeInteger(node, out, errors);
}

bool DecodeScalar(const YamlNode& node, double& out, DecodeErrors& errors) {
  if (!errors.Visit()) return false;
  if (yamldetail::IsNull(node)) return true;
  if (node.IsScalar()) {
    const std::string tag = ResolvedTag(node);
    std::string_view text = node.Scalar();
    // Integers are accepted through their 64-bit magnitude, so "0x10" gives 16.0; magnitudes above
    // 2^53 are rounded by the conversion.
    if (tag == "!!int") {
      if (std::optional<IntForm> form = ParseIntForm(text)) {
        if (std::optional<std::uint64_t> magnitude = Magnitude(*form)) {
          const double value = static_cast<double>(*magnitude);
          out = form->negative ? -value : value;
          return true;
        }
      }
    } else if (tag == "!!float" && IsFloatForm(text)) {
      // Infinities are refused: a catalog price or size must be a finite number.
      if (!text.empty() && text[0] == '+') text.remove_prefix(1);
      double value = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && ptr == text.data() + text.size() && std::isfinite(value)) {
        out = value;
        return true;
      }
    }
  }
  yamldetail::TypeError(node, kYamlTypeName<double>, errors);
  return false;
}

bool DecodeScalar(const YamlNode& node, std::vector<std::string>& out, DecodeErrors& errors) {
  if (!errors.Visit()) return false;
  if (yamldetail::IsNull(node)) {
    out.clear();
    return true;
  }
  if (!node.IsSequence()) {
    yamldetail::TypeError(node, kYamlTypeName<std::vector<std::string>>, errors);
    return false;
  }
  std::vector<std::string> values;
  bool good = true;
  // Every element is decoded even after a failure, so all bad elements are reported in one pass;
  // out then holds empty strings in their places.
  for (const YamlNode& element : node.Elements()) {
    std::string value;
    if (!DecodeScalar(element, value, errors)) good = false;
    values.push_back(std::move(value));
  }
  out = std::move(values);
  return good;
}

MappingReader::MappingReader(const YamlNode& node, std::string_view type_name, DecodeErrors& errors)
    : type_name_(type_name), errors_(errors) {
  if (!errors_.Visit()) {
    ok_ = false;
    failed_ = true;
    return;
  }
  if (yamldetail::IsNull(node)) return;
  if (!node.IsMap()) {
    yamldetail::TypeError(node, type_name_, errors_);
    ok_ = false;
    failed_ = true;
    return;
  }
  if (!yamldetail::CheckUniqueKeys(node, errors_)) failed_ = true;
  for (const YamlEntry& entry : node.Entries()) {
    std::string key;
    // A key that cannot be read as text is reported and left out, so it is never matched and
    // Finish does not report it again.
    if (!yamldetail::KeyText(entry.key, key, errors_)) {
      failed_ = true;
      continue;
    }
    entries_.push_back(Entry{std::move(key), entry.key, entry.value, false});
  }
}

const YamlNode* MappingReader::Take(std::string_view key) {
  const YamlNode* found = nullptr;
  // Marks every entry with this key as taken but returns the first. A repeated key, already
  // reported by CheckUniqueKeys, therefore does not also count as unknown. The pointer stays valid
  // while the reader lives, since entries_ does not change after construction.
  for (Entry& entry : entries_) {
    if (entry.key != key) continue;
    entry.taken = true;
    if (found == nullptr) found = &entry.value;
  }
  return found;
}

bool MappingReader::Finish() {
  // Any entry the caller never took is an unknown field. The result is false if anything failed,
  // including earlier key problems.
  for (const Entry& entry : entries_) {
    if (entry.taken) continue;
    errors_.Add(entry.key_node, base::Sprintf("field %s not found in type %s", entry.key, type_name_));
    failed_ = true;
  }
  return !failed_;
}

base::Result<std::vector<YamlNode>> LoadDocuments(std::string_view text) { return ParseYaml(text); }

base::Result<YamlNode> LoadFirstDocument(std::string_view text) {
  // Parsing stops after the first document, so errors in later ones are not seen; an empty stream
  // gives an undefined node.
  auto documents = ParseYaml(text, 1);
  if (!documents) return std::unexpected(documents.error());
  return documents->empty() ? YamlNode() : documents->front();
}

}  // namespace krv::config
