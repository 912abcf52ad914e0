// run_capture: runs one docker command through the Compose runner with the
// default capture limits and prints what was captured. Used to measure the
// memory a call takes (see bench/capture_memory.sh).
//
//   run_capture DOCKER_BINARY ARG...
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "compose/exec_runner.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: run_capture DOCKER_BINARY ARG...\n");
    return 2;
  }
  krv::compose::ExecRunner runner(argv[1]);
  std::vector<std::string> args(argv + 2, argv + argc);
  krv::compose::Outcome outcome = runner.Run(krv::base::Context::Background(), args, std::nullopt);
  std::printf("stdout_bytes=%zu stderr_bytes=%zu exit_code=%d error=%s\n",
              outcome.result.Stdout.size(), outcome.result.Stderr.size(), outcome.result.ExitCode,
              outcome.error ? outcome.error->Message().c_str() : "none");
  return outcome.ok() ? 0 : 1;
}
