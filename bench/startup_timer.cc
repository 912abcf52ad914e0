// Paired start-up timing of two commands.
//
//   startup_timer RUNS BASELINE [ARGS...] -- COMMAND [ARGS...]
//
// Runs BASELINE and COMMAND RUNS times each, as pairs (the order inside a pair
// alternates, so that neither always runs on a warmer cache), with standard
// input, output and error on /dev/null, and measures each run from spawn to
// exit, in wall-clock time and in the CPU time the child used (user plus
// system). Prints one line: the wall-clock medians of the baseline and the
// command in milliseconds and their ratio, then the same for CPU time.
// On a busy machine the CPU-time ratio is the steadier of the two.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

double NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Sample {
  double wall_ms = -1;  // negative when the command could not start
  double cpu_ms = 0;
};

double Ms(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
}

Sample RunOnce(const std::vector<char*>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  const double start = NowMs();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Sample{};
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  return Sample{NowMs() - start, Ms(usage.ru_utime) + Ms(usage.ru_stime)};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: startup_timer RUNS BASELINE [ARGS...] -- COMMAND [ARGS...]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  std::vector<char*> baseline;
  std::vector<char*> command;
  bool second = false;
  for (int i = 2; i < argc; ++i) {
    if (!second && std::strcmp(argv[i], "--") == 0) {
      second = true;
      continue;
    }
    (second ? command : baseline).push_back(argv[i]);
  }
  if (runs < 1 || baseline.empty() || command.empty()) {
    std::fprintf(stderr, "startup_timer: need RUNS >= 1, a baseline and a command\n");
    return 2;
  }
  baseline.push_back(nullptr);
  command.push_back(nullptr);
  std::vector<double> base_wall, cmd_wall, base_cpu, cmd_cpu;
  for (int i = 0; i < runs; ++i) {
    const bool base_first = i % 2 == 0;
    const Sample a = RunOnce(base_first ? baseline : command);
    const Sample b = RunOnce(base_first ? command : baseline);
    const Sample& base = base_first ? a : b;
    const Sample& cmd = base_first ? b : a;
    if (base.wall_ms < 0 || cmd.wall_ms < 0) {
      std::fprintf(stderr, "startup_timer: cannot start %s\n",
                   base.wall_ms < 0 ? baseline[0] : command[0]);
      return 1;
    }
    base_wall.push_back(base.wall_ms);
    cmd_wall.push_back(cmd.wall_ms);
    base_cpu.push_back(base.cpu_ms);
    cmd_cpu.push_back(cmd.cpu_ms);
  }
  const double bw = Median(base_wall), cw = Median(cmd_wall), bc = Median(base_cpu),
               cc = Median(cmd_cpu);
  std::printf("%.3f %.3f %.2f %.3f %.3f %.2f\n", bw, cw, cw / bw, bc, cc, bc > 0 ? cc / bc : 0.0);
  return 0;
}
