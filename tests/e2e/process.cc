/*
 * Starts test programs with exactly the given environment and collects their exit code and output.
 * The file-based path writes standard input to a file in a fresh /tmp directory before fork and
 * sends standard output and error to files there, which WaitProcess reads only after the child has
 * been reaped; StartProcess and WaitProcess are split so a test can act on the running child, and
 * RunProcess chains them. The terminal variants instead put a pseudo-terminal on some streams and
 * read its master through DrainAndWait until the child is gone. Every path reports a signal death
 * as 128 plus the signal number, and children exit 126 when redirection or chdir fails and 125
 * when execve fails.
 */
#include "e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace krv::e2e {
namespace {

// Whole file as bytes; a missing file gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The argument and environment arrays of execve, owning their strings.
struct ExecVectors {
  // argv starts with the program itself, and env entries become "key=value" in the map's key
  // order. The char* arrays are filled only after both stores are complete, because growing a
  // vector of strings can move the characters of short strings; a copy of this struct would still
  // point into the original.
  ExecVectors(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env) {
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> argv_store, env_store;
  std::vector<char*> argv, envp;
};

// Reads the terminal master to its end (EIO once the child has closed the
// terminal) into into, closes it and reaps pid: its exit code, or 128 + N
// when signal N ended it.
int DrainAndWait(int master, pid_t pid, std::string& into) {
  // Each poll waits up to 120000 ms, two minutes; a timeout, a poll error or a read of zero or
  // less (EIO once the slave side is closed) ends the reading.
  for (char buf[4096];;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 120000) <= 0) break;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    into.append(buf, static_cast<std::size_t>(n));
  }
  close(master);
  int status = 0;
  // Retries waitpid when a signal interrupts it; any other failure throws.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid");
  }
  // For example, SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::map<std::string, std::string> FakeDockerEnv(const std::string& dir) {
  return {{"PATH", kFakeDockerDir + ":/usr/bin:/bin"},
          {"FAKE_DOCKER_LOG", dir + "/docker.log"},
          {"FAKE_DOCKER_STATE", dir},
          {"HOME", dir}};
}

// ExecVectors is built before fork, so the child only opens files, duplicates descriptors, changes
// directory and calls execve.
RunningProcess StartProcess(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env, const std::string& cwd,
                            const std::string& stdin_data) {
  char dir_template[] = "/tmp/krv-e2e-io-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp");
  const std::string dir = dir_template;
  const std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
  // The temporary stream closes at the end of this statement, so the input is on disk before the
  // child opens it.
  std::ofstream(in_path, std::ios::binary) << stdin_data;

  ExecVectors exec(program, args, env);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(cwd.c_str()) != 0) {
      _exit(126);
    }
    execve(program.c_str(), exec.argv.data(), exec.envp.data());
    _exit(125);
  }
  return RunningProcess{pid, dir};
}

// Reads out and err only after the child is reaped, so they hold everything it wrote, then deletes
// the three files and the directory.
ProcessResult WaitProcess(const RunningProcess& process) {
  const pid_t pid = process.pid;
  const std::string& dir = process.dir;
  const std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid");
  }
  ProcessResult result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadAll(out_path);
  result.err = ReadAll(err_path);
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  rmdir(dir.c_str());
  return result;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& cwd,
                         const std::string& stdin_data) {
  return WaitProcess(StartProcess(program, args, env, cwd, stdin_data));
}

ProcessResult RunWithTerminalErr(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env,
                                 const std::string& cwd) {
  char dir_template[] = "/tmp/krv-e2e-io-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp");
  const std::string out_path = std::string(dir_template) + "/out";
  ExecVectors exec(program, args, env);

  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(slave, 2) < 0 ||
        chdir(cwd.c_str()) != 0) {
      _exit(126);
    }
    // The child drops its inherited master so that only the parent reads the terminal.
    close(master);
    execve(program.c_str(), exec.argv.data(), exec.envp.data());
    _exit(125);
  }
  // The parent's copy of the slave must close, or the master would not report the end of the
  // terminal once the child exits, and DrainAndWait would run until its timeout.
  close(slave);
  ProcessResult result;
  result.exit_code = DrainAndWait(master, pid, result.err);
  result.out = ReadAll(out_path);
  std::remove(out_path.c_str());
  rmdir(dir_template);
  return result;
}

ProcessResult RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env, const std::string& cwd,
                            const std::string& input) {
  ExecVectors exec(program, args, env);
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  termios mode{};
  if (tcgetattr(slave, &mode) != 0) throw std::runtime_error("tcgetattr");
  // Turning echo off keeps typed input out of the captured output, and turning ONLCR off keeps
  // "\n" from becoming "\r\n".
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  mode.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
  if (tcsetattr(slave, TCSANOW, &mode) != 0) throw std::runtime_error("tcsetattr");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(master);
    // setsid and TIOCSCTTY make the terminal the controlling terminal of a new session, so the
    // program can open /dev/tty; a failure exits 126 like the other setup steps.
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) < 0 || dup2(slave, 0) < 0 ||
        dup2(slave, 1) < 0 || dup2(slave, 2) < 0 || chdir(cwd.c_str()) != 0) {
      _exit(126);
    }
    execve(program.c_str(), exec.argv.data(), exec.envp.data());
    _exit(125);
  }
  close(slave);
  // Typed ahead: the terminal keeps the lines until the program reads them.
  if (!input.empty() && write(master, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    throw std::runtime_error("write to terminal");
  }
  ProcessResult result;
  result.exit_code = DrainAndWait(master, pid, result.out);
  return result;
}

// Reads like ReadAll; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace krv::e2e
