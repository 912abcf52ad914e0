/*
 * Builds YAML text by feeding libyaml emitter events into a string. The constructor opens the
 * stream and one document, the Begin/End calls and scalar methods emit events in between, and
 * Finish closes both and returns the text. The first failure is kept in problem_ and every later
 * call then does nothing, so callers can chain calls and check once at Finish. A string is written
 * plain only when PlainScalarKeepsString says a reader gets the same string back; otherwise the
 * emitter quotes it.
 */
#include "config/yaml_writer.h"

#include <charconv>
#include <cmath>

#include "config/yaml_strict.h"

namespace krv::config {
namespace {

// This is the libyaml write handler. It appends each chunk to the std::string passed as data, and
// returning 1 reports the write as successful.
int AppendOutput(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

const yaml_char_t* Chars(std::string_view text) { return reinterpret_cast<const yaml_char_t*>(text.data()); }

bool IsNumberLike(char c) {
  return (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
}

}  // namespace

// Decides whether text can stay unquoted and still read back as a string. yes fails the word list,
// 12 resolves to !!int, and 1_000 fails the number-like check. The empty string is in the list, so
// text.front() below never sees empty text.
bool PlainScalarKeepsString(std::string_view text) {
  static constexpr std::string_view kWords[] = {"",   "~",   "null", "Null", "NULL", "y",   "Y",   "yes",
                                                "Yes", "YES", "n",    "N",    "no",   "No",  "NO",  "on",
                                                "On",  "ON",  "off",  "Off",  "OFF"};
  for (std::string_view word : kWords) {
    if (text == word) return false;
  }
  if (ResolvePlainScalar(text) != "!!str") return false;
  // Forms that YAML 1.1 readers take for numbers (1_000, 1:30, 0.1.2 stays
  // harmless quoted): anything made of digits and number punctuation.
  const char first = text.front();
  // Only text that starts like a number is scanned. v1.2 stays plain, while 1:30 or 0.1.2 get
  // quoted.
  if ((first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.') {
    bool number_like = true;
    for (char c : text) number_like = number_like && IsNumberLike(c);
    if (number_like) return false;
  }
  return true;
}

YamlWriter::YamlWriter(int indent) {
  // When initialisation fails, problem_ is set and every later Emit returns false, so Finish
  // reports it.
  if (!yaml_emitter_initialize(&emitter_)) {
    problem_ = "out of memory";
    return;
  }
  yaml_emitter_set_output(&emitter_, AppendOutput, &output_);
  yaml_emitter_set_unicode(&emitter_, 1);
  yaml_emitter_set_width(&emitter_, -1);
  yaml_emitter_set_indent(&emitter_, indent);
  yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
  yaml_event_t event;
  if (!Emit(event, yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING))) return;
  Emit(event, yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1));
}

YamlWriter::~YamlWriter() { yaml_emitter_delete(&emitter_); }

// initialized is the initializer's result, zero on failure. After a problem or Finish, the built
// event is freed here because the emitter never receives it, and the first problem is kept.
bool YamlWriter::Emit(yaml_event_t& event, int initialized) {
  if (!problem_.empty() || finished_) {
    if (initialized) yaml_event_delete(&event);
    if (problem_.empty()) problem_ = "document already finished";
    return false;
  }
  if (!initialized) {
    problem_ = "invalid event";
    return false;
  }
  // The emitter takes ownership of the event, on failure too.
  if (!yaml_emitter_emit(&emitter_, &event)) {
    problem_ = emitter_.problem != nullptr ? emitter_.problem : "emitter failure";
    return false;
  }
  return true;
}

YamlWriter& YamlWriter::BeginMapping() {
  yaml_event_t event;
  Emit(event, yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE));
  return *this;
}

YamlWriter& YamlWriter::EndMapping() {
  yaml_event_t event;
  Emit(event, yaml_mapping_end_event_initialize(&event));
  return *this;
}

YamlWriter& YamlWriter::BeginSequence() {
  yaml_event_t event;
  Emit(event, yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE));
  return *this;
}

YamlWriter& YamlWriter::EndSequence() {
  yaml_event_t event;
  Emit(event, yaml_sequence_end_event_initialize(&event));
  return *this;
}

YamlWriter& YamlWriter::Plain(std::string_view text, bool plain_allowed) {
  // The bound keeps the int length passed to libyaml in range.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    if (problem_.empty()) problem_ = "scalar too long";
    return *this;
  }
  yaml_event_t event;
  // Without plain_implicit the emitter must quote the scalar to keep it untagged.
  Emit(event, yaml_scalar_event_initialize(&event, nullptr, nullptr, Chars(text), static_cast<int>(text.size()),
                                           plain_allowed ? 1 : 0, 1, YAML_ANY_SCALAR_STYLE));
  return *this;
}

YamlWriter& YamlWriter::String(std::string_view value) { return Plain(value, PlainScalarKeepsString(value)); }

YamlWriter& YamlWriter::Int(std::int64_t value) { return Plain(std::to_string(value), true); }

YamlWriter& YamlWriter::Uint(std::uint64_t value) { return Plain(std::to_string(value), true); }

YamlWriter& YamlWriter::Float(double value) {
  if (std::isnan(value)) return Plain(".nan", true);
  if (std::isinf(value)) return Plain(value < 0 ? "-.inf" : ".inf", true);
  char buffer[64];
  // Without a format argument, to_chars gives the shortest text that reads back to the same
  // double. On failure the text stays empty.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // Keep it a float when read back: 2 would read as an integer.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return Plain(text, true);
}

YamlWriter& YamlWriter::Bool(bool value) { return Plain(value ? "true" : "false", true); }

YamlWriter& YamlWriter::Null() { return Plain("null", true); }

base::Result<std::string> YamlWriter::Finish() {
  yaml_event_t event;
  // The stream end is emitted only after the document end succeeds. The flush then pushes any
  // buffered output into output_.
  if (Emit(event, yaml_document_end_event_initialize(&event, 1))) {
    Emit(event, yaml_stream_end_event_initialize(&event));
  }
  if (problem_.empty() && !yaml_emitter_flush(&emitter_)) problem_ = "emitter flush failed";
  // From here on every call fails with "document already finished", and output_ has been moved
  // out, so the text is returned only once.
  finished_ = true;
  if (!problem_.empty()) return base::Fail("yaml: " + problem_);
  return std::move(output_);
}

}  // namespace krv::config
