#include "compose/exec_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/random.h"
#include "base/unique_fd.h"

extern char** environ;

namespace krv::compose {

namespace {

using namespace std::chrono_literals;

constexpr auto kInterruptGrace = 500ms;  // after SIGINT, before SIGKILL
constexpr auto kKillGrace = 2s;          // after SIGKILL, before giving up on reaping
constexpr auto kDrainGrace = 2s;         // pipes held open by an escaped descendant
constexpr auto kCleanupTimeout = 2s;
constexpr auto kExecStopTimeout = 8s;
constexpr std::int64_t kCleanupCaptureBytes = 4096;
constexpr std::size_t kInitialBufferBytes = 4096;
constexpr std::size_t kReadChunkBytes = 64 * 1024;
constexpr std::size_t kWriteChunkBytes = 1024 * 1024;

using Fd = base::UniqueFd;

base::Error ErrnoError(std::string_view what, int err) {
  return base::Error(base::Sprintf("%s: %s", what, std::strerror(err)));
}

// State shared by the calling thread, the waiter and the pipe copiers of one call.
struct CallState {
  explicit CallState(base::Context wake_ctx) : wake(std::move(wake_ctx)) {}

  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;
  bool overflow = false;  // the overflow signal: posted at most once per call
  bool waited = false;    // the waiter finished (reaped the child, or failed)
  bool reaped = false;    // status holds the child's wait status
  int status = 0;
  int wait_errno = 0;
  int io_running = 0;  // pipe copiers and the input writer still working

  std::atomic<bool> stop_io{false};
  Fd stop_event;  // readable once the copiers must give up

  // Cancelled to wake the calling thread; a child of the caller's context so
  // that the caller's cancellation and deadline wake it as well.
  base::Context wake;

  void Wake() {
    cv.notify_all();
    wake.Cancel();
  }

  void PostOverflow() {
    {
      std::lock_guard lock(mu);
      if (overflow) return;  // a full signal is left as is
      overflow = true;
    }
    Wake();
  }

  void IoDone() {
    {
      std::lock_guard lock(mu);
      --io_running;
    }
    cv.notify_all();
  }

  void StopIo() {
    stop_io.store(true);
    if (stop_event.Valid()) {
      std::uint64_t one = 1;
      ssize_t n;
      do {
        n = ::write(stop_event.Get(), &one, sizeof one);
      } while (n < 0 && errno == EINTR);
    }
  }
};

// Captures one stream up to its maximum and keeps accepting (and discarding)
// everything beyond it, so that the child never sees a broken pipe.
class CappedBuffer {
 public:
  CappedBuffer(std::size_t max, CallState& state, const Observer* observer)
      : max_(max), state_(state), observer_(observer) {
    data_.reserve(std::min(max_, kInitialBufferBytes));
  }

  void Write(const char* bytes, std::size_t length) {
    std::size_t accepted = 0;
    bool post = false;
    {
      std::lock_guard lock(mu_);
      const std::size_t room = max_ - data_.size();
      accepted = std::min(room, length);
      if (accepted > 0) {
        const std::size_t need = data_.size() + accepted;
        if (need > data_.capacity()) {
          data_.reserve(std::min(max_, std::max(need, data_.capacity() * 2)));
        }
        data_.append(bytes, accepted);
      }
      if (room < length && !exceeded_) {
        exceeded_ = true;
        post = true;
      }
    }
    if (post) state_.PostOverflow();
    // The chunk stays untouched until Write returns, so the observer gets a view of it.
    if (observer_ != nullptr && *observer_ && accepted > 0) {
      try {
        (*observer_)(std::string_view(bytes, accepted));
      } catch (...) {
        // An observer's failure must not stop the copying of the child's output.
      }
    }
  }

  bool Exceeded() {
    std::lock_guard lock(mu_);
    return exceeded_;
  }

  std::string Take() {
    std::lock_guard lock(mu_);
    return std::move(data_);
  }

 private:
  std::mutex mu_;
  std::string data_;
  const std::size_t max_;
  bool exceeded_ = false;
  CallState& state_;
  const Observer* observer_;
};

// Copies one pipe into its buffer until end of file or until told to stop.
void CopyPipe(int fd, CallState& state, CappedBuffer& buffer) {
  std::string chunk(kReadChunkBytes, '\0');
  pollfd fds[2] = {{fd, POLLIN, 0}, {state.stop_event.Get(), POLLIN, 0}};
  while (!state.stop_io.load()) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      buffer.Write(chunk.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
  }
}

// Feeds the child's standard input, then closes it so the child sees end of file.
void FeedStdin(Fd fd, const std::string& data, CallState& state) {
  // A child that stops reading makes the write fail with EPIPE; the signal that
  // comes with it is blocked in this thread and discarded below.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  pollfd fds[2] = {{fd.Get(), POLLOUT, 0}, {state.stop_event.Get(), POLLIN, 0}};
  std::size_t offset = 0;
  while (offset < data.size() && !state.stop_io.load()) {
    const std::size_t count = std::min(data.size() - offset, kWriteChunkBytes);
    ssize_t n = ::write(fd.Get(), data.data() + offset, count);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      continue;
    }
    break;
  }
  fd.Reset();
  timespec zero{0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
}

// Waits for the child to end; anything left in its process group is killed
// before the child is reaped, while its process group ID is still reserved.
void AwaitChild(const std::shared_ptr<CallState>& state) {
  const pid_t pid = state->pid;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  {
    std::lock_guard lock(state->mu);
    if (rc == 0) {
      ::kill(-pid, SIGKILL);
      int status = 0;
      pid_t reaped;
      do {
        reaped = ::waitpid(pid, &status, 0);
      } while (reaped < 0 && errno == EINTR);
      if (reaped == pid) {
        state->reaped = true;
        state->status = status;
      } else {
        state->wait_errno = errno;
      }
    } else {
      state->wait_errno = errno;
    }
    state->waited = true;
  }
  state->Wake();
}

// SIGINT to the group, then SIGKILL to the group and the child; the error when
// the child could not be reaped in time.
std::optional<base::Error> TerminateProcess(CallState& state) {
  std::unique_lock lock(state.mu);
  if (state.waited) return std::nullopt;
  ::kill(-state.pid, SIGINT);
  if (state.cv.wait_for(lock, kInterruptGrace, [&] { return state.waited; })) return std::nullopt;
  ::kill(-state.pid, SIGKILL);
  ::kill(state.pid, SIGKILL);
  if (state.cv.wait_for(lock, kKillGrace, [&] { return state.waited; })) return std::nullopt;
  return ErrProcessNotReaped();
}

// A pipe whose ends are close-on-exec and numbered above the standard streams.
base::Result<std::pair<Fd, Fd>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(ErrnoError("pipe", errno));
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd& end : ends) {
    if (end.Get() > 2) continue;
    int moved = ::fcntl(end.Get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return base::Fail(ErrnoError("pipe", errno));
    end = Fd(moved);
  }
  return std::make_pair(std::move(ends[0]), std::move(ends[1]));
}

base::Status SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::Fail(ErrnoError("pipe", errno));
  }
  return {};
}

struct Child {
  pid_t pid = -1;
  Fd stdin_w;  // only when there is input to feed
  Fd stdout_r;
  Fd stderr_r;
};

// Owns the attributes of one posix_spawn call.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return actions_ok_ && attr_ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

struct SpawnFailure {
  base::Error error;
  bool not_found = false;
};

std::expected<Child, SpawnFailure> Spawn(const std::string& binary,
                                         const std::vector<std::string>& args,
                                         const std::optional<std::vector<std::string>>& env,
                                         bool feed_stdin) {
  std::optional<std::string> path = FindExecutable(binary);
  if (!path) {
    return std::unexpected(
        SpawnFailure{base::Errorf("exec: %q: %w", binary, ErrExecutableNotFound()), true});
  }
  auto fail = [](base::Error e) { return std::unexpected(SpawnFailure{std::move(e), false}); };

  Child child;
  Fd stdin_r, stdout_w, stderr_w;
  if (feed_stdin) {
    auto p = MakePipe();
    if (!p) return fail(p.error());
    stdin_r = std::move(p->first);
    child.stdin_w = std::move(p->second);
  }
  for (auto [read_end, write_end] :
       {std::pair{&child.stdout_r, &stdout_w}, std::pair{&child.stderr_r, &stderr_w}}) {
    auto p = MakePipe();
    if (!p) return fail(p.error());
    *read_end = std::move(p->first);
    *write_end = std::move(p->second);
  }

  SpawnSetup setup;
  if (!setup.ok()) return fail(base::Error("spawn setup failed"));
  int rc = 0;
  if (feed_stdin) {
    rc |= ::posix_spawn_file_actions_adddup2(setup.actions(), stdin_r.Get(), 0);
  } else {
    rc |= ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  }
  rc |= ::posix_spawn_file_actions_adddup2(setup.actions(), stdout_w.Get(), 1);
  rc |= ::posix_spawn_file_actions_adddup2(setup.actions(), stderr_w.Get(), 2);
  // The child gets the three standard streams and nothing else of this process.
  rc |= ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);

  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  rc |= ::posix_spawnattr_setflags(
      setup.attr(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  rc |= ::posix_spawnattr_setpgroup(setup.attr(), 0);
  rc |= ::posix_spawnattr_setsigmask(setup.attr(), &empty_mask);
  rc |= ::posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  if (rc != 0) return fail(base::Error("spawn setup failed"));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** envp_data = environ;
  if (env) {
    envp.reserve(env->size() + 1);
    for (const std::string& entry : *env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    envp_data = envp.data();
  }

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), argv.data(), envp_data);
  if (rc != 0) {
    base::Error cause(base::Sprintf("fork/exec %s: %s", *path, std::strerror(rc)));
    if (rc == ENOENT) {
      return std::unexpected(SpawnFailure{
          base::Error::Compose(cause.Message(), {ErrExecutableNotFound(), cause}), true});
    }
    return fail(cause);
  }
  child.pid = pid;
  // Our ends never block a copier that has been told to stop.
  for (Fd* end : {&child.stdin_w, &child.stdout_r, &child.stderr_r}) {
    if (end->Valid()) (void)SetNonBlocking(end->Get());
  }
  return child;
}

base::Error WaitError(const CallState& state) {
  if (WIFEXITED(state.status)) {
    const int code = WEXITSTATUS(state.status);
    return base::Error::WithPayload(base::Sprintf("exit status %d", code),
                                    ExitStatusPayload{code, 0});
  }
  const int sig = WIFSIGNALED(state.status) ? WTERMSIG(state.status) : 0;
  std::string name = "unknown signal";
  if (const char* description = sigdescr_np(sig)) name = description;
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return base::Error::WithPayload("signal: " + name, ExitStatusPayload{-1, sig});
}

std::string_view TrimSpace(std::string_view text) {
  const char* space = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

base::Error CleanupFailure(const base::Error& cause) {
  return base::Error::Compose(ErrOneShotCleanupFailed().Message() + ": " + cause.Message(),
                              {ErrOneShotCleanupFailed(), cause});
}

}  // namespace

std::optional<std::string> FindExecutable(const std::string& binary) {
  if (binary.find('/') != std::string::npos) return binary;
  if (binary.empty()) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Relative entries (including the empty one, meaning the current directory)
    // are skipped: the tool never runs a docker found relative to where it stands.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate += '/';
      candidate += binary;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

ExecRunner::ExecRunner(std::string binary, std::optional<std::vector<std::string>> environment,
                       base::RandomSource* random)
    : binary_(std::move(binary)), environment_(std::move(environment)), random_(random) {}

std::unique_ptr<ExecRunner> NewRunner(base::RandomSource& random) {
  return std::make_unique<ExecRunner>("docker", std::nullopt, &random);
}

std::unique_ptr<ExecRunner> NewRunnerWithEnvironment(std::vector<std::string> env) {
  return std::make_unique<ExecRunner>("docker", std::move(env));
}

Outcome ExecRunner::Run(const base::Context& ctx, const std::vector<std::string>& args,
                        const std::optional<std::string>& stdin_data) {
  return runBounded(ctx, args, stdin_data, {kDefaultCaptureBytes, kDefaultCaptureBytes}, nullptr,
                    true);
}

Outcome ExecRunner::RunBounded(const base::Context& ctx, const std::vector<std::string>& args,
                               const std::optional<std::string>& stdin_data, CaptureLimits limits) {
  return runBounded(ctx, args, stdin_data, limits, nullptr, true);
}

Outcome ExecRunner::RunBoundedStreaming(const base::Context& ctx,
                                        const std::vector<std::string>& args,
                                        const std::optional<std::string>& stdin_data,
                                        CaptureLimits limits, const Observer& observer) {
  return runBounded(ctx, args, stdin_data, limits, &observer, true);
}

Outcome ExecRunner::runBounded(const base::Context& ctx, const std::vector<std::string>& args,
                               const std::optional<std::string>& stdin_data, CaptureLimits limits,
                               const Observer* observer, bool tracked) {
  if (auto ok = ValidateCaptureLimits(limits); !ok) return Outcome{Result{}, ok.error()};
  if (auto done = ctx.Err()) return Outcome{Result{}, *done};

  std::vector<std::string> argv = args;
  std::optional<std::string> one_shot;
  std::optional<std::vector<std::string>> stop_exec;
  if (tracked) {
    one_shot = OneShotContainerName(argv);
    const std::optional<ComposeExecWords> exec = FindComposeExec(argv);
    if (exec && random_ != nullptr) {
      if (auto id = base::RandomHex(*random_, 12)) {
        stop_exec = StopComposeExec(argv, *exec, *id);
        argv = MarkComposeExec(argv, *exec, *id);
      }
    }
  }

  auto state = std::make_shared<CallState>(ctx.WithCancel());
  {
    int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0) return Outcome{Result{}, ErrnoError("eventfd", errno)};
    state->stop_event = Fd(event);
  }

  const bool feed_stdin = stdin_data.has_value() && !stdin_data->empty();
  std::optional<std::vector<std::string>> environment = environment_;
  if (!environment && !argv.empty() && argv.front() == "compose") {
    environment = ComposeEnvironment(environ, argv);
  }
  auto child = Spawn(binary_, argv, environment, feed_stdin);
  if (!child) {
    Result result;
    if (child.error().not_found) result.ExitCode = 127;
    return Outcome{std::move(result), child.error().error};
  }
  state->pid = child->pid;

  CappedBuffer stdout_buffer(static_cast<std::size_t>(limits.StdoutBytes), *state, nullptr);
  CappedBuffer stderr_buffer(static_cast<std::size_t>(limits.StderrBytes), *state, observer);

  std::thread waiter;
  std::vector<std::thread> io_threads;
  // The waiter is joined once it has reported; it is left running (holding its
  // share of the state) only when the child could not be reaped.
  auto release_waiter = [&] {
    if (!waiter.joinable()) return;
    bool waited;
    {
      std::lock_guard lock(state->mu);
      waited = state->waited;
    }
    if (waited) {
      waiter.join();
    } else {
      waiter.detach();
    }
  };
  try {
    waiter = std::thread(AwaitChild, state);
    auto copy = [state](int fd, CappedBuffer* buffer) {
      CopyPipe(fd, *state, *buffer);
      state->IoDone();
    };
    {
      std::lock_guard lock(state->mu);
      state->io_running = feed_stdin ? 3 : 2;
    }
    io_threads.emplace_back(copy, child->stdout_r.Get(), &stdout_buffer);
    io_threads.emplace_back(copy, child->stderr_r.Get(), &stderr_buffer);
    if (feed_stdin) {
      io_threads.emplace_back(
          [state, &stdin_data](Fd fd) {
            FeedStdin(std::move(fd), *stdin_data, *state);
            state->IoDone();
          },
          std::move(child->stdin_w));
    }
  } catch (const std::exception& e) {
    // Could not start the helpers: stop the child at once and release everything.
    state->StopIo();
    if (waiter.joinable()) {
      {
        std::unique_lock lock(state->mu);
        if (!state->waited) {
          ::kill(-state->pid, SIGKILL);
          state->cv.wait_for(lock, kKillGrace, [&] { return state->waited; });
        }
      }
      release_waiter();
    } else {
      ::kill(-state->pid, SIGKILL);
      int status = 0;
      while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    for (std::thread& t : io_threads) t.join();
    return Outcome{Result{}, base::Error(base::Sprintf("start docker command: %s", e.what()))};
  }

  // Wait for the first of: overflow, the caller's context ending, the child ending.
  enum class Stop { kNone, kOverflow, kContext };
  Stop stop = Stop::kNone;
  std::optional<base::Error> ctx_error;
  while (true) {
    {
      std::lock_guard lock(state->mu);
      if (state->overflow) {
        stop = Stop::kOverflow;
        break;
      }
      if (state->waited) break;
    }
    if (auto done = ctx.Err()) {
      stop = Stop::kContext;
      ctx_error = *done;
      break;
    }
    state->wake.WaitFor(std::chrono::hours(24));
  }

  std::vector<base::Error> lifecycle;
  if (stop != Stop::kNone) {
    if (auto failure = TerminateProcess(*state)) lifecycle.push_back(*failure);
  }

  // Let the copiers drain what the child left in its pipes, then stop them.
  bool reaped = false;
  int status = 0;
  int wait_errno = 0;
  {
    std::unique_lock lock(state->mu);
    if (state->waited) {
      state->cv.wait_for(lock, kDrainGrace, [&] { return state->io_running == 0; });
    }
    reaped = state->reaped;
    status = state->status;
    wait_errno = state->wait_errno;
  }
  state->StopIo();
  for (std::thread& t : io_threads) t.join();
  release_waiter();

  if (one_shot) {
    if (auto failure = cleanupOneShotContainer(*one_shot)) lifecycle.push_back(*failure);
  }
  if (stop_exec && stop != Stop::kNone) stopMarkedExec(*stop_exec);

  Outcome outcome;
  outcome.result.Stdout = stdout_buffer.Take();
  outcome.result.Stderr = stderr_buffer.Take();
  if (reaped) {
    outcome.result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  auto joined = [&lifecycle](base::Error first) {
    std::vector<base::Error> all{std::move(first)};
    all.insert(all.end(), lifecycle.begin(), lifecycle.end());
    return base::Join(std::move(all));
  };
  if (stdout_buffer.Exceeded() || stderr_buffer.Exceeded()) {
    outcome.error = joined(ErrOutputLimitExceeded());
  } else if (stop == Stop::kContext) {
    outcome.error = joined(*ctx_error);
  } else if (reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (!lifecycle.empty()) outcome.error = base::Join(lifecycle);
  } else if (reaped) {
    outcome.error = joined(WaitError(*state));
  } else if (wait_errno != 0) {
    outcome.error = joined(ErrnoError("wait", wait_errno));
  } else if (!lifecycle.empty()) {
    outcome.error = base::Join(lifecycle);
  }
  return outcome;
}

void ExecRunner::stopMarkedExec(const std::vector<std::string>& stop) {
  // Its own deadline: it runs after the caller's context has ended. A failure
  // adds nothing to the call's own error, which already says it was stopped.
  const base::Context ctx = base::Context::Background().WithTimeout(kExecStopTimeout);
  (void)runBounded(ctx, stop, std::nullopt, {kCleanupCaptureBytes, kCleanupCaptureBytes}, nullptr,
                   false);
}

std::optional<base::Error> ExecRunner::cleanupOneShotContainer(const std::string& name) {
  if (!IsValidContainerName(name)) return CleanupFailure(ErrOneShotNameInvalid());
  // Its own deadline: clean-up also runs after the caller's context has ended.
  const base::Context ctx = base::Context::Background().WithTimeout(kCleanupTimeout);
  const CaptureLimits limits{kCleanupCaptureBytes, kCleanupCaptureBytes};
  const std::vector<std::string> list = {"container", "ls",       "--all",
                                         "--quiet",   "--filter", "name=^/" + name + "$"};

  Outcome listed = runBounded(ctx, list, std::nullopt, limits, nullptr, false);
  if (!listed.ok()) return CleanupFailure(*listed.error);
  if (TrimSpace(listed.result.Stdout).empty()) return std::nullopt;

  Outcome removed =
      runBounded(ctx, {"container", "rm", "-f", name}, std::nullopt, limits, nullptr, false);
  if (!removed.ok()) return CleanupFailure(*removed.error);

  Outcome again = runBounded(ctx, list, std::nullopt, limits, nullptr, false);
  if (!again.ok()) return CleanupFailure(*again.error);
  if (!TrimSpace(again.result.Stdout).empty()) {
    return CleanupFailure(base::Error(base::Sprintf("container %s is still present", name)));
  }
  return std::nullopt;
}

}  // namespace krv::compose
