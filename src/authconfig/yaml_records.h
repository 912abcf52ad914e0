#pragma once

// Pieces the authentication documents need beyond the shared strict YAML
// reader: unsigned 64-bit integers, sequences of records, one-document
// decoding, and a small block-style writer for the exact on-disk form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/yaml_strict.h"

namespace krv::authconfig {

// An unsigned 64-bit integer field: any YAML integer from 0 to 2^64-1.
struct Uint64Field {
  std::uint64_t value = 0;
};
bool DecodeNode(const config::YamlNode& node, Uint64Field& out, config::DecodeErrors& errors);

// A sequence whose items are records (each decoded with its DecodeNode).
template <class T>
struct RecordList {
  std::vector<T> items;
};

namespace yamlrecords {
// True for a sequence; records a type error and returns false otherwise.
// A null node leaves size 0 and returns true.
bool SequenceItems(const config::YamlNode& node, std::string_view type_name,
                   std::vector<config::YamlNode>& items, config::DecodeErrors& errors);
}  // namespace yamlrecords

template <class T>
bool DecodeNode(const config::YamlNode& node, RecordList<T>& out, config::DecodeErrors& errors) {
  std::vector<config::YamlNode> items;
  if (!yamlrecords::SequenceItems(node, "[]record", items, errors)) return false;
  bool good = true;
  for (const config::YamlNode& item : items) {
    T value{};
    if (!DecodeNode(item, value, errors)) good = false;
    out.items.push_back(std::move(value));
  }
  return good;
}

bool ValidUTF8Text(std::string_view bytes);

// Decodes exactly one YAML document into out; an empty text, a second
// document (even an empty one) or any decoder problem fails.
// YAML text is Unicode: bytes that are not valid UTF-8 are refused before
// the parser sees them.
template <class T>
base::Status DecodeOneDocument(std::string_view bytes, T& out) {
  if (!ValidUTF8Text(bytes)) return base::Fail("yaml: invalid UTF-8");
  base::Result<std::vector<config::YamlNode>> docs = config::LoadDocuments(bytes);
  if (!docs) return base::Fail(docs.error());
  if (docs->size() != 1) return base::Fail("yaml: expected exactly one document");
  return config::DecodeStrict((*docs)[0], out);
}

// A block-style YAML writer with four-space indentation.
class YamlWriter {
 public:
  // "key: value" lines at the current depth.
  void Scalar(std::string_view key, std::string_view text);
  void Integer(std::string_view key, std::uint64_t value);
  void Integer(std::string_view key, std::int64_t value);
  void Boolean(std::string_view key, bool value);
  // "key:" and a sequence of scalars one level deeper ("key: []" when empty).
  void ScalarList(std::string_view key, const std::vector<std::string>& items);
  // "key:" then the nested mapping written by the following calls.
  void BeginMapping(std::string_view key);
  void EndMapping();
  // "key:" then a sequence of mappings; each item begins with BeginItem.
  void BeginSequence(std::string_view key);
  void BeginItem();
  void EndItem();
  void EndSequence();

  // The document followed by one extra newline; fails when a key or value
  // was not valid UTF-8 (YAML cannot hold it).
  base::Result<std::string> Finish() const;

  // A scalar as written: plain when that reads back as the same string,
  // otherwise double-quoted with escapes. Nothing for invalid UTF-8.
  static std::optional<std::string> Quote(std::string_view text);

 private:
  void Key(std::string_view key);
  void Text(std::string_view text);
  std::string out_;
  bool valid_ = true;
  int indent_ = 0;
  bool item_start_ = false;
};

}  // namespace krv::authconfig
