/*
 * Carries hint lines on errors as a payload, reads them back, and prints them redacted. It also
 * builds two kinds of hints: the tail of a child's standard error and a typo suggestion. WithHints
 * wraps the error with a payload holding every hint so far, so HintsOf only needs the first
 * payload it finds. ClosestWord ranks candidates with an edit distance that also counts a swap of
 * neighbours.
 */
#include "output/hint.h"

#include <algorithm>
#include <iterator>
#include <ostream>

#include "output/sanitize.h"

namespace krv::output {
namespace {

// The payload that carries hint lines on an error.
struct HintPayload {
  Hints lines;
};

// One row of the edit-distance table is kept. Before each outer step, row holds the previous row
// and diagonal holds its value one column back. Inserting, deleting or substituting one byte costs
// one edit.
std::size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap of two neighbours counts as one edit.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        // For "ab" against "ba", diagonal is 1 at the last cell, so the distance comes out as 1
        // rather than 2.
        row[j] = std::min(row[j], diagonal);
      }
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

base::Error WithHints(const base::Error& error, Hints hints) {
  // Empty hints return the error untouched, so no payload is added.
  if (hints.empty()) return error;
  // The new payload holds every earlier hint too, so the first one found is complete.
  Hints all = HintsOf(error);
  all.insert(all.end(), std::make_move_iterator(hints.begin()),
             std::make_move_iterator(hints.end()));
  // The original error is passed as the cause, which keeps its message and keeps Is(error) true.
  return base::Error::WithPayload(error.Message(), HintPayload{std::move(all)}, {error});
}

Hints HintsOf(const base::Error& error) {
  const HintPayload* payload = error.As<HintPayload>();
  // Returns a copy, so the caller may extend the list without touching the error.
  return payload != nullptr ? payload->lines : Hints{};
}

void PrintHints(std::ostream& err, bool terminal, const Hints& hints,
                const std::vector<std::string>& secrets) {
  // Hints are skipped before the sanitizer is built, so nothing is prepared when they would not be
  // shown.
  if (!terminal || hints.empty()) return;
  const Sanitizer sanitizer(secrets);
  for (const std::string& line : hints) err << "hint: " << sanitizer.SanitizeDetail(line) << "\n";
  err.flush();
}

Hints DockerSaid(std::string_view child_stderr) {
  std::vector<std::string_view> lines;
  while (!child_stderr.empty()) {
    const std::size_t end = child_stderr.find('\n');
    std::string_view line = child_stderr.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    child_stderr.remove_prefix(end + 1);
  }
  if (lines.empty()) return {};
  std::string said = "Docker said: ";
  const std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) said += " / ";
    said += lines[i];
  }
  return {said};
}

std::string ClosestWord(std::string_view word, const std::vector<std::string>& candidates) {
  std::string best;
  std::size_t best_distance = 0;
  for (const std::string& candidate : candidates) {
    const std::size_t d = Distance(word, candidate);
    // On a tie the earlier candidate stays, because only a strictly smaller distance replaces it.
    if (best.empty() || d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  // At most two edits, and fewer than half the word.
  if (best.empty() || best_distance > 2 || best_distance * 2 >= word.size()) return {};
  return best;
}

}  // namespace krv::output
