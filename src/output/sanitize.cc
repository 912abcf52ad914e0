#include "output/sanitize.h"

#include <re2/re2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <span>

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

bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

bool IsRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The length of group 1 (key, quotes, separator and blanks) of one match.
std::size_t AssignmentKeyLength(std::string_view m) {
  std::size_t i = 0;
  auto quote = [&] {
    if (i < m.size() && (m[i] == '"' || m[i] == '\'')) ++i;
  };
  quote();
  while (i < m.size()) {
    if (IsWordByte(static_cast<unsigned char>(m[i]))) {
      ++i;
    } else if (m.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (m.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      break;
    }
  }
  quote();
  while (i < m.size() && IsRegexSpace(m[i])) ++i;
  if (i < m.size()) ++i;  // ':' or '='
  while (i < m.size() && IsRegexSpace(m[i])) ++i;
  return i;
}

}  // namespace

// Patterns found by the scanner, ordered by priority (the order in which the
// sequential definition replaces them).
struct Pattern {
  std::string_view text;
};

// The non-empty secrets, longest first; equal lengths keep their order.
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

// Multi-pattern matcher (Aho-Corasick) over pattern prefixes. Nodes are
// numbered breadth first and the children of a node are consecutive, in byte
// order. Where at most kGroupSize patterns share a prefix of at least
// kGroupDepth bytes the trie stops, and those patterns are compared in full
// when the scanner reaches the prefix: this keeps the automaton small for long
// secrets. Shallow states (those below dense_count_) have full transition rows
// over byte classes; deeper states look their children up and fall back along
// failure links.
class Matcher {
 public:
  explicit Matcher(const std::vector<Pattern>& patterns) : patterns_(patterns) { Build(); }

  // Scans text[begin, end) from the initial state and calls found(pattern
  // index, end offset in text) for every occurrence inside that range, in no
  // particular order; stops and returns false when found returns false.
  //
  // Long ranges are scanned as two halves in one loop, so that the two
  // chains of dependent table lookups overlap. The first half then goes on
  // past the middle until its state no longer reaches back before the middle
  // (from there on it would repeat the second half), reporting only what
  // starts before the middle.
  template <class Found>
  bool Scan(std::string_view text, std::size_t begin, std::size_t end, Found&& found) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    Lane a;
    if (end - begin < kTwoLaneMinimum) {
      for (std::size_t i = begin; i < end; ++i) {
        if (!Advance(a, bytes, i, end, found)) return false;
      }
      return true;
    }
    const std::size_t mid = begin + (end - begin) / 2;
    const std::size_t half = mid - begin;
    Lane b;
    for (std::size_t k = 0; k < half; ++k) {
      if (!Advance(a, bytes, begin + k, end, found)) return false;
      if (!Advance(b, bytes, mid + k, end, found)) return false;
    }
    for (std::size_t i = mid + half; i < end; ++i) {
      if (!Advance(b, bytes, i, end, found)) return false;
    }
    auto before_mid = [&](int32_t pattern, std::size_t occurrence_end) {
      if (occurrence_end - patterns_[static_cast<std::size_t>(pattern)].text.size() >= mid) return true;
      return found(pattern, occurrence_end);
    };
    for (std::size_t i = mid; i < end; ++i) {
      if (depth_[static_cast<std::size_t>(State(a))] <= i - mid) break;
      if (!Advance(a, bytes, i, end, before_mid)) return false;
    }
    return true;
  }

 private:
  // Transition entries of the dense rows (1 MiB of table).
  static constexpr std::size_t kDenseBudget = std::size_t{1} << 18;
  static constexpr uint32_t kGroupDepth = 6;
  static constexpr std::size_t kGroupSize = 4;

  static constexpr std::size_t kTwoLaneMinimum = 4096;

  // Scanner position. While in a dense state only its row offset is tracked.
  struct Lane {
    std::size_t row = 0;
    bool in_dense = true;
    int32_t s = 0;
  };

  int32_t State(const Lane& lane) const {
    return lane.in_dense ? static_cast<int32_t>(lane.row / static_cast<std::size_t>(num_classes_))
                         : lane.s;
  }

  // Consumes byte i and reports the occurrences ending after it; limit
  // bounds the occurrences that are compared in full.
  template <class Found>
  [[gnu::always_inline]] bool Advance(Lane& lane, const unsigned char* bytes, std::size_t i, std::size_t limit,
               Found& found) const {
    const unsigned char b = bytes[i];
    int32_t s = 0;
    if (lane.in_dense) {
      // A dense entry is the row offset of its target when that target is
      // dense and reports nothing, else the target's number t as -(t + 1).
      const int32_t e = dense_[lane.row + class_of_[b]];
      if (e >= 0) {
        lane.row = static_cast<std::size_t>(e);
        return true;
      }
      s = -(e + 1);
    } else {
      s = Step(lane.s, b);
    }
    lane.s = s;
    lane.in_dense = s < dense_count_;
    if (lane.in_dense) lane.row = static_cast<std::size_t>(s) * static_cast<std::size_t>(num_classes_);
    if (!has_match_[static_cast<std::size_t>(s)]) return true;
    for (int32_t t = Reports(s) ? s : dict_[static_cast<std::size_t>(s)]; t >= 0;
         t = dict_[static_cast<std::size_t>(t)]) {
      const auto node = static_cast<std::size_t>(t);
      if (out_[node] >= 0 && !found(out_[node], i + 1)) return false;
      const std::size_t start = i + 1 - depth_[node];
      for (uint32_t g = group_lo_[node]; g < group_hi_[node]; ++g) {
        const std::string_view p = patterns_[sorted_[g]].text;
        if (p.size() <= limit - start &&
            std::memcmp(bytes + start + depth_[node], p.data() + depth_[node], p.size() - depth_[node]) == 0 &&
            !found(static_cast<int32_t>(sorted_[g]), start + p.size())) {
          return false;
        }
      }
    }
    return true;
  }

  bool Reports(int32_t s) const {
    const auto node = static_cast<std::size_t>(s);
    return out_[node] >= 0 || group_hi_[node] > group_lo_[node];
  }

  int32_t Child(int32_t s, unsigned char b) const {
    const auto first = static_cast<std::size_t>(first_child_[static_cast<std::size_t>(s)]);
    const std::size_t end = first + child_count_[static_cast<std::size_t>(s)];
    for (std::size_t c = first; c < end; ++c) {
      if (label_[c] == b) return static_cast<int32_t>(c);
      if (label_[c] > b) break;
    }
    return -1;
  }

  int32_t Step(int32_t s, unsigned char b) const {
    while (true) {
      if (s < dense_count_) {
        const int32_t e = dense_[static_cast<std::size_t>(s) * static_cast<std::size_t>(num_classes_) +
                                 class_of_[b]];
        if (!encoded_) return e;
        return e >= 0 ? e / num_classes_ : -(e + 1);
      }
      const int32_t child = Child(s, b);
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
        if (class_of_[b] == 0) class_of_[b] = static_cast<uint16_t>(num_classes_++);
      }
    }
    const auto classes = static_cast<std::size_t>(num_classes_);
    const std::size_t max_dense = std::max<std::size_t>(1, kDenseBudget / classes);

    // Patterns in byte order: every node stands for the contiguous range of
    // patterns that share its prefix.
    sorted_.resize(patterns_.size());
    for (std::size_t i = 0; i < sorted_.size(); ++i) sorted_[i] = static_cast<uint32_t>(i);
    // Equal patterns sort by priority; only the first of them can replace
    // anything, the others find every occurrence overlapped already.
    std::sort(sorted_.begin(), sorted_.end(), [&](uint32_t a, uint32_t b) {
      const int order = patterns_[a].text.compare(patterns_[b].text);
      return order != 0 ? order < 0 : a < b;
    });
    auto text_of = [&](std::size_t i) { return patterns_[sorted_[i]].text; };

    // Reserving address space for the worst case costs nothing until used
    // and spares the copies of growing.
    std::size_t total = 1;
    for (const Pattern& p : patterns_) total += p.text.size();
    std::vector<uint32_t> range_lo, range_hi;
    for (auto* v : {&range_lo, &range_hi, &depth_, &group_lo_, &group_hi_}) v->reserve(total);
    for (auto* v : {&fail_, &first_child_, &out_, &dict_}) v->reserve(total);
    child_count_.reserve(total);
    label_.reserve(total);
    has_match_.reserve(total);
    dense_.reserve(std::min(total, max_dense) * classes);
    auto add_node = [&](unsigned char label, uint32_t lo, uint32_t hi, uint32_t d, int32_t fail) {
      label_.push_back(label);
      range_lo.push_back(lo);
      range_hi.push_back(hi);
      depth_.push_back(d);
      fail_.push_back(fail);
      first_child_.push_back(0);
      child_count_.push_back(0);
      out_.push_back(-1);
      dict_.push_back(-1);
      group_lo_.push_back(0);
      group_hi_.push_back(0);
      has_match_.push_back(0);
    };
    add_node(0, 0, static_cast<uint32_t>(sorted_.size()), 0, 0);

    for (std::size_t v = 0; v < label_.size(); ++v) {
      const uint32_t d = depth_[v];
      std::size_t i = range_lo[v];
      const std::size_t hi = range_hi[v];
      // A pattern equal to the prefix sorts first in the range.
      if (i < hi && text_of(i).size() == d) out_[v] = static_cast<int32_t>(sorted_[i]);
      while (i < hi && text_of(i).size() == d) ++i;

      first_child_[v] = static_cast<int32_t>(label_.size());
      uint32_t children = 0;
      if (d >= kGroupDepth && hi - i <= kGroupSize) {
        group_lo_[v] = static_cast<uint32_t>(i);
        group_hi_[v] = static_cast<uint32_t>(hi);
      } else {
        while (i < hi) {
          const auto c = static_cast<unsigned char>(text_of(i)[d]);
          std::size_t j = i + 1;
          while (j < hi && static_cast<unsigned char>(text_of(j)[d]) == c) ++j;
          const int32_t fail = v == 0 ? 0 : Step(fail_[v], c);
          add_node(c, static_cast<uint32_t>(i), static_cast<uint32_t>(j), d + 1, fail);
          ++children;
          i = j;
        }
      }
      child_count_[v] = static_cast<uint16_t>(children);

      if (v > 0) {
        const auto f = fail_[v];
        dict_[v] = Reports(f) ? f : dict_[static_cast<std::size_t>(f)];
      }
      has_match_[v] = (Reports(static_cast<int32_t>(v)) || dict_[v] >= 0) ? 1 : 0;

      if (v < max_dense) {
        dense_.resize((v + 1) * classes);
        int32_t* row = &dense_[v * classes];
        if (v > 0) {
          const int32_t* inherited = &dense_[static_cast<std::size_t>(fail_[v]) * classes];
          std::copy(inherited, inherited + classes, row);
        }
        for (uint32_t c = 0; c < children; ++c) {
          const auto child = static_cast<std::size_t>(first_child_[v]) + c;
          row[class_of_[label_[child]]] = static_cast<int32_t>(child);
        }
        dense_count_ = static_cast<int32_t>(v + 1);
      }
    }
    // Encode the rows for Scan once has_match_ is complete.
    for (int32_t& e : dense_) {
      const int32_t t = e;
      e = t < dense_count_ && !has_match_[static_cast<std::size_t>(t)] ? t * num_classes_ : -(t + 1);
    }
    encoded_ = true;
  }

  const std::vector<Pattern>& patterns_;
  std::vector<uint32_t> sorted_;
  uint16_t class_of_[256];
  int32_t num_classes_ = 1;
  std::vector<int32_t> first_child_, fail_, out_, dict_;
  std::vector<uint32_t> depth_, group_lo_, group_hi_;
  std::vector<uint16_t> child_count_;
  std::vector<unsigned char> label_;
  std::vector<unsigned char> has_match_;
  // Rows of the dense states. While building, entries are target numbers;
  // afterwards they are encoded as Scan reads them.
  std::vector<int32_t> dense_;
  bool encoded_ = false;
  int32_t dense_count_ = 0;
};

namespace {

// Adds to regions (sorted, disjoint) every occurrence of p (non-empty) that
// lies wholly in a gap between them, left to right and without overlaps
// within each gap: one replace-all pass over a text in which every region
// already stands for an inserted marker that no pattern may match into.
void AddOccurrencesInGaps(std::string_view text, std::string_view p, std::vector<Region>& regions) {
  // Most patterns occur nowhere; they cost one search.
  if (memmem(text.data(), text.size(), p.data(), p.size()) == nullptr) return;
  std::vector<Region> found;
  std::size_t gap_begin = 0;
  auto scan_gap = [&](std::size_t gap_end) {
    std::size_t pos = gap_begin;
    while (gap_end - pos >= p.size()) {
      const void* hit = memmem(text.data() + pos, gap_end - pos, p.data(), p.size());
      if (hit == nullptr) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      found.push_back(Region{at, at + p.size()});
      pos = at + p.size();
    }
  };
  for (const Region& r : regions) {
    if (r.start - gap_begin >= p.size()) scan_gap(r.start);
    gap_begin = r.end;
  }
  scan_gap(text.size());
  if (found.empty()) return;
  std::vector<Region> merged;
  merged.reserve(regions.size() + found.size());
  std::merge(regions.begin(), regions.end(), found.begin(), found.end(), std::back_inserter(merged),
             [](const Region& a, const Region& b) { return a.start < b.start; });
  regions = std::move(merged);
}

}  // namespace

std::vector<Region> SequentialRegions(std::string_view text, const std::vector<Region>& removed,
                                      std::span<const std::string_view> ordered) {
  std::vector<Region> regions = removed;
  for (std::string_view secret : ordered) {
    AddOccurrencesInGaps(text, secret, regions);
    AddOccurrencesInGaps(text, EncodeJSONString(secret), regions);
  }
  return regions;
}

const RE2& AssignmentRegex() {
  static const RE2 re(kAssignmentPattern, [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return options;
  }());
  return re;
}

std::vector<Region> FindAssignments(std::string_view text) {
  // Only the whole match is asked of the expression, which is much cheaper
  // than capturing group 1. Where group 1 ends follows from where the match
  // starts: optional quote, the maximal run of word characters, optional
  // quote, blanks, the separator, blanks. No other split of a match exists,
  // because a value never starts with white space and word characters are
  // neither quotes, white space nor separators.
  std::vector<Region> values;
  const RE2& re = AssignmentRegex();
  const re2::StringPiece whole(text.data(), text.size());
  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const auto start = static_cast<std::size_t>(match.data() - text.data());
    const std::size_t end = start + match.size();
    values.push_back(Region{start + AssignmentKeyLength(text.substr(start, end - start)), end});
    pos = end;
  }
  return values;
}

// Faults in a large new buffer with one call instead of one page fault per
// page, which is markedly cheaper where page faults are slow (virtual
// machines). Purely an optimisation: failure is ignored.
void Prefault(char* data, std::size_t size) {
  if (size < (std::size_t{1} << 20)) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (last > first) {
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  }
}

std::string ReplaceRegions(std::string_view text, const std::vector<Region>& regions) {
  std::string out;
  out.reserve(text.size() + regions.size() * kRedactionMarker.size());
  Prefault(out.data(), out.capacity());
  std::size_t pos = 0;
  for (const Region& r : regions) {
    out.append(text.substr(pos, r.start - pos));
    out += kRedactionMarker;
    pos = r.end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string RedactAssignments(std::string_view text) {
  return ReplaceRegions(text, FindAssignments(text));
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
  const std::vector<std::string_view> ordered = OrderedSecrets(secrets);
  return ReplaceRegions(text, SequentialRegions(text, {}, ordered));
}

// The secrets of one redaction list, prepared for the multi-pattern scan.
struct CompiledSecrets {
  explicit CompiledSecrets(std::vector<std::string> list) : secrets(std::move(list)) {
    ordered = OrderedSecrets(secrets);
    encoded.reserve(ordered.size());
    patterns.reserve(ordered.size() * 2);
    for (std::string_view secret : ordered) encoded.push_back(EncodeJSONString(secret));
    // Node numbers of the scanner are 32-bit; absurdly large lists take the
    // sequential form.
    std::size_t total = 0;
    for (std::string_view secret : ordered) total += secret.size() * 7 + 2;
    if (total >= (std::size_t{1} << 30)) fast = false;
    if (!fast || ordered.empty()) return;
    // Patterns in replacement order: each secret, then its JSON form.
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      patterns.push_back(Pattern{ordered[i]});
      patterns.push_back(Pattern{encoded[i]});
    }
    matcher = std::make_unique<Matcher>(patterns);
  }
  CompiledSecrets(const CompiledSecrets&) = delete;
  CompiledSecrets& operator=(const CompiledSecrets&) = delete;

  std::vector<std::string> secrets;
  std::vector<std::string_view> ordered;  // views of secrets, longest first
  std::vector<std::string> encoded;       // JSON form of each ordered secret
  std::vector<Pattern> patterns;
  bool fast = true;  // false when the list is too large for the scanner
  std::unique_ptr<Matcher> matcher;
};

namespace {

// The regions the sequential replacement replaces (see FindSecretRegions).
bool FindCompiledRegions(std::string_view text, const std::vector<Region>& removed,
                         const CompiledSecrets& compiled, std::vector<Region>& regions) {
  regions.clear();
  if (!compiled.fast) return false;
  if (!compiled.matcher) return true;  // no non-empty secret
  const std::vector<Pattern>& patterns = compiled.patterns;

  // Every occurrence of every pattern inside the parts of the text that stay.
  // The removed regions stand for markers, which no pattern ever matches
  // into, so each part is scanned on its own. Pathological
  // inputs (many patterns nested as suffixes of each other over repetitive
  // text) can make this list huge; past the cap the caller falls back to the
  // sequential form.
  struct Occurrence {
    uint32_t pattern;
    std::size_t start;
  };
  std::vector<Occurrence> occurrences;
  const std::size_t cap = std::max<std::size_t>(text.size() * 2, std::size_t{1} << 16);
  auto record = [&](int32_t pattern, std::size_t end) {
    if (occurrences.size() >= cap) return false;
    occurrences.push_back(Occurrence{static_cast<uint32_t>(pattern),
                                     end - patterns[static_cast<std::size_t>(pattern)].text.size()});
    return true;
  };
  std::size_t part_begin = 0;
  for (const Region& r : removed) {
    if (!compiled.matcher->Scan(text, part_begin, r.start, record)) return false;
    part_begin = r.end;
  }
  if (!compiled.matcher->Scan(text, part_begin, text.size(), record)) return false;

  // Replay the sequential replacement: pattern by pattern in priority order,
  // each one left to right, an occurrence is replaced when it overlaps neither
  // a region already replaced nor the previous replaced occurrence of the same
  // pattern. Inserted markers never take part in a match, so this is exactly
  // what the successive replace-all passes do.
  std::sort(occurrences.begin(), occurrences.end(), [](const Occurrence& a, const Occurrence& b) {
    return a.pattern != b.pattern ? a.pattern < b.pattern : a.start < b.start;
  });
  std::map<std::size_t, std::size_t> replaced;  // start -> end, disjoint
  std::size_t i = 0;
  while (i < occurrences.size()) {
    const uint32_t pattern = occurrences[i].pattern;
    const std::size_t length = patterns[pattern].text.size();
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
  regions.reserve(replaced.size());
  for (const auto& [start, end] : replaced) regions.push_back(Region{start, end});
  return true;
}

// Sequential replacement over the text with the value regions replaced.
std::string SequentialSanitize(std::string_view text, const std::vector<Region>& values,
                               std::span<const std::string_view> ordered) {
  return ReplaceRegions(text, SequentialRegions(text, values, ordered));
}

std::string CompiledSanitize(std::string_view text, const CompiledSecrets& compiled) {
  const std::vector<Region> values = FindAssignments(text);
  if (compiled.ordered.empty()) return ReplaceRegions(text, values);
  std::vector<Region> found;
  if (!FindCompiledRegions(text, values, compiled, found)) {
    return SequentialSanitize(text, values, compiled.ordered);
  }
  // Both lists are sorted and the secret regions lie between the values.
  std::vector<Region> all;
  all.reserve(values.size() + found.size());
  std::merge(values.begin(), values.end(), found.begin(), found.end(), std::back_inserter(all),
             [](const Region& a, const Region& b) { return a.start < b.start; });
  return ReplaceRegions(text, all);
}

}  // namespace

bool ReplaceSecretsFast(std::string_view text, const std::vector<std::string>& secrets,
                        std::string& out) {
  std::vector<Region> regions;
  if (!FindSecretRegions(text, {}, secrets, regions)) return false;
  out = ReplaceRegions(text, regions);
  return true;
}

bool FindSecretRegions(std::string_view text, const std::vector<Region>& removed,
                       const std::vector<std::string>& secrets, std::vector<Region>& regions) {
  const CompiledSecrets compiled(secrets);
  return FindCompiledRegions(text, removed, compiled, regions);
}

bool PreferSequential(std::size_t text_size, std::span<const std::string_view> ordered) {
  // Preparing the scanner costs some tens of nanoseconds per pattern byte; one
  // search per pattern costs a fraction of a nanosecond per text byte. The
  // factor below puts the switch where both measured about the same.
  std::size_t pattern_bytes = 0;
  for (std::string_view secret : ordered) pattern_bytes += secret.size();
  return text_size * ordered.size() <= pattern_bytes * kSequentialFactor;
}

}  // namespace detail

Sanitizer::Sanitizer(std::vector<std::string> secrets)
    : compiled_(std::make_shared<const detail::CompiledSecrets>(std::move(secrets))) {}

const std::vector<std::string>& Sanitizer::Secrets() const { return compiled_->secrets; }

std::string Sanitizer::Sanitize(std::string_view text) const {
  return detail::CompiledSanitize(text, *compiled_);
}

std::string Sanitizer::SanitizeDetail(std::string_view text) const {
  return detail::DetailOf(Sanitize(text));
}

std::string_view WithoutPartialSecret(std::string_view text, const std::vector<std::string>& secrets) {
  std::size_t cut = text.size();
  const auto hold_back = [&](std::string_view secret) {
    // Only tails that begin before the current cut can move it.
    const std::size_t longest = std::min(secret.size() - 1, text.size());
    for (std::size_t length = longest; length > text.size() - cut; --length) {
      if (text.substr(text.size() - length) == secret.substr(0, length)) {
        cut = text.size() - length;
        break;
      }
    }
  };
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    hold_back(secret);
    hold_back(detail::EncodeJSONString(secret));
  }
  return text.substr(0, cut);
}

std::string Sanitize(std::string_view text, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return detail::RedactAssignments(text);
  const std::vector<std::string_view> ordered = detail::OrderedSecrets(secrets);
  if (detail::PreferSequential(text.size(), ordered)) {
    return detail::SequentialSanitize(text, detail::FindAssignments(text), ordered);
  }
  return Sanitizer(secrets).Sanitize(text);
}

std::string SanitizeDetail(std::string_view text, const std::vector<std::string>& secrets) {
  return detail::DetailOf(Sanitize(text, secrets));
}

namespace detail {

std::string DetailOf(std::string_view sanitized) {
  // Collapse white space runs into single spaces, trimming both ends.
  std::string collapsed;
  collapsed.reserve(sanitized.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < sanitized.size()) {
    const utf8::Rune r = utf8::Decode(sanitized.substr(i));
    const std::size_t size = r.valid ? r.size : 1;
    if (r.valid && utf8::IsSpace(r.code)) {
      pending_space = !collapsed.empty();
    } else {
      if (pending_space) collapsed.push_back(' ');
      pending_space = false;
      collapsed.append(sanitized.substr(i, size));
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

}  // namespace detail
}  // namespace krv::output
