#pragma once

// Env-file contents shared by the tests of the modules that read env files.

#include <string>

namespace krv::dotenv::testing {

// keys lines, each value twice the one before: "A0=0123456789abcdef",
// "A1=${A0}${A0}", ... Forty lines are 654 bytes that interpolate to 2^39 * 16
// bytes.
inline std::string DoublingFile(int keys) {
  std::string content = "A0=0123456789abcdef\n";
  for (int i = 1; i < keys; ++i) {
    const std::string previous = "${A" + std::to_string(i - 1) + "}";
    content += "A" + std::to_string(i) + "=" + previous + previous + "\n";
  }
  return content;
}

}  // namespace krv::dotenv::testing
