#pragma once

// Test support: an in-process docker runner answering each call through a
// function of its arguments and recording every call. Not for production code.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "compose/runner.h"

namespace krv::dockerstep::testing {

struct Call {
  std::vector<std::string> args;
  std::optional<std::string> stdin_data;
};

class FakeRunner : public compose::Runner {
 public:
  using Answer = std::function<compose::Outcome(const Call&)>;
  explicit FakeRunner(Answer answer) : answer_(std::move(answer)) {}

  compose::Outcome Run(const base::Context&, const std::vector<std::string>& args,
                       const std::optional<std::string>& stdin_data) override {
    Call call{args, stdin_data};
    {
      std::lock_guard<std::mutex> guard(mu_);
      calls_.push_back(call);
    }
    return answer_(call);
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> guard(mu_);
    return calls_;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

inline compose::Outcome Ok(std::string out) {
  compose::Outcome o;
  o.result.Stdout = std::move(out);
  return o;
}

inline compose::Outcome Failed(int exit_code, std::string err, std::string out = "") {
  compose::Outcome o;
  o.result.Stdout = std::move(out);
  o.result.Stderr = std::move(err);
  o.result.ExitCode = exit_code;
  o.error = base::Error("exit status " + std::to_string(exit_code));
  return o;
}

// The runner's answer when docker itself cannot be found.
inline compose::Outcome DockerMissing() {
  compose::Outcome o;
  o.result.ExitCode = 127;
  o.error = base::Errorf("exec: \"docker\": %w", compose::ErrExecutableNotFound());
  return o;
}

// The words after the Compose global options ("compose", then valued options
// such as --project-name X and -f X); empty when args is not a Compose call.
inline std::vector<std::string> ComposeWords(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "compose") return {};
  std::size_t i = 1;
  while (i + 1 < args.size() &&
         (args[i] == "--project-name" || args[i] == "--project-directory" ||
          args[i] == "--env-file" || args[i] == "-f")) {
    i += 2;
  }
  return {args.begin() + static_cast<long>(i), args.end()};
}

// Whether words begin with prefix.
inline bool Starts(const std::vector<std::string>& words, const std::vector<std::string>& prefix) {
  if (prefix.size() > words.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (words[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace krv::dockerstep::testing
