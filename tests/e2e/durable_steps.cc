#include "e2e/durable_steps.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace krv::e2e {
namespace {

#if !defined(__x86_64__)
#error "the durable step counter reads x86-64 registers"
#endif

// Whether the system call about to run (registers at its entry) changes the file system.
bool Durable(const user_regs_struct& regs) {
  const long nr = static_cast<long>(regs.orig_rax);
  switch (nr) {
    case SYS_open:
      return (regs.rsi & (O_CREAT | O_TRUNC)) != 0;
    case SYS_openat:
      return (regs.rdx & (O_CREAT | O_TRUNC)) != 0;
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
      return static_cast<long>(regs.rdi) > 2;  // not the standard streams
    case SYS_creat:
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_link:
    case SYS_linkat:
    case SYS_unlink:
    case SYS_unlinkat:
    case SYS_mkdir:
    case SYS_mkdirat:
    case SYS_rmdir:
    case SYS_symlinkat:
    case SYS_mknodat:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_ftruncate:
    case SYS_fchmod:
    case SYS_fchmodat:
    case SYS_fchown:
    case SYS_fchownat:
      return true;
    default:
      return false;
  }
}

}  // namespace

StepRun RunCountingSteps(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& cwd,
                         const std::string& stdin_data, const StepOptions& options) {
  StepRun run;
  char tmpl[] = "/tmp/krv-steps-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return run;
  const std::string dir = tmpl;
  std::ofstream(dir + "/in") << stdin_data;

  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> traced_env = env;
  // LeakSanitizer cannot run in a traced process (it stops with a fatal
  // error at exit): a sanitizer build's krv runs here without it.
  std::string asan = traced_env.count("ASAN_OPTIONS") ? traced_env["ASAN_OPTIONS"]
                     : std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS")
                                                              : "";
  traced_env["ASAN_OPTIONS"] = asan.empty() ? "detect_leaks=0" : asan + ":detect_leaks=0";
  std::vector<std::string> env_s;
  for (const auto& [k, v] : traced_env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t child = ::fork();
  if (child == 0) {
    const int in = ::open((dir + "/in").c_str(), O_RDONLY);
    const int out = ::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) {
      ::_exit(126);
    }
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC);
  ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);

  std::set<pid_t> in_syscall;   // threads stopped between entry and exit
  std::set<pid_t> fake_einval;  // threads whose skipped call returns EINVAL
  while (true) {
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == child) {
        run.result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    int deliver = 0;
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      user_regs_struct regs{};
      ::ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
      if (!in_syscall.contains(tid)) {
        in_syscall.insert(tid);
        if (Durable(regs)) {
          ++run.steps;
          if (options.kill_at > 0 && run.steps == options.kill_at) {
            run.killed = true;
            ::kill(child, options.signal);
            if (options.signal == SIGKILL) continue;
          }
          if (options.no_rename_noreplace && static_cast<long>(regs.orig_rax) == SYS_renameat2 &&
              (regs.r8 & RENAME_NOREPLACE) != 0) {
            regs.orig_rax = static_cast<unsigned long long>(-1);  // skipped by the kernel
            ::ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
            fake_einval.insert(tid);
          }
        }
      } else {
        in_syscall.erase(tid);
        if (fake_einval.erase(tid) > 0) {
          regs.rax = static_cast<unsigned long long>(-EINVAL);
          ::ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
        }
      }
    } else if (status >> 16 != 0) {
      // A clone or exec event: nothing to pass on.
    } else if (WSTOPSIG(status) != SIGSTOP && WSTOPSIG(status) != SIGTRAP) {
      deliver = WSTOPSIG(status);
    }
    ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  auto slurp = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  run.result.out = slurp(dir + "/out");
  run.result.err = slurp(dir + "/err");
  std::filesystem::remove_all(dir);
  return run;
}

}  // namespace krv::e2e
