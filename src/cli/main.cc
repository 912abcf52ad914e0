#include <sys/prctl.h>
#include <sys/resource.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/random.h"
#include "cli/dispatcher.h"

int main(int argc, char** argv) {
  // Secrets are read into memory: a crash or SIGQUIT must not write them to
  // a core file, and no other process of the user may read this one's memory.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  krv::cli::Streams streams{std::cin, std::cout, std::cerr};
  krv::base::SystemRandom random;
  krv::base::SystemClock clock;
  return krv::cli::run(krv::base::Context::Background(), args, streams,
                       krv::cli::SystemHost(random, clock));
}
