#include "output/sanitize.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <unordered_set>

#include "output/utf8.h"

namespace krv::output {
namespace detail {
namespace {

// Credential-looking assignments: a word containing password, token, key,
// secret or credential, optional quotes, ':' or '=', then the value.
//
// The expression runs over bytes (Latin-1 mode) so that a value holding bytes
// that are not valid UTF-8 is still consumed whole; the two non-ASCII
// characters that fold to ASCII letters under case-insensitive matching (the
// Kelvin sign for k, the long s for s) are spelled out in UTF-8.
constexpr char kAssignmentPattern[] =
    "(?im)("
    "(?:\"|')?"
    "(?:[\\w.-]|(?-i:\xE2\x84\xAA|\xC5\xBF))*"
    "(?:pa(?:s|(?-i:\xC5\xBF))(?:s|(?-i:\xC5\xBF))word"
    "|to(?:k|(?-i:\xE2\x84\xAA))en"
    "|(?:k|(?-i:\xE2\x84\xAA))ey"
    "|(?:s|(?-i:\xC5\xBF))ecret"
    "|credential)"
    "(?:[\\w.-]|(?-i:\xE2\x84\xAA|\xC5\xBF))*"
    "(?:\"|')?\\s*[:=]\\s*)"
    "(?:\"(?:\\\\.|[^\"\\\\\\r\\n])*\"|'[^'\\r\\n]*'|[^\\s,;}]+)";

const RE2& AssignmentRegex() {
  static const RE2 re(kAssignmentPattern, [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return options;
  }());
  return re;
}

// Patterns found by the scanner, ordered by priority (the order in which the
// sequential definition replaces them).
struct Pattern {
  std::string text;
};

// True when an occurrence of p could overlap a marker in the text: p lies
// inside the marker, contains it, ends with a start of it or begins with an
// end of it.
bool MayTouchMarker(std::string_view p) {
  const std::string_view m = kRedactionMarker;
  if (m.find(p) != std::string_view::npos) return true;
  if (p.find(m) != std::string_view::npos) return true;
  const std::size_t limit = std::min(p.size(), m.size());
  for (std::size_t k = 1; k <= limit; ++k) {
    if (p.substr(p.size() - k) == m.substr(0, k)) return true;
    if (p.substr(0, k) == m.substr(m.size() - k)) return true;
  }
  return false;
}

// The distinct non-empty secrets, longest first; equal lengths keep their order.
std::vector<std::string_view> OrderedSecrets(const std::vector<std::string>& secrets) {
  std::vector<std::string_view> ordered;
  ordered.reserve(secrets.size());
  for (const std::string& s : secrets) {
    if (!s.empty()) ordered.push_back(s);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  return ordered;
}

// Multi-pattern matcher (Aho-Corasick). Shallow states have full transition
// rows over byte classes; deeper states keep sibling lists and fall back along
// failure links. Node numbers follow breadth-first order, so the states with
// full rows are exactly those below dense_count_.
class Matcher {
 public:
  explicit Matcher(const std::vector<Pattern>& patterns) : patterns_(patterns) { Build(); }

  // Calls found(pattern index, end offset) for every occurrence; stops and
  // returns false when found returns false.
  template <class Found>
  bool Scan(std::string_view text, Found&& found) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const int32_t* dense = dense_.data();
    const int32_t c = num_classes_;
    const int32_t k = dense_count_;
    int32_t s = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const unsigned char b = bytes[i];
      if (s < k) {
        s = dense[static_cast<std::size_t>(s) * static_cast<std::size_t>(c) + class_of_[b]];
      } else {
        s = Step(s, b);
      }
      if (has_match_[static_cast<std::size_t>(s)]) {
        for (int32_t t = out_[static_cast<std::size_t>(s)] >= 0 ? s : dict_[static_cast<std::size_t>(s)];
             t >= 0; t = dict_[static_cast<std::size_t>(t)]) {
          if (!found(out_[static_cast<std::size_t>(t)], i + 1)) return false;
        }
      }
    }
    return true;
  }

 private:
  static constexpr std::size_t kDenseBudget = std::size_t{1} << 20;  // transition entries

  int32_t Child(int32_t s, unsigned char b) const {
    for (int32_t c = first_child_[static_cast<std::size_t>(s)]; c >= 0;
         c = next_sibling_[static_cast<std::size_t>(c)]) {
      if (label_[static_cast<std::size_t>(c)] == b) return c;
    }
    return -1;
  }

  int32_t Step(int32_t s, unsigned char b) const {
    while (true) {
      if (s < dense_count_) {
        return dense_[static_cast<std::size_t>(s) * static_cast<std::size_t>(num_classes_) +
                      class_of_[b]];
      }
      int32_t child = Child(s, b);
      if (child >= 0) return child;
      s = fail_[static_cast<std::size_t>(s)];
    }
  }

  void Build() {
    // Byte classes: every byte used by a pattern has its own class; all other
    // bytes share class 0, which always leads back to the root.
    std::fill(std::begin(class_of_), std::end(class_of_), 0);
    num_classes_ = 1;
    for (const Pattern& p : patterns_) {
      for (unsigned char b : p.text) {
        if (class_of_[b] == 0) class_of_[b] = num_classes_++;
      }
    }

    // Trie in insertion order.
    std::vector<int32_t> first{-1}, next{-1}, parent{-1}, out{-1};
    std::vector<unsigned char> label{0};
    int32_t root_child[256];
    std::fill(std::begin(root_child), std::end(root_child), -1);
    for (std::size_t pi = 0; pi < patterns_.size(); ++pi) {
      int32_t s = 0;
      for (unsigned char b : patterns_[pi].text) {
        int32_t child = -1;
        if (s == 0) {
          child = root_child[b];
        } else {
          for (int32_t c = first[static_cast<std::size_t>(s)]; c >= 0;
               c = next[static_cast<std::size_t>(c)]) {
            if (label[static_cast<std::size_t>(c)] == b) {
              child = c;
              break;
            }
          }
        }
        if (child < 0) {
          child = static_cast<int32_t>(first.size());
          first.push_back(-1);
          next.push_back(first[static_cast<std::size_t>(s)]);
          first[static_cast<std::size_t>(s)] = child;
          parent.push_back(s);
          out.push_back(-1);
          label.push_back(b);
          if (s == 0) root_child[b] = child;
        }
        s = child;
      }
      if (out[static_cast<std::size_t>(s)] < 0) out[static_cast<std::size_t>(s)] = static_cast<int32_t>(pi);
    }

    // Renumber breadth first.
    const std::size_t n = first.size();
    std::vector<int32_t> order;
    order.reserve(n);
    order.push_back(0);
    for (std::size_t i = 0; i < order.size(); ++i) {
      for (int32_t c = first[static_cast<std::size_t>(order[i])]; c >= 0;
           c = next[static_cast<std::size_t>(c)]) {
        order.push_back(c);
      }
    }
    std::vector<int32_t> renamed(n);
    for (std::size_t i = 0; i < n; ++i) renamed[static_cast<std::size_t>(order[i])] = static_cast<int32_t>(i);
    auto map_id = [&](int32_t id) { return id < 0 ? id : renamed[static_cast<std::size_t>(id)]; };
    first_child_.resize(n);
    next_sibling_.resize(n);
    label_.resize(n);
    out_.resize(n);
    std::vector<int32_t> parent_of(n);
    for (std::size_t old = 0; old < n; ++old) {
      const auto id = static_cast<std::size_t>(renamed[old]);
      first_child_[id] = map_id(first[old]);
      next_sibling_[id] = map_id(next[old]);
      label_[id] = label[old];
      out_[id] = out[old];
      parent_of[id] = map_id(parent[old]);
    }

    // Failure links, dictionary links and the dense rows, breadth first.
    const auto classes = static_cast<std::size_t>(num_classes_);
    dense_count_ = static_cast<int32_t>(std::min<std::size_t>(n, std::max<std::size_t>(1, kDenseBudget / classes)));
    dense_.assign(static_cast<std::size_t>(dense_count_) * classes, 0);
    fail_.assign(n, 0);
    dict_.assign(n, -1);
    has_match_.assign(n, 0);
    for (std::size_t v = 0; v < n; ++v) {
      if (v > 0) {
        const int32_t p = parent_of[v];
        fail_[v] = p == 0 ? 0 : Step(fail_[static_cast<std::size_t>(p)], label_[v]);
        const auto f = static_cast<std::size_t>(fail_[v]);
        dict_[v] = out_[f] >= 0 ? fail_[v] : dict_[f];
      }
      has_match_[v] = (out_[v] >= 0 || dict_[v] >= 0) ? 1 : 0;
      if (v < static_cast<std::size_t>(dense_count_)) {
        int32_t* row = &dense_[v * classes];
        if (v > 0) {
          const int32_t* inherited = &dense_[static_cast<std::size_t>(fail_[v]) * classes];
          std::copy(inherited, inherited + classes, row);
        }
        for (int32_t c = first_child_[v]; c >= 0; c = next_sibling_[static_cast<std::size_t>(c)]) {
          row[class_of_[label_[static_cast<std::size_t>(c)]]] = c;
        }
      }
    }
  }

  const std::vector<Pattern>& patterns_;
  int32_t class_of_[256];
  int32_t num_classes_ = 1;
  std::vector<int32_t> first_child_, next_sibling_, out_, fail_, dict_;
  std::vector<unsigned char> label_;
  std::vector<unsigned char> has_match_;
  std::vector<int32_t> dense_;
  int32_t dense_count_ = 1;
};

std::string ReplaceAll(const std::string& text, std::string_view old) {
  std::string out;
  std::size_t pos = 0;
  bool any = false;
  while (pos <= text.size()) {
    const void* hit = memmem(text.data() + pos, text.size() - pos, old.data(), old.size());
    if (hit == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (!any) {
      out.reserve(text.size());
      any = true;
    }
    out.append(text, pos, at - pos);
    out += kRedactionMarker;
    pos = at + old.size();
  }
  if (!any) return text;
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

std::string RedactAssignments(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, AssignmentRegex(), "\\1[REDACTED]");
  return out;
}

std::string EncodeJSONString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(text.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    if (r.code == 0x2028) {
      out += "\\u2028";
    } else if (r.code == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

std::string ReplaceSecretsSequential(std::string text, const std::vector<std::string>& secrets) {
  for (std::string_view secret : OrderedSecrets(secrets)) {
    text = ReplaceAll(text, secret);
    text = ReplaceAll(text, EncodeJSONString(secret));
  }
  return text;
}

bool ReplaceSecretsFast(std::string_view text, const std::vector<std::string>& secrets,
                        std::string& out) {
  // Patterns in replacement order, each string once (a later duplicate of a
  // pattern finds nothing left to replace).
  std::vector<Pattern> patterns;
  std::unordered_set<std::string> seen;
  std::vector<std::string_view> ordered = OrderedSecrets(secrets);
  patterns.reserve(ordered.size() * 2);
  seen.reserve(ordered.size() * 2);
  for (std::string_view secret : ordered) {
    patterns.push_back(Pattern{std::string(secret)});
    patterns.push_back(Pattern{EncodeJSONString(secret)});
  }
  std::vector<Pattern> unique;
  unique.reserve(patterns.size());
  for (Pattern& p : patterns) {
    if (MayTouchMarker(p.text)) return false;
    if (!seen.insert(p.text).second) continue;
    unique.push_back(std::move(p));
  }
  if (unique.empty()) {
    out.assign(text);
    return true;
  }

  // Every occurrence of every pattern in the text. Pathological inputs (many
  // patterns nested as suffixes of each other over repetitive text) can make
  // this list huge; past the cap the caller falls back to the sequential form.
  struct Occurrence {
    uint32_t pattern;
    std::size_t start;
  };
  std::vector<Occurrence> occurrences;
  const std::size_t cap = std::max<std::size_t>(text.size() * 2, std::size_t{1} << 16);
  Matcher matcher(unique);
  const bool complete = matcher.Scan(text, [&](int32_t pattern, std::size_t end) {
    if (occurrences.size() >= cap) return false;
    occurrences.push_back(
        Occurrence{static_cast<uint32_t>(pattern), end - unique[static_cast<std::size_t>(pattern)].text.size()});
    return true;
  });
  if (!complete) return false;

  // Replay the sequential replacement: pattern by pattern in priority order,
  // each one left to right, an occurrence is replaced when it overlaps neither
  // a region already replaced nor the previous replaced occurrence of the same
  // pattern. No pattern can match across a marker (checked above), so this is
  // exactly what the successive replace-all passes do.
  std::sort(occurrences.begin(), occurrences.end(), [](const Occurrence& a, const Occurrence& b) {
    return a.pattern != b.pattern ? a.pattern < b.pattern : a.start < b.start;
  });
  std::map<std::size_t, std::size_t> replaced;  // start -> end, disjoint
  std::size_t i = 0;
  while (i < occurrences.size()) {
    const uint32_t pattern = occurrences[i].pattern;
    const std::size_t length = unique[pattern].text.size();
    std::size_t last_end = 0;
    for (; i < occurrences.size() && occurrences[i].pattern == pattern; ++i) {
      const std::size_t start = occurrences[i].start;
      const std::size_t end = start + length;
      if (start < last_end) continue;
      auto it = replaced.lower_bound(end);
      if (it != replaced.begin() && std::prev(it)->second > start) continue;
      replaced.emplace_hint(it, start, end);
      last_end = end;
    }
  }

  out.clear();
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const auto& [start, end] : replaced) {
    out.append(text.substr(pos, start - pos));
    out += kRedactionMarker;
    pos = end;
  }
  out.append(text.substr(pos));
  return true;
}

}  // namespace detail

std::string Sanitize(std::string_view text, const std::vector<std::string>& secrets) {
  std::string redacted = detail::RedactAssignments(text);
  if (secrets.empty()) return redacted;
  std::string out;
  if (detail::ReplaceSecretsFast(redacted, secrets, out)) return out;
  return detail::ReplaceSecretsSequential(std::move(redacted), secrets);
}

std::string SanitizeDetail(std::string_view text, const std::vector<std::string>& secrets) {
  const std::string sanitized = Sanitize(text, secrets);

  // Collapse white space runs into single spaces, trimming both ends.
  std::string collapsed;
  collapsed.reserve(sanitized.size());
  bool pending_space = false;
  std::size_t i = 0;
  const std::string_view view = sanitized;
  while (i < view.size()) {
    const utf8::Rune r = utf8::Decode(view.substr(i));
    const std::size_t size = r.valid ? r.size : 1;
    if (r.valid && utf8::IsSpace(r.code)) {
      pending_space = !collapsed.empty();
    } else {
      if (pending_space) collapsed.push_back(' ');
      pending_space = false;
      collapsed.append(view.substr(i, size));
    }
    i += size;
  }
  if (collapsed.size() <= kMaxDetailBytes) return collapsed;

  // Cut at a character boundary; invalid bytes count as the three-byte
  // replacement character they are written as.
  std::string cut;
  cut.reserve(kMaxDetailBytes);
  const std::string_view all = collapsed;
  i = 0;
  while (i < all.size()) {
    const utf8::Rune r = utf8::Decode(all.substr(i));
    const std::string_view bytes = r.valid ? all.substr(i, r.size) : std::string_view("\xEF\xBF\xBD");
    if (cut.size() + bytes.size() > kMaxDetailBytes) break;
    cut.append(bytes);
    i += r.valid ? r.size : 1;
  }
  return cut;
}

}  // namespace krv::output
