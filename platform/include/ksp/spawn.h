// Child processes started from a command line, never through a shell.
//
// SplitCommandLine breaks a command line into arguments by the rules the
// original platform's C runtime uses: arguments are separated by blanks and
// tabs; a double quote starts or ends a quoted stretch (blanks inside it do not
// separate); 2n backslashes followed by a quote give n backslashes and the
// quote toggles quoting; 2n+1 backslashes followed by a quote give n
// backslashes and a literal quote; backslashes not followed by a quote are
// literal; inside a quoted stretch, "" gives one literal quote.
//
// Spawn starts argv[0] with posix_spawn (a PATH search when it holds no "/"):
//   - the child gets its own process group, so Terminate ends its children too;
//   - no descriptor of the parent is inherited but 0, 1 and 2: standard input is
//     the null device; with captureOutput standard output is a pipe read by
//     Wait and standard error the null device, else both are the parent's;
//   - the signal mask is emptied and the usual terminal and pipe signals are set
//     to their default action, whatever the host did with them.
// The start goes through the fault seam (fault.h, operation "spawn").
//
// A Process owns the child: its destructor kills the group and reaps the child
// when it is still running, so no path leaves a zombie or a stray process.
// Waits use a process descriptor (pidfd), so they do not depend on SIGCHLD; a
// host that sets SIGCHLD to SIG_IGN makes the kernel reap the child, and the
// exit code is then unknown (Wait fails with last error 1).
// Thread safety: a Process belongs to one thread at a time; Spawn and
// SplitCommandLine may be called from any thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp {

std::vector<std::string> SplitCommandLine(std::string_view line);

struct SpawnOptions {
  bool captureOutput = false;
};

enum class ProcessWait { kExited, kTimedOut, kFailed };

class Process {
 public:
  Process();
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool valid() const;
  int pid() const;

  // Waits up to ms milliseconds (0xFFFFFFFF: no limit) for the child to end,
  // meanwhile reading its captured output: the first keep bytes are appended to
  // *output (which may be null), the rest is read and discarded, so a chatty
  // child never blocks on a full pipe. After the exit the output is read to its
  // end, but for at most drainMs more milliseconds (a grandchild may hold the
  // pipe open). kExited: ExitCode() tells the code. kTimedOut: the child still
  // runs (call Terminate). kFailed: last error set.
  ProcessWait Wait(uint32_t ms, std::string* output, size_t keep, uint32_t drainMs = 200);

  // The exit status (0-255), or 128 + the signal number for a child ended by a
  // signal. -1 before a successful Wait.
  int ExitCode() const;
  // The signal that ended the child, 0 when it exited (or before a successful
  // Wait): an exit code of 128 + N from the child itself is not a signal.
  int EndSignal() const;

  // Kills the child's whole process group and reaps the child. False (last
  // error set) only when the kill itself failed for another reason than the
  // group being gone already.
  bool Terminate();

 private:
  friend Process Spawn(const std::vector<std::string>& argv, const SpawnOptions& options);
  struct State;
  std::unique_ptr<State> state_;
};

// Starts a child. An invalid Process with last error on failure: 2 (program
// not found; also an empty argv or an empty program name), 3 (a folder of its
// path missing), 5 (not executable), 193 (not a program), 8 (no memory or
// process slots).
Process Spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

}  // namespace ksp

#pragma GCC visibility pop
