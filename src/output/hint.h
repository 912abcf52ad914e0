#pragma once

// Hints: lines for a person at a terminal that follow a failure with its cause
// and the next step. Scripts never see them: they are printed only when
// standard error is a terminal, each as "hint: <line>", after the diagnostic.
//
// A hint line is a fixed text, or a fixed text around text from outside (a
// child's output, a file name); every line is redacted when printed.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace krv::output {

using Hints = std::vector<std::string>;

// The error itself (same message, same identity through Is) carrying hints.
// Hints already on the error come first.
base::Error WithHints(const base::Error& error, Hints hints);

// Every hint attached to the error or, through wrapping, to its causes.
Hints HintsOf(const base::Error& error);

// Prints each line, redacted with the secret values, as "hint: <line>".
// Nothing when terminal is false.
void PrintHints(std::ostream& err, bool terminal, const Hints& hints,
                const std::vector<std::string>& secrets);

// "Docker said: <last lines>": at most the last three non-empty lines of a
// child's standard error, joined by " / "; empty when it printed nothing.
Hints DockerSaid(std::string_view child_stderr);

// The closest of candidates to word, when close enough to be a likely typo.
std::string ClosestWord(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace krv::output
