#pragma once

// Strict decoding of YAML documents into plain records.
//
// Every mapping decoded as a record refuses keys the record does not define
// ("field <key> not found in type <type>"), every mapping refuses duplicate
// keys, a scalar of the wrong kind is a type error ("cannot unmarshal !!str
// `abc` into int"), and a missing key or a null value leaves the field at its
// zero value. Mappings keyed by name (std::map<std::string, T>) take any key.
//
// Decoding collects every problem of a document in a DecodeErrors and reports
// them together: one problem as "yaml: line N: <problem>", several as
// "yaml: unmarshal errors:\n  line N: <problem>\n  line M: <problem>".
//
// A record type R takes part by providing, in namespace krv::config (or its own
// namespace, found by argument-dependent lookup),
//
//   bool DecodeNode(const YamlNode& node, R& out, DecodeErrors& errors) {
//     MappingReader reader(node, "config.R", errors);
//     reader.Field("name", out.Name).OptionalField("limits", out.Limits);
//     return reader.Finish();
//   }
//
// and, when R is used as the value of a std::map or std::optional field, a
// specialisation of kYamlTypeName<R> for messages. Nodes come from
// LoadDocuments (config/yaml_node.h has the tree).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/yaml_node.h"

namespace krv::config {

// Collects the problems found while decoding one document.
class DecodeErrors {
 public:
  // Records "line N: message" with N the 1-based line of node.
  void Add(const YamlNode& node, std::string message);
  void AddLine(int line, std::string message);

  bool empty() const { return issues_.empty() && !excessive_; }
  std::size_t size() const { return issues_.size(); }

  // Counts one decoded node. False (and the document is refused as
  // "yaml: document contains excessive aliasing") once a document needed more
  // than kMaxDecodedNodes node visits: aliases let a few bytes of YAML expand
  // into any number of nodes, and no real configuration comes near the bound.
  bool Visit();
  static constexpr std::size_t kMaxDecodedNodes = 250'000;

  // Success when nothing was recorded, otherwise one error with every problem
  // in document order (see the file comment for the text).
  base::Status ToStatus() const;

 private:
  struct Issue {
    int line;
    std::string message;
  };
  std::vector<Issue> issues_;
  std::size_t visits_ = 0;
  bool excessive_ = false;
};

// Name of a decoded type in messages ("int", "config.ModelProvider").
// Specialise for record types.
template <class T>
inline constexpr std::string_view kYamlTypeName = "value";
template <>
inline constexpr std::string_view kYamlTypeName<std::string> = "string";
template <>
inline constexpr std::string_view kYamlTypeName<bool> = "bool";
template <>
inline constexpr std::string_view kYamlTypeName<std::int64_t> = "int";
template <>
inline constexpr std::string_view kYamlTypeName<int> = "int";
template <>
inline constexpr std::string_view kYamlTypeName<std::uint32_t> = "uint32";
template <>
inline constexpr std::string_view kYamlTypeName<double> = "float64";
template <>
inline constexpr std::string_view kYamlTypeName<std::vector<std::string>> = "[]string";

// The resolved short tag of a node: "!!null", "!!bool", "!!int", "!!float",
// "!!str", "!!map", "!!seq", or an explicit tag as written.
std::string ResolvedTag(const YamlNode& node);
// The tag an untagged plain scalar with this text resolves to ("!!bool",
// "!!int", "!!float" or "!!str"; null words are left to the node kind).
std::string ResolvePlainScalar(std::string_view text);

// Scalar decoders. Each returns false after recording a type error; a null
// node leaves out unchanged and succeeds.
//   string: any scalar (its text as written); int/int64: integers in range;
//   uint32: integers 0..4294967295; double: finite integers and floats;
//   bool: true/false in any YAML case, and the plain YAML 1.1 words
//   y/yes/on and n/no/off; []string: a sequence of scalars.
bool DecodeScalar(const YamlNode& node, std::string& out, DecodeErrors& errors);
bool DecodeScalar(const YamlNode& node, bool& out, DecodeErrors& errors);
bool DecodeScalar(const YamlNode& node, std::int64_t& out, DecodeErrors& errors);
bool DecodeScalar(const YamlNode& node, int& out, DecodeErrors& errors);
bool DecodeScalar(const YamlNode& node, std::uint32_t& out, DecodeErrors& errors);
bool DecodeScalar(const YamlNode& node, double& out, DecodeErrors& errors);
bool DecodeScalar(const YamlNode& node, std::vector<std::string>& out, DecodeErrors& errors);

inline bool DecodeNode(const YamlNode& node, std::string& out, DecodeErrors& errors) {
  return DecodeScalar(node, out, errors);
}
inline bool DecodeNode(const YamlNode& node, bool& out, DecodeErrors& errors) {
  return DecodeScalar(node, out, errors);
}
inline bool DecodeNode(const YamlNode& node, std::int64_t& out, DecodeErrors& errors) {
  return DecodeScalar(node, out, errors);
}
inline bool DecodeNode(const YamlNode& node, int& out, DecodeErrors& errors) {
  return DecodeScalar(node, out, errors);
}
inline bool DecodeNode(const YamlNode& node, std::uint32_t& out, DecodeErrors& errors) {
  return DecodeScalar(node, out, errors);
}
inline bool DecodeNode(const YamlNode& node, double& out, DecodeErrors& errors) {
  return DecodeScalar(node, out, errors);
}
inline bool DecodeNode(const YamlNode& node, std::vector<std::string>& out, DecodeErrors& errors) {
  return DecodeScalar(node, out, errors);
}

// Internal helpers of the templates below.
namespace yamldetail {
// True for a null node (absent, "~", "null", empty).
bool IsNull(const YamlNode& node);
// Records "cannot unmarshal <tag>[ `value`] into <type>".
void TypeError(const YamlNode& node, std::string_view type_name, DecodeErrors& errors);
// Records "mapping key "k" already defined at line N" for every repeated key
// of a mapping node; returns false when there was one.
bool CheckUniqueKeys(const YamlNode& node, DecodeErrors& errors);
// The text of a mapping key decoded as a string; false after a type error.
bool KeyText(const YamlNode& key, std::string& out, DecodeErrors& errors);
}  // namespace yamldetail

// A mapping keyed by name: any key, no duplicates; null leaves out unchanged.
template <class T>
bool DecodeNode(const YamlNode& node, std::map<std::string, T>& out, DecodeErrors& errors);

// An optional value: null or absent leaves nullopt; anything else is decoded
// into a value-initialised T (so an empty mapping gives a present, empty T).
template <class T>
bool DecodeNode(const YamlNode& node, std::optional<T>& out, DecodeErrors& errors);

// Reads one record from a mapping node (or a null node, which reads as empty).
// Field calls look up a key and decode its value; Finish reports every key
// that no Field call asked for. Duplicate keys are reported at construction.
class MappingReader {
 public:
  MappingReader(const YamlNode& node, std::string_view type_name, DecodeErrors& errors);

  // False when the node is neither a mapping nor null (a type error was recorded).
  bool ok() const { return ok_; }

  template <class T>
  MappingReader& Field(std::string_view key, T& out) {
    if (const YamlNode* value = Take(key)) {
      if (!DecodeNode(*value, out, errors_)) failed_ = true;
    }
    return *this;
  }

  template <class T>
  MappingReader& OptionalField(std::string_view key, std::optional<T>& out) {
    return Field(key, out);
  }

  template <class T>
  MappingReader& Map(std::string_view key, std::map<std::string, T>& out) {
    return Field(key, out);
  }

  // The value node of key when present (marking the key as known), else nullptr.
  const YamlNode* Take(std::string_view key);

  // Records "field <key> not found in type <type>" for each key not taken.
  // True when this record decoded without any problem.
  bool Finish();

 private:
  struct Entry {
    std::string key;
    YamlNode key_node;
    YamlNode value;
    bool taken = false;
  };
  std::string type_name_;
  DecodeErrors& errors_;
  std::vector<Entry> entries_;
  bool ok_ = true;
  bool failed_ = false;
};

template <class T>
bool DecodeNode(const YamlNode& node, std::map<std::string, T>& out, DecodeErrors& errors) {
  if (!errors.Visit()) return false;
  if (yamldetail::IsNull(node)) return true;
  if (!node.IsMap()) {
    yamldetail::TypeError(node, std::string("map[string]") + std::string(kYamlTypeName<T>), errors);
    return false;
  }
  bool good = yamldetail::CheckUniqueKeys(node, errors);
  for (const YamlEntry& entry : node.Entries()) {
    if (!errors.Visit()) return false;
    std::string key;
    if (!yamldetail::KeyText(entry.key, key, errors)) {
      good = false;
      continue;
    }
    T value{};
    if (!DecodeNode(entry.value, value, errors)) good = false;
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return good;
}

template <class T>
bool DecodeNode(const YamlNode& node, std::optional<T>& out, DecodeErrors& errors) {
  if (yamldetail::IsNull(node)) {
    out.reset();
    return true;
  }
  T value{};
  bool good = DecodeNode(node, value, errors);
  out = std::move(value);
  return good;
}

// Decodes node into out with DecodeNode and returns the collected problems as
// one error.
template <class T>
base::Status DecodeStrict(const YamlNode& node, T& out) {
  DecodeErrors errors;
  DecodeNode(node, out, errors);
  return errors.ToStatus();
}

// Parses text as a stream of YAML documents. A syntax error is
// "yaml: line N: <reason>"; an empty text (or one of only comments) gives no
// documents. Callers that need exactly one document check the count.
base::Result<std::vector<YamlNode>> LoadDocuments(std::string_view text);

// Parses only the first document of text (a null node when there is none),
// so that a fault in a later document does not hide the first one's content.
// A syntax error in the first document is reported as by LoadDocuments.
base::Result<YamlNode> LoadFirstDocument(std::string_view text);

}  // namespace krv::config
