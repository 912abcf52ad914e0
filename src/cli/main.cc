#include <iostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/random.h"
#include "cli/dispatcher.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  krv::cli::Streams streams{std::cin, std::cout, std::cerr};
  krv::base::SystemRandom random;
  krv::base::SystemClock clock;
  return krv::cli::run(krv::base::Context::Background(), args, streams,
                       krv::cli::SystemHost(random, clock));
}
