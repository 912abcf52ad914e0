#pragma once

// Writes one YAML document with libyaml's emitter, in block style.
//
//   YamlWriter writer(4);
//   writer.BeginMapping().Key("mode").String("local").Key("users").BeginSequence();
//   ...
//   writer.EndSequence().EndMapping();
//   base::Result<std::string> text = writer.Finish();
//
// A string is written plain when it reads back as the same string, and quoted
// when a plain scalar would read as something else: a number, a boolean
// (including the YAML 1.1 words such as yes and off), null, or an empty text.
// Mapping keys are written in the order given; callers sort them where their
// format asks for it. An empty mapping or sequence is written "{}" or "[]".
// The first failure is kept and reported by Finish.

#include <cstdint>
#include <string>
#include <string_view>

#include <yaml.h>

#include "base/error.h"

namespace krv::config {

class YamlWriter {
 public:
  // indent: spaces per nesting level of a mapping (2 to 9).
  explicit YamlWriter(int indent = 2);
  ~YamlWriter();
  YamlWriter(const YamlWriter&) = delete;
  YamlWriter& operator=(const YamlWriter&) = delete;

  YamlWriter& BeginMapping();
  YamlWriter& EndMapping();
  YamlWriter& BeginSequence();
  YamlWriter& EndSequence();
  // A mapping key: the same as String.
  YamlWriter& Key(std::string_view key) { return String(key); }
  YamlWriter& String(std::string_view value);
  YamlWriter& Int(std::int64_t value);
  YamlWriter& Uint(std::uint64_t value);
  YamlWriter& Float(double value);
  YamlWriter& Bool(bool value);
  YamlWriter& Null();

  // Ends the document and returns its text; "yaml: <problem>" after any failure.
  base::Result<std::string> Finish();

 private:
  YamlWriter& Plain(std::string_view text, bool plain_allowed);
  bool Emit(yaml_event_t& event, int initialized);

  yaml_emitter_t emitter_{};
  std::string output_;
  std::string problem_;
  bool finished_ = false;
};

// True when a plain scalar with this text reads back as the string itself.
bool PlainScalarKeepsString(std::string_view text);

}  // namespace krv::config
