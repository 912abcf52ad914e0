#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compose/runner.h"

namespace krv::compose {

// Starts the docker binary as a child process for every call.
//
// Each child leads its own process group. Standard output and standard error
// are captured up to the call's limits (4 MiB each for Run); beyond a limit the
// pipes are still drained so the child never sees a broken pipe, and the child's
// group is stopped (SIGINT, 500 ms, then SIGKILL). A cancelled context stops the
// child the same way. Named one-shot containers ("run --rm --name NAME") are
// removed after the call on their own 2-second deadline. With a random
// source, every "compose exec" is marked, and the marked processes in the
// container are ended when the call is cancelled or its output overflows (see
// MarkComposeExec), on their own 8-second deadline.
class ExecRunner final : public Runner, public BoundedRunner, public BoundedStreamingRunner {
 public:
  // binary: a name looked up in PATH, or a path containing '/'.
  // environment: nullopt lets the child inherit this process's environment;
  // otherwise the child gets exactly these NAME=value entries.
  // random: the source of exec markers; without it execs are not marked.
  explicit ExecRunner(std::string binary = "docker",
                      std::optional<std::vector<std::string>> environment = std::nullopt,
                      base::RandomSource* random = nullptr);

  Outcome Run(const base::Context& ctx, const std::vector<std::string>& args,
              const std::optional<std::string>& stdin_data) override;
  Outcome RunBounded(const base::Context& ctx, const std::vector<std::string>& args,
                     const std::optional<std::string>& stdin_data, CaptureLimits limits) override;
  Outcome RunBoundedStreaming(const base::Context& ctx, const std::vector<std::string>& args,
                              const std::optional<std::string>& stdin_data, CaptureLimits limits,
                              const Observer& observer) override;

  const std::string& binary() const { return binary_; }

 private:
  Outcome runBounded(const base::Context& ctx, const std::vector<std::string>& args,
                     const std::optional<std::string>& stdin_data, CaptureLimits limits,
                     const Observer* observer, bool tracked);
  std::optional<base::Error> cleanupOneShotContainer(const std::string& name);
  void stopMarkedExec(const std::vector<std::string>& stop);

  std::string binary_;
  std::optional<std::vector<std::string>> environment_;
  base::RandomSource* random_;
};

// The program every docker child starts: binary itself when it names a path,
// otherwise the first executable regular file of that name in an absolute
// PATH directory. Relative PATH entries (the empty one and "." included) are
// skipped: the tool never runs a docker found relative to where it stands.
std::optional<std::string> FindExecutable(const std::string& binary);

// The runner bound to "docker", inheriting this process's environment, marking
// its execs with random.
std::unique_ptr<ExecRunner> NewRunner(base::RandomSource& random);
// The runner bound to "docker" whose children get exactly env.
std::unique_ptr<ExecRunner> NewRunnerWithEnvironment(std::vector<std::string> env);

}  // namespace krv::compose
