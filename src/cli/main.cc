#include <iostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/core_dumps.h"
#include "base/interrupt.h"
#include "base/random.h"
#include "cli/dispatcher.h"

int main(int argc, char** argv) {
  // Secrets are read into memory: a crash or SIGQUIT must not write them to
  // a core file, and no other process of the user may read this one's memory.
  // Lowering a limit and giving up dumpability do not fail on Linux.
  (void)krv::base::DisableCoreDumps();
  std::vector<std::string> args(argv + 1, argv + argc);
  krv::cli::Streams streams{std::cin, std::cout, std::cerr};
  krv::base::SystemRandom random;
  krv::base::SystemClock clock;
  const krv::cli::Host host = krv::cli::SystemHost(random, clock);
  // The storage helper is run by the application itself and ends as any
  // process does; every operator command turns interrupts into cancellation,
  // cleans up, and then exits with the shell's code for the signal.
  if (!args.empty() && args[0] == "_auth-storage") {
    return krv::cli::run(krv::base::Context::Background(), args, streams, host);
  }
  krv::base::InterruptScope interrupt(krv::base::Context::Background());
  return interrupt.ExitCode(krv::cli::run(interrupt.Ctx(), args, streams, host));
}
