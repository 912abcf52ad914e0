#pragma once

#include <map>
#include <string>
#include <vector>

namespace krv::e2e {

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs program with args in cwd with exactly the given environment, feeding
// stdin_data, and returns its exit code and both output streams.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& cwd,
                         const std::string& stdin_data = "");

}  // namespace krv::e2e
