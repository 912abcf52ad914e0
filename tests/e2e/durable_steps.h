#pragma once

// Runs krv under ptrace and counts its durable steps: the system calls that
// change the file system (creating opens, writes to files, renames, links,
// unlinks, directory creation, mode and owner changes, truncation and
// synchronisation). A test can kill the process with SIGKILL at the entry of
// any counted step, so that everything before it happened and nothing of it
// did (or send another signal there), and can take the file system to lack rename without replacement.

#include <map>
#include <string>
#include <vector>

#include "e2e/process.h"

namespace krv::e2e {

struct StepOptions {
  int kill_at = 0;                   // SIGKILL at the entry of this step (1-based); 0: never
  bool no_rename_noreplace = false;  // renameat2 with RENAME_NOREPLACE fails with EINVAL
  int signal = 9;                    // the signal sent at kill_at; other than SIGKILL, the
                                     // step proceeds and the signal is delivered after it

  static StepOptions KillAt(int step, bool no_rename_noreplace = false) {
    StepOptions options;
    options.kill_at = step;
    options.no_rename_noreplace = no_rename_noreplace;
    return options;
  }
  static StepOptions SignalAt(int step, int sig) {
    StepOptions options;
    options.kill_at = step;
    options.signal = sig;
    return options;
  }
};

struct StepRun {
  ProcessResult result;  // exit code 128 + 9 when killed
  int steps = 0;         // durable steps entered, the killing one included
  bool killed = false;
};

StepRun RunCountingSteps(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& cwd,
                         const std::string& stdin_data, const StepOptions& options);

}  // namespace krv::e2e
