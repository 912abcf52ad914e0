// Time of one Argon2id password hash with the installation's parameters
// (m=65536 KiB, t=3, p=1), as `auth configure`, `auth user add` and
// `auth user set-password` compute it.
//
//   auth_hash [RUNS]     (default 10)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "authconfig/password.h"
#include "base/random.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  if (runs < 1) return 2;
  krv::base::SystemRandom random;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto hash = krv::authconfig::HashPassword("correct horse battery staple", random);
    const auto end = std::chrono::steady_clock::now();
    if (!hash) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("argon2id m=65536 t=3 p=1: median %.1f ms, min %.1f ms, max %.1f ms over %d runs\n",
              ms[ms.size() / 2], ms.front(), ms.back(), runs);
  return 0;
}
