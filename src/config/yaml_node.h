#pragma once

// The node tree of parsed YAML documents.
//
// ParseYaml reads a stream with libyaml's event parser and builds one
// immutable tree per document: every node keeps its kind, its tag as written,
// its scalar text and style, and the line it starts on; mappings keep their
// entries in document order (repeated keys included, so that strict decoders
// can report them). An alias shares the node of its anchor instead of copying
// it, so the tree stays as small as the text however often a node is reused;
// decoders bound the work of walking such a tree (DecodeErrors::Visit).
//
// A YamlNode is a cheap handle: copies share the node they refer to.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace krv::config {

struct YamlEntry;

class YamlNode {
 public:
  enum class Kind { kNull, kScalar, kSequence, kMapping };
  enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded, kBlock, kFlow };

  // A null node that is not part of any document (an absent mapping value).
  YamlNode() = default;

  Kind kind() const;
  // False only for a node that is not part of a document (see operator[]).
  bool IsDefined() const { return data_ != nullptr; }
  // A null node: absent, empty, or a plain untagged "~", "null", "Null", "NULL".
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsScalar() const { return kind() == Kind::kScalar; }
  bool IsSequence() const { return kind() == Kind::kSequence; }
  bool IsMap() const { return kind() == Kind::kMapping; }

  // The tag as written, with "!!" expanded to "tag:yaml.org,2002:" ("!" for
  // the non-specific tag); empty when the node has none.
  const std::string& Tag() const;
  // The text of a scalar (or of a null node as written); empty otherwise.
  const std::string& Scalar() const;
  // Presentation style: a scalar style, or kBlock/kFlow for collections.
  Style style() const;
  // The 1-based line the node starts on; 0 for a node outside any document.
  int Line() const;
  // The anchor defined on the node ("&name"), or the one an alias refers to.
  const std::string& Anchor() const;
  // True when this occurrence is an alias ("*name") of an anchored node.
  bool IsAlias() const { return alias_; }

  // Elements of a sequence (empty for other kinds).
  const std::vector<YamlNode>& Elements() const;
  // Entries of a mapping in document order (empty for other kinds).
  const std::vector<YamlEntry>& Entries() const;
  // Number of elements or entries.
  std::size_t size() const;

  // The value of the first entry whose key is a scalar with this text, or a
  // node that is not defined.
  YamlNode operator[](std::string_view key) const;
  // The element at index of a sequence, or a node that is not defined.
  YamlNode operator[](std::size_t index) const;

  struct Data;

 private:
  friend class YamlTreeBuilder;
  YamlNode(std::shared_ptr<const Data> data, bool alias) : data_(std::move(data)), alias_(alias) {}

  std::shared_ptr<const Data> data_;
  bool alias_ = false;
};

struct YamlEntry {
  YamlNode key;
  YamlNode value;
};

// Nesting deeper than this many collections is refused ("exceeded max depth
// of 1000"): trees are walked and released recursively, and no configuration
// comes near it.
inline constexpr int kMaxYamlDepth = 1000;

// Parses text as a stream of YAML documents and returns at most max_documents
// of them (parsing stops after the last one wanted, so a fault in a later
// document is not seen). A syntax error is "yaml: line N: <problem>"; an alias
// of an anchor not yet complete is "yaml: line N: unknown anchor 'a' referenced".
base::Result<std::vector<YamlNode>> ParseYaml(std::string_view text,
                                              std::size_t max_documents = SIZE_MAX);

}  // namespace krv::config
