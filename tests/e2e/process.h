#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace krv::e2e {

// The krv under test and the directory of the fake docker that tests put
// first on PATH.
inline const std::string kKrv = std::string(KRV_BINARY_DIR) + "/bin/krv";
inline const std::string kFakeDockerDir = std::string(KRV_BINARY_DIR) + "/fakedocker/bin";

// The environment of a krv run against the fake docker: the fake first on
// PATH, its log, state and HOME in dir.
std::map<std::string, std::string> FakeDockerEnv(const std::string& dir);

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A child started by StartProcess; its output goes to files until WaitProcess.
struct RunningProcess {
  pid_t pid = -1;
  std::string dir;  // holds the child's in, out and err files
};

// Starts program like RunProcess without waiting for it, so a test can signal it.
RunningProcess StartProcess(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env, const std::string& cwd,
                            const std::string& stdin_data = "");

// Waits for the child (exit code 128 + N when signal N ended it), collects its
// output and removes its files.
ProcessResult WaitProcess(const RunningProcess& process);

// Runs program with args in cwd with exactly the given environment, feeding
// stdin_data, and returns its exit code and both output streams.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& cwd,
                         const std::string& stdin_data = "");

// RunProcess with standard error on a pseudo-terminal (err is what appeared
// on it) and standard input empty.
ProcessResult RunWithTerminalErr(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env,
                                 const std::string& cwd);

// RunProcess with standard input, output and error all on one pseudo-terminal
// that neither echoes nor translates line feeds; input is typed ahead, and
// out is everything that appeared on the terminal (err stays empty).
ProcessResult RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env, const std::string& cwd,
                            const std::string& input);

// The whole content of a file, or empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace krv::e2e
