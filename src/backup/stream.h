#pragma once
// Docker children whose standard input and output are byte streams too large
// to hold in memory: volume exports and imports.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "compose/runner.h"

namespace krv::backup {

// Delivers bytes in pieces; a result of 0 marks the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual base::Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
};

// Receives the child's standard output as it arrives.
using ByteSink = std::function<base::Status(std::string_view chunk)>;

// Standard error of a streamed child is kept up to this many bytes.
inline constexpr std::size_t kStreamStderrLimit = 64 * 1024;

class Streamer {
 public:
  virtual ~Streamer() = default;
  // Runs docker with args; feeds input (none when null) to its standard input
  // and hands its standard output to output (discarded when empty). The
  // result carries the bounded standard error and the exit status (-1 when a
  // signal ended the child); a child that fails is also an error.
  virtual compose::Outcome Stream(const base::Context& ctx, const std::vector<std::string>& args,
                                  ByteSource* input, const ByteSink& output) = 0;
};

// Starts the docker binary (looked up in PATH, or a path with '/') in its own
// process group; a cancelled context or a failing sink ends the group.
class ExecStreamer final : public Streamer {
 public:
  explicit ExecStreamer(std::string binary = "docker") : binary_(std::move(binary)) {}
  compose::Outcome Stream(const base::Context& ctx, const std::vector<std::string>& args,
                          ByteSource* input, const ByteSink& output) override;

 private:
  std::string binary_;
};

}  // namespace krv::backup
