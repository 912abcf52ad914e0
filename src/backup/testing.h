#pragma once
// Test support: a byte source over a string. Not for production code.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "compose/runner.h"

#include "backup/stream.h"

namespace krv::backup::testing {

class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    std::size_t n = std::min(size, data_.size() - offset_);
    std::copy_n(data_.data() + offset_, n, buffer);
    offset_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

inline bool Contains(const std::vector<std::string>& args, const std::string& word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

inline compose::Outcome Reply(std::string out) {
  compose::Outcome o;
  o.result.Stdout = std::move(out);
  return o;
}

// `ps --all --format json` of a healthy stack, one object per line.
inline std::string HealthyPs() {
  auto line = [](const char* service, const char* state, const char* health) {
    return base::Sprintf(R"({"Service":%q,"State":%q,"Health":%q,"ExitCode":0,"Name":"x"})",
                         service, state, health);
  };
  return line("core", "running", "healthy") + "\n" + line("frontend", "running", "healthy") +
         "\n" + line("qdrant", "running", "healthy") + "\n" +
         line("embedding", "running", "healthy") + "\n" +
         line("embedding-model-init", "exited", "") + "\n";
}

// core's admission gate as the maintenance verbs see it.
struct FakeGate {
  bool closed = false;
  int deactivations = 0;
  // The reply to a maintenance verb; nothing for other calls.
  std::optional<compose::Outcome> Answer(const std::vector<std::string>& args) {
    if (Contains(args, "maintenance-status")) return State();
    if (Contains(args, "maintenance-activate")) {
      closed = true;
      return State();
    }
    if (Contains(args, "maintenance-deactivate")) {
      ++deactivations;
      closed = false;
      return State();
    }
    return std::nullopt;
  }
  compose::Outcome State() const {
    return Reply(base::Sprintf(R"({"active":%t,"admissions":0,"recoveryRequired":false})", closed));
  }
};

}  // namespace krv::backup::testing
