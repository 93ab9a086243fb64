// The process list and process handles, as the installer needs them to end
// running programs by executable name.
//
// ListProcesses walks /proc live: processes may appear and go during the walk.
// Each entry names the executable by the base name of the process's "exe" link
// (a trailing " (deleted)" removed, as it shows when the binary was replaced on
// disk), or by its 15-character "comm" name when the link cannot be read (a
// process of another account, read without privilege). A process whose main
// thread has ended while other threads run on is named by a live thread's link.
// Kernel threads have no executable and are not listed.
//
// A ProcessHandle pins one process through a pidfd, so a signal sent through it
// can never reach a later process that reuses the pid. Open re-checks the
// process's identity (start time and name) after pinning it.
//
// Fault injection: the /proc walk counts as an "opendir" call, opening a process
// as an "open" call (ksp/fault.h).
// Thread safety: every function may be called from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#pragma GCC visibility push(default)

namespace ksp::proc {

struct ProcessEntry {
  int pid = 0;
  std::string exeName;     // base name of the executable
  uint64_t startTime = 0;  // clock ticks after boot (field 22 of /proc/PID/stat)
};

// false with last error set when /proc cannot be listed.
bool ListProcesses(std::vector<ProcessEntry>* out);

// The executable's file name for a /proc "exe" link target: its base name with a
// trailing " (deleted)" removed.
std::string ExeNameFromLink(const std::string& target);

// The full path of this process's executable.
std::string CurrentExecutablePath();

class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& o) noexcept : fd_(o.fd_), pid_(o.pid_) { o.fd_ = -1; }
  ProcessHandle& operator=(ProcessHandle&& o) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // Pins the process of the entry and checks that it is still that process (same
  // start time and executable name) and that this process may signal it. An
  // invalid handle with last error 5 when it may not be signalled, 87 when the
  // pid now names another process, 2 when it has gone.
  static ProcessHandle Open(const ProcessEntry& entry);

  bool valid() const { return fd_ >= 0; }
  int pid() const { return pid_; }
  // Ends the process at once (SIGKILL: the process cannot refuse; its parent sees
  // "killed by signal 9", not an exit code). false with last error on failure.
  bool Terminate();
  // Waits up to ms milliseconds for the process to end: true when it has ended.
  bool WaitForExit(uint32_t ms);

 private:
  int fd_ = -1;
  int pid_ = 0;
};

// Raises the capabilities to signal and inspect processes of other accounts
// (CAP_KILL, CAP_SYS_PTRACE) from the permitted into the effective set, where
// the process holds them. Failures are ignored.
void EnableProcessControlPrivileges() noexcept;

}  // namespace ksp::proc

#pragma GCC visibility pop
