// Process identity, account and host names.
#include "ksp/process.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "ksp/error.h"
#include "ksp/fault.h"

namespace ksp {

uint32_t GetProcessId() noexcept { return static_cast<uint32_t>(::getpid()); }

bool ProcessIsRunning(uint32_t pid) noexcept {
  // Pid 0 and values above INT32_MAX are refused, because as a pid_t they would make kill signal a
  // process group instead of one process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  // Signal 0 only checks that the process exists. EPERM means it exists but belongs to another
  // account, so it still counts as running.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool GetAccountName(std::string* name) {
  name->clear();
  if (fault::ShouldFail(fault::Op::kAccount)) return FailWithErrno(errno);
  const uid_t uid = ::geteuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // When sysconf gives no size, the buffer starts at 16384 bytes. On ERANGE it doubles, but growth
  // stops once it reaches 1 MiB.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int r;
  while ((r = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // An error, no passwd entry for the effective uid, or a null name all report kNoneMapped.
  if (r != 0 || found == nullptr || found->pw_name == nullptr) {
    SetLastError(err::kNoneMapped);
    return false;
  }
  name->assign(found->pw_name);
  return true;
}

bool GetHostName(std::string* name) {
  name->clear();
  if (fault::ShouldFail(fault::Op::kAccount)) return FailWithErrno(errno);
  char host[256] = {};
  // Only 255 bytes are offered out of the zeroed 256-byte buffer, so the last byte stays NUL and a
  // cut-off name is still terminated.
  if (::gethostname(host, sizeof host - 1) != 0) return FailWithErrno(errno);
  name->assign(host);
  return true;
}

bool IsTerminal(StdStream stream) noexcept {
  const int fd = stream == StdStream::kInput    ? STDIN_FILENO
                 : stream == StdStream::kOutput ? STDOUT_FILENO
                                                : STDERR_FILENO;
  return ::isatty(fd) == 1;
}

}  // namespace ksp
