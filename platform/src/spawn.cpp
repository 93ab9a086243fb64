// Child processes: command-line splitting, posix_spawn in a process group,
// timed waits that read the captured output, and group termination.
#include "ksp/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ksp/error.h"
#include "ksp/fault.h"
#include "fs_internal.h"
#include "ksp/files.h"

extern char** environ;

namespace ksp {

// Outside quotes, spaces and tabs separate arguments. A quote toggles quoting and is dropped, and
// backslashes are literal unless their run ends at a quote. An unterminated quote runs to the end
// of the line, and "" gives an empty argument because an argument is pushed even when nothing was
// appended.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      const char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        // A run of n backslashes before a quote gives n/2 backslashes, and an odd n also makes the
        // quote literal. Example: three backslashes and a quote give one backslash and a literal
        // quote. Two backslashes give one backslash, and the quote then toggles quoting.
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
          // An even count leaves the quote to toggle quoting below.
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, two quotes in a row give one literal quote and quoting stays on: "a""b"
        // gives a"b.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

namespace {

// Returns a descriptor that becomes readable when the process ends. It returns -1 where the
// headers lack the call, and Wait then falls back to timed waitpid checks.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// A monotonic clock keeps deadlines from moving when the wall clock is set.
uint64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}

// Resetting fd to -1 means a later call closes nothing twice.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  int pidfd = -1;
  int out = -1;  // read end of the captured output
  bool reaped = false;
  int exitCode = -1;
  int signal = 0;  // the signal that ended the child, 0 when it exited

  // A child that was never reaped is killed with its whole group (the negative pid) and waited
  // for. Dropping a Process therefore leaves neither a running child nor a zombie.
  ~State() {
    if (pid > 0 && !reaped) {
      ::kill(-pid, SIGKILL);
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    CloseFd(pidfd);
    CloseFd(out);
  }

  void Record(int status) {
    reaped = true;
    if (WIFEXITED(status)) {
      exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      // A death by signal is reported as 128 plus the signal number. On Linux SIGTERM (15) gives
      // 143, the same as exit 143, so only the signal field tells the two apart.
      exitCode = 128 + WTERMSIG(status);
      signal = WTERMSIG(status);
    }
  }

  // Reaps the child when it has ended: 1 ended, 0 still running, -1 failed.
  int TryReap() {
    int status;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      Record(status);
      return 1;
    }
    if (r == 0) return 0;
    // exitCode stays -1, so any later Wait returns kFailed.
    reaped = true;  // ECHILD: someone else reaped it; the code is unknown
    SetLastError(err::kInvalidFunction);
    return -1;
  }

  // Reads at most one chunk per call. Bytes beyond keep are read and dropped, so a child writing a
  // lot never blocks on a full pipe. End of file or a hard error closes the descriptor, which
  // removes it from later polls.
  void ReadSome(std::string* output, size_t keep) {
    char buf[65536];
    const ssize_t r = ::read(out, buf, sizeof buf);
    if (r > 0) {
      if (output && output->size() < keep) {
        output->append(buf, std::min(static_cast<size_t>(r), keep - output->size()));
      }
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      CloseFd(out);
    }
  }
};

Process::Process() = default;
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

bool Process::valid() const { return state_ != nullptr; }
int Process::pid() const { return state_ ? state_->pid : -1; }
int Process::ExitCode() const { return state_ ? state_->exitCode : -1; }

int Process::EndSignal() const { return state_ ? state_->signal : 0; }

ProcessWait Process::Wait(uint32_t ms, std::string* output, size_t keep, uint32_t drainMs) {
  if (!state_) {
    SetLastError(err::kInvalidHandle);
    return ProcessWait::kFailed;
  }
  State& s = *state_;
  // A Wait after the end returns the stored result at once.
  if (s.reaped) return s.exitCode >= 0 ? ProcessWait::kExited : ProcessWait::kFailed;
  // 0xFFFFFFFF means wait without limit.
  const bool infinite = ms == 0xFFFFFFFFu;
  const uint64_t deadline = NowMs() + ms;
  for (;;) {
    int timeout = -1;
    if (!infinite) {
      const uint64_t now = NowMs();
      if (now >= deadline) {
        const int r = s.TryReap();  // it may have ended just now
        if (r == 1) break;
        if (r < 0) return ProcessWait::kFailed;
        return ProcessWait::kTimedOut;
      }
      // poll takes an int, so a long remaining time is capped at 2^30 ms; the loop recomputes the
      // time after each wake.
      timeout = static_cast<int>(std::min<uint64_t>(deadline - now, 1u << 30));
    }
    struct pollfd fds[2];
    nfds_t count = 0;
    int childSlot = -1, outSlot = -1;
    // The pidfd and the pipe share one poll, so output is drained while the end is awaited.
    if (s.pidfd >= 0) {
      childSlot = static_cast<int>(count);
      fds[count++] = {s.pidfd, POLLIN, 0};
    } else if (timeout < 0 || timeout > 10) {
      timeout = 10;  // no process descriptor: look at the child every 10 ms
    }
    if (s.out >= 0) {
      outSlot = static_cast<int>(count);
      fds[count++] = {s.out, POLLIN, 0};
    }
    const int r = ::poll(fds, count, timeout);
    // EINTR just goes round the loop, where the deadline is checked again.
    if (r < 0 && errno != EINTR) {
      FailWithErrno(errno);
      return ProcessWait::kFailed;
    }
    if (r > 0 && outSlot >= 0 && fds[outSlot].revents) s.ReadSome(output, keep);
    // Without a pidfd, waitpid runs on every pass, at most 10 ms apart.
    if (childSlot < 0 || (r > 0 && fds[childSlot].revents)) {
      const int reaped = s.TryReap();
      if (reaped == 1) break;
      if (reaped < 0) return ProcessWait::kFailed;
    }
  }
  // The child has ended: read what is left, within the drain time.
  const uint64_t drainEnd = NowMs() + drainMs;
  // A grandchild that inherited the pipe can keep it open after the child ends. drainMs bounds how
  // long its output is awaited.
  while (s.out >= 0) {
    const uint64_t now = NowMs();
    if (now >= drainEnd) break;
    struct pollfd fd = {s.out, POLLIN, 0};
    const int r = ::poll(&fd, 1, static_cast<int>(drainEnd - now));
    if (r < 0 && errno != EINTR) break;
    if (r > 0) s.ReadSome(output, keep);
  }
  // Output after this point is not collected.
  CloseFd(s.out);
  return ProcessWait::kExited;
}

// Kills the child's process group, then blocks until the child is reaped. ESRCH means the group is
// already gone and is not an error. On any other failure only the child itself is signalled, and
// false is returned.
bool Process::Terminate() {
  if (!state_) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  State& s = *state_;
  bool ok = true;
  if (::kill(-s.pid, SIGKILL) != 0 && errno != ESRCH) {
    FailWithErrno(errno);
    ok = false;
    ::kill(s.pid, SIGKILL);
  }
  if (!s.reaped) {
    int status;
    pid_t r;
    do {
      r = ::waitpid(s.pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == s.pid) {
      s.Record(status);
    } else {
      // A failed waitpid still marks the child reaped, so it is never waited on again.
      s.reaped = true;
    }
  }
  CloseFd(s.out);
  return ok;
}

Process Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  Process p;
  // An empty argv or program name fails as file not found without starting anything.
  if (argv.empty() || argv[0].empty()) {
    SetLastError(err::kFileNotFound);
    return p;
  }
  // An injected failure reports errno through the same mapping as a real spawn failure.
  if (fault::ShouldFail(fault::Op::kSpawn)) {
    SetLastError(ErrorFromSpawnErrno(errno));
    return p;
  }
  std::string program = argv[0];
  // A name with a slash or backslash is a path, converted and run directly. A bare name is looked
  // up on PATH by posix_spawnp.
  const bool hasPath = program.find_first_of("/\\") != std::string::npos;
  if (hasPath) {
    std::string native;
    if (!fs::ToNativePath(program, &native)) return p;
    program = native;
  }

  int pipeFds[2] = {-1, -1};
  // O_CLOEXEC keeps both pipe ends out of other children. The child still gets the write end on
  // stdout, because the copy made by dup2 does not carry close-on-exec.
  if (options.captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    FailWithErrno(errno);
    return p;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Stdin always reads /dev/null. When capturing, stderr also goes to /dev/null, so only stdout
  // reaches the pipe.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Closes every descriptor from 3 up in the child, so nothing the parent holds open is inherited.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // The child starts with no blocked signals and with these signals at their default action,
  // whatever the parent set.
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 puts the child in a new process group whose id is its pid, the group that kill(-pid)
  // in Terminate and the destructor signals.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  args.push_back(program.data());
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = hasPath
                     ? ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ)
                     : ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copy of the write end is closed, so the read end sees end of file once the child
  // and everything it started close theirs.
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  if (rc != 0) {
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    if (rc == ENOENT && hasPath) {
      fs::detail::SetErrorForPath(rc, program);  // 3 when a folder of the path is missing
    } else {
      SetLastError(ErrorFromSpawnErrno(rc));
    }
    return p;
  }
  p.state_ = std::make_unique<Process::State>();
  p.state_->pid = pid;
  p.state_->out = pipeFds[0];
  // If pidfd_open fails, pidfd stays -1 and Wait checks the child on a timer instead.
  p.state_->pidfd = PidfdOpen(pid);
  if (p.state_->pidfd >= 0) ::fcntl(p.state_->pidfd, F_SETFD, FD_CLOEXEC);
  return p;
}

}  // namespace ksp
