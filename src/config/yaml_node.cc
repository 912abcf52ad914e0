/*
 * Turns YAML text into trees of YamlNode handles. YamlTreeBuilder pulls libyaml events one at a
 * time and turns each scalar or finished collection into a Data block. That block is attached to
 * the innermost open collection on an explicit stack, or becomes the document root when none is
 * open. Anchors are recorded per document, and an alias attaches the anchored Data itself.
 * YamlNode accessors read that Data and fall back to empty, null or zero values for a handle
 * without one.
 */
#include "config/yaml_node.h"

#include <yaml.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/format.h"

namespace krv::config {

// Filled in by YamlTreeBuilder while the node is being built, and read afterwards only through
// shared_ptr<const Data>; a sequence fills elements and a mapping fills entries.
struct YamlNode::Data {
  Kind kind = Kind::kNull;
  Style style = Style::kPlain;
  std::string tag;
  std::string scalar;
  std::string anchor;
  int line = 0;
  std::vector<YamlNode> elements;
  std::vector<YamlEntry> entries;
};

namespace {

// One static empty string lets the accessors return a reference even for a handle without data.
const std::string& EmptyText() {
  static const std::string kEmpty;
  return kEmpty;
}

}  // namespace

YamlNode::Kind YamlNode::kind() const { return data_ ? data_->kind : Kind::kNull; }
const std::string& YamlNode::Tag() const { return data_ ? data_->tag : EmptyText(); }
const std::string& YamlNode::Scalar() const { return data_ ? data_->scalar : EmptyText(); }
YamlNode::Style YamlNode::style() const { return data_ ? data_->style : Style::kPlain; }
int YamlNode::Line() const { return data_ ? data_->line : 0; }
const std::string& YamlNode::Anchor() const { return data_ ? data_->anchor : EmptyText(); }

const std::vector<YamlNode>& YamlNode::Elements() const {
  static const std::vector<YamlNode> kNone;
  return data_ ? data_->elements : kNone;
}

const std::vector<YamlEntry>& YamlNode::Entries() const {
  static const std::vector<YamlEntry> kNone;
  return data_ ? data_->entries : kNone;
}

std::size_t YamlNode::size() const {
  if (!data_) return 0;
  return data_->kind == Kind::kMapping ? data_->entries.size() : data_->elements.size();
}

// The first scalar key with this text wins, so of "k: 1" and "k: 2" the value "1" is returned. On
// a non-mapping, Entries() is empty and the result is an undefined node.
YamlNode YamlNode::operator[](std::string_view key) const {
  for (const YamlEntry& entry : Entries()) {
    if (entry.key.IsScalar() && entry.key.Scalar() == key) return entry.value;
  }
  return YamlNode();
}

YamlNode YamlNode::operator[](std::size_t index) const {
  const std::vector<YamlNode>& elements = Elements();
  return index < elements.size() ? elements[index] : YamlNode();
}

// Builds the trees of a stream from libyaml's events, without recursion: the
// open collections are kept on an explicit stack.
class YamlTreeBuilder {
 public:
  // The parser reads the caller's text and text_ keeps a view of it for error lines, so the text
  // must outlive the builder.
  explicit YamlTreeBuilder(std::string_view text) : text_(text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~YamlTreeBuilder() { yaml_parser_delete(&parser_); }
  YamlTreeBuilder(const YamlTreeBuilder&) = delete;
  YamlTreeBuilder& operator=(const YamlTreeBuilder&) = delete;

  base::Result<std::vector<YamlNode>> Run(std::size_t max_documents) {
    std::vector<YamlNode> documents;
    // With max_documents 0, no event is read.
    if (max_documents == 0) return documents;
    for (;;) {
      Event event;
      if (!yaml_parser_parse(&parser_, &event.value)) return base::Fail(ParserError());
      // The flag is set only after a successful parse, so Event's destructor frees exactly the
      // events libyaml filled in, on every return path.
      event.live = true;
      const yaml_event_t& e = event.value;
      const int line = static_cast<int>(e.start_mark.line) + 1;
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
          return documents;
        case YAML_DOCUMENT_START_EVENT:
          // Clearing the anchors here makes an alias to an anchor from an earlier document fail as
          // unknown.
          anchors_.clear();
          root_.reset();
          break;
        case YAML_DOCUMENT_END_EVENT:
          // A document without a root node yields an undefined YamlNode. Returning once the wanted
          // count is reached leaves later documents unread, so their errors are never seen.
          documents.push_back(root_.value_or(YamlNode()));
          root_.reset();
          if (documents.size() >= max_documents) return documents;
          break;
        case YAML_ALIAS_EVENT: {
          const std::string name = Text(e.data.alias.anchor);
          auto found = anchors_.find(name);
          if (found == anchors_.end()) {
            return base::Fail(base::Sprintf("yaml: line %d: unknown anchor '%s' referenced", line, name));
          }
          // The alias shares the anchored Data instead of copying it; only its alias flag differs
          // from the anchored occurrence.
          Attach(YamlNode(found->second, true));
          break;
        }
        case YAML_SCALAR_EVENT: {
          auto data = std::make_shared<YamlNode::Data>();
          data->line = line;
          data->tag = Text(e.data.scalar.tag);
          data->anchor = Text(e.data.scalar.anchor);
          data->scalar.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          data->style = ScalarStyle(e.data.scalar.style);
          // Only a plain, untagged scalar can become null, so "'null'" and "!!null ''" stay
          // scalars.
          data->kind = IsNullScalar(*data) ? YamlNode::Kind::kNull : YamlNode::Kind::kScalar;
          Complete(std::move(data));
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          // The stack holds the open collections, so with a limit of 1000 the 1000th nested "[" is
          // pushed (stack size 999) and the 1001st is refused before any push.
          if (stack_.size() >= static_cast<std::size_t>(kMaxYamlDepth)) {
            return base::Fail(base::Sprintf("yaml: line %d: exceeded max depth of %d", line, kMaxYamlDepth));
          }
          auto data = std::make_shared<YamlNode::Data>();
          data->line = line;
          const bool sequence = e.type == YAML_SEQUENCE_START_EVENT;
          data->kind = sequence ? YamlNode::Kind::kSequence : YamlNode::Kind::kMapping;
          data->tag = Text(sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag);
          data->anchor = Text(sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
          const bool flow = sequence ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                                     : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
          data->style = flow ? YamlNode::Style::kFlow : YamlNode::Style::kBlock;
          stack_.push_back(Frame{std::move(data), std::nullopt});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // Guards the pop below: with no open collection, an end event is reported as an error
          // instead of touching an empty stack.
          if (stack_.empty()) return base::Fail("yaml: unbalanced collection events");
          std::shared_ptr<YamlNode::Data> data = std::move(stack_.back().node);
          stack_.pop_back();
          Complete(std::move(data));
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  // Owns one libyaml event; copying is deleted so that yaml_event_delete runs once per filled
  // event.
  struct Event {
    yaml_event_t value{};
    bool live = false;
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() {
      if (live) yaml_event_delete(&value);
    }
  };

  struct Frame {
    std::shared_ptr<YamlNode::Data> node;
    std::optional<YamlNode> key;  // a mapping's key waiting for its value
  };

  static std::string Text(const yaml_char_t* text) {
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
  }

  static YamlNode::Style ScalarStyle(yaml_scalar_style_t style) {
    switch (style) {
      case YAML_SINGLE_QUOTED_SCALAR_STYLE:
        return YamlNode::Style::kSingleQuoted;
      case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
        return YamlNode::Style::kDoubleQuoted;
      case YAML_LITERAL_SCALAR_STYLE:
        return YamlNode::Style::kLiteral;
      case YAML_FOLDED_SCALAR_STYLE:
        return YamlNode::Style::kFolded;
      default:
        return YamlNode::Style::kPlain;
    }
  }

  static bool IsNullScalar(const YamlNode::Data& data) {
    if (!data.tag.empty() || data.style != YamlNode::Style::kPlain) return false;
    const std::string& s = data.scalar;
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
  }

  // A finished node: its anchor becomes usable (only now, so that a node can
  // never contain itself), and it takes its place in the enclosing collection.
  void Complete(std::shared_ptr<YamlNode::Data> data) {
    std::shared_ptr<const YamlNode::Data> done = std::move(data);
    // A later anchor with the same name replaces the earlier one, so an alias refers to the most
    // recent complete definition.
    if (!done->anchor.empty()) anchors_[done->anchor] = done;
    Attach(YamlNode(std::move(done), false));
  }

  // In a mapping, nodes arrive as key then value: the first is parked in Frame::key and the second
  // completes the entry, so "a: 1" yields one YamlEntry of a and 1.
  void Attach(YamlNode node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& top = stack_.back();
    if (top.node->kind == YamlNode::Kind::kSequence) {
      top.node->elements.push_back(std::move(node));
    } else if (!top.key) {
      top.key = std::move(node);
    } else {
      top.node->entries.push_back(YamlEntry{std::move(*top.key), std::move(node)});
      top.key.reset();
    }
  }

  base::Error ParserError() const {
    const char* problem = parser_.problem != nullptr ? parser_.problem : "unknown problem parsing YAML content";
    switch (parser_.error) {
      case YAML_MEMORY_ERROR:
        return base::Error("yaml: out of memory");
      case YAML_READER_ERROR: {
        // Reader errors carry a byte offset rather than a position.
        const std::size_t offset = std::min(parser_.problem_offset, text_.size());
        const auto newlines = std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
        return base::Error(base::Sprintf("yaml: line %d: %s", static_cast<int>(newlines) + 1, problem));
      }
      default:
        return base::Error(
            base::Sprintf("yaml: line %d: %s", static_cast<int>(parser_.problem_mark.line) + 1, problem));
    }
  }

  std::string_view text_;
  yaml_parser_t parser_{};
  std::vector<Frame> stack_;
  std::unordered_map<std::string, std::shared_ptr<const YamlNode::Data>> anchors_;
  std::optional<YamlNode> root_;
};

base::Result<std::vector<YamlNode>> ParseYaml(std::string_view text, std::size_t max_documents) {
  YamlTreeBuilder builder(text);
  return builder.Run(max_documents);
}

}  // namespace krv::config
