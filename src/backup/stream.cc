/*
 * Runs a docker command as a child with its stdin, stdout and stderr on pipes, and pumps all three
 * in one poll loop. Bytes from input go to stdin, stdout goes to the output sink, and stderr is
 * kept up to kStreamStderrLimit bytes. The child gets its own process group, so a failure can kill
 * it and its descendants at once. SIGPIPE is blocked during the loop, the exit status is collected
 * afterwards, and a streaming error takes precedence over that status.
 */
#include "backup/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "base/format.h"
#include "base/unique_fd.h"
#include "compose/exec_runner.h"

extern char** environ;

namespace krv::backup {
namespace {

// Both ends are created close-on-exec, so only the dup2 copies reach the child. A failure leaves
// the UniqueFd arguments untouched.
bool MakePipe(base::UniqueFd& read_end, base::UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = base::UniqueFd(fds[0]);
  write_end = base::UniqueFd(fds[1]);
  return true;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

compose::Outcome ExecStreamer::Stream(const base::Context& ctx,
                                      const std::vector<std::string>& args, ByteSource* input,
                                      const ByteSink& output) {
  compose::Outcome outcome;
  // Used only for pipe failures before the spawn. It sets -1 as the exit code only when no
  // non-zero code is already set.
  auto fail = [&](base::Error err) {
    outcome.error = std::move(err);
    if (outcome.result.ExitCode == 0) outcome.result.ExitCode = -1;
    return outcome;
  };
  base::UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!MakePipe(in_r, in_w) || !MakePipe(out_r, out_w) || !MakePipe(err_r, err_w)) {
    return fail(base::Error("create Docker stream pipes"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.Get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.Get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child the leader of a new group, which kill(-pid) targets. The empty
  // signal mask keeps the child from inheriting the caller's blocked signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  std::vector<std::string> argv_store;
  argv_store.push_back(binary_);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The same lookup as every other docker child: never one found through a
  // relative PATH entry.
  const std::optional<std::string> program = compose::FindExecutable(binary_);
  int rc = program ? ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), environ) : ENOENT;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // A missing executable maps to 127, the shell's status for a command not found; every other
    // spawn error maps to -1.
    outcome.result.ExitCode = rc == ENOENT ? 127 : -1;
    outcome.error = rc == ENOENT ? compose::ErrExecutableNotFound()
                                 : base::Error("start Docker stream child");
    return outcome;
  }
  // The parent closes its copies of the child's ends, so the read ends see end of file once the
  // child exits. Without an input source, the stdin write end closes at once and the child reads
  // end of file.
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();
  if (input == nullptr) in_w.Reset();
  // A child that stops reading makes a write fail with EPIPE; the signal that
  // comes with it is blocked for this call and discarded at its end.
  sigset_t pipe_set, previous;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
  if (in_w.Valid()) SetNonBlocking(in_w.Get());
  SetNonBlocking(out_r.Get());
  SetNonBlocking(err_r.Get());

  std::optional<base::Error> stream_error;
  // Only the first error is recorded. The whole process group is killed and stdin is closed, but
  // the loop keeps running until stdout and stderr close, so output arriving after the stop is
  // read and dropped.
  auto stop = [&](base::Error err) {
    if (!stream_error) stream_error = std::move(err);
    ::kill(-pid, SIGKILL);
    in_w.Reset();
  };
  std::array<char, 128 * 1024> in_buf{};
  std::size_t in_len = 0, in_off = 0;
  bool in_done = input == nullptr;
  std::array<char, 128 * 1024> buf{};
  while (out_r.Valid() || err_r.Valid()) {
    if (!stream_error && ctx.Done()) stop(*ctx.Err());
    // A new chunk is read from input only after the previous chunk was fully written. A zero-byte
    // read marks the end of input and closes stdin, and a read failure stops the child.
    if (in_w.Valid() && in_off == in_len && !in_done) {
      auto got = input->Read(in_buf.data(), in_buf.size());
      if (!got) {
        stop(base::Wrap("read Docker stream input", got.error()));
      } else if (*got == 0) {
        in_done = true;
        in_w.Reset();
      } else {
        in_len = *got;
        in_off = 0;
      }
    }
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_r.Valid()) { out_i = static_cast<int>(n); fds[n++] = {out_r.Get(), POLLIN, 0}; }
    if (err_r.Valid()) { err_i = static_cast<int>(n); fds[n++] = {err_r.Get(), POLLIN, 0}; }
    if (in_w.Valid() && in_off < in_len) { in_i = static_cast<int>(n); fds[n++] = {in_w.Get(), POLLOUT, 0}; }
    // The 200 ms timeout lets the loop recheck cancellation even when no pipe is ready. EINTR and
    // timeouts simply start the next round.
    int ready = ::poll(fds.data(), n, 200);
    if (ready < 0 && errno != EINTR) { stop(base::Error("wait for Docker stream")); break; }
    if (ready <= 0) continue;
    // POLLERR and POLLHUP also trigger the write, so a closed pipe shows up as a write error here.
    if (in_i >= 0 && (fds[static_cast<std::size_t>(in_i)].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_w.Get(), in_buf.data() + in_off, in_len - in_off);
      if (w > 0) {
        in_off += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The child stopped reading; its exit status tells why.
        in_w.Reset();
        in_done = true;
      }
    }
    if (out_i >= 0 && fds[static_cast<std::size_t>(out_i)].revents) {
      ssize_t r = ::read(out_r.Get(), buf.data(), buf.size());
      if (r > 0) {
        if (output && !stream_error) {
          if (auto st = output(std::string_view(buf.data(), static_cast<std::size_t>(r))); !st) {
            stop(st.error());
          }
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_r.Reset();
      }
    }
    if (err_i >= 0 && fds[static_cast<std::size_t>(err_i)].revents) {
      ssize_t r = ::read(err_r.Get(), buf.data(), buf.size());
      if (r > 0) {
        // Stderr stops growing at kStreamStderrLimit. Bytes past the limit are still read and
        // discarded, so the child never blocks on a full pipe.
        std::size_t room = kStreamStderrLimit - outcome.result.Stderr.size();
        outcome.result.Stderr.append(buf.data(), std::min(room, static_cast<std::size_t>(r)));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        err_r.Reset();
      }
    }
  }
  in_w.Reset();
  timespec zero{0, 0};
  // SIGPIPE signals left pending by the loop are consumed with a zero timeout before the previous
  // mask is restored, so none is delivered afterwards.
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, including the SIGKILL from stop, reports -1.
  if (WIFEXITED(status)) {
    outcome.result.ExitCode = WEXITSTATUS(status);
  } else {
    outcome.result.ExitCode = -1;
  }
  // A stream error takes precedence over the exit status in outcome.error, while ExitCode still
  // holds the child's status.
  if (stream_error) {
    outcome.error = *stream_error;
    return outcome;
  }
  if (outcome.result.ExitCode != 0) {
    outcome.error = base::Error("Docker volume helper returned a nonzero exit status");
  }
  return outcome;
}

}  // namespace krv::backup
