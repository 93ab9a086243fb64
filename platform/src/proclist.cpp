// The process list from /proc and pidfd-based process handles.
#include "ksp/proclist.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ksp/error.h"
#include "ksp/fault.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace ksp::proc {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

bool ReadSmallFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  out->clear();
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > 64 * 1024) break;
  }
  ::close(fd);
  return true;
}

// Fields of /proc/PID/stat after the parenthesised command name, which may
// itself hold blanks and parentheses: the name ends at the last ')'.
struct StatFields {
  std::string comm;
  uint64_t startTime = 0;
  unsigned long flags = 0;
};

bool ReadStat(int pid, StatFields* out) {
  std::string text;
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", &text)) return false;
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  out->comm = text.substr(open + 1, close - open - 1);
  // After ") " come field 3 (state) onwards; flags is field 9, starttime field 22.
  const char* p = text.c_str() + close + 1;
  int field = 2;
  while (*p && field < 22) {
    while (*p == ' ') ++p;
    ++field;
    const char* start = p;
    while (*p && *p != ' ') ++p;
    if (field == 9) out->flags = std::strtoul(start, nullptr, 10);
    if (field == 22) out->startTime = std::strtoull(start, nullptr, 10);
  }
  return field == 22;
}

constexpr unsigned long kPfKthread = 0x00200000;

// The exe link of a live thread of the process other than its main thread. A
// main thread that ended on its own (pthread_exit) leaves its exe link empty
// while the other threads run on. -1 with errno ENOENT when there is none.
ssize_t ReadTaskExeLink(int pid, char* target, size_t size) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, DirCloser> dir(::opendir(tasks.c_str()));
  if (!dir) {
    errno = ENOENT;
    return -1;
  }
  int lastError = ENOENT;
  while (dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (std::strtol(e->d_name, nullptr, 10) == pid) continue;
    const std::string link = tasks + "/" + e->d_name + "/exe";
    ssize_t n = ::readlink(link.c_str(), target, size);
    if (n > 0) return n;
    if (errno != ENOENT) lastError = errno;
  }
  errno = lastError;
  return -1;
}

bool ReadEntry(int pid, ProcessEntry* out) {
  StatFields st;
  if (!ReadStat(pid, &st)) return false;
  if (st.flags & kPfKthread) return false;
  char target[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0 && errno == ENOENT) n = ReadTaskExeLink(pid, target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    out->exeName = ExeNameFromLink(target);
  } else if (errno == ENOENT) {
    return false;  // gone, or a zombie without an executable
  } else {
    out->exeName = st.comm;  // another account's process, seen without privilege
  }
  out->pid = pid;
  out->startTime = st.startTime;
  return true;
}

}  // namespace

// A link to an executable that was replaced or removed on disk ends in " (deleted)".
std::string StripDeleted(std::string t) {
  static constexpr char kDeleted[] = " (deleted)";
  constexpr size_t kLen = sizeof kDeleted - 1;
  if (t.size() >= kLen && t.compare(t.size() - kLen, kLen, kDeleted) == 0)
    t.resize(t.size() - kLen);
  return t;
}

std::string ExeNameFromLink(const std::string& target) {
  std::string t = StripDeleted(target);
  size_t slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

bool ListProcesses(std::vector<ProcessEntry>* out) {
  out->clear();
  if (fault::ShouldFail(fault::Op::kOpendir)) return FailWithErrno(errno);
  std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));
  if (!dir) return FailWithErrno(errno);
  while (dirent* e = ::readdir(dir.get())) {
    const char* name = e->d_name;
    if (*name < '1' || *name > '9') continue;
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid > INT32_MAX) continue;
    ProcessEntry entry;
    if (ReadEntry(static_cast<int>(pid), &entry)) out->push_back(std::move(entry));
  }
  return true;
}

std::string CurrentExecutablePath() {
  char target[4096];
  ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
  if (n <= 0) return {};
  target[n] = '\0';
  return StripDeleted(target);
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    pid_ = o.pid_;
    o.fd_ = -1;
  }
  return *this;
}

ProcessHandle ProcessHandle::Open(const ProcessEntry& entry) {
  ProcessHandle h;
  if (fault::ShouldFail(fault::Op::kOpen)) {
    FailWithErrno(errno);
    return h;
  }
  long fd = ::syscall(SYS_pidfd_open, entry.pid, 0);
  if (fd < 0) {
    FailWithErrno(errno == ESRCH ? ENOENT : errno);
    return h;
  }
  h.fd_ = static_cast<int>(fd);
  h.pid_ = entry.pid;
  // The pidfd now pins whatever process holds the pid; make sure it is still the
  // one that was listed.
  ProcessEntry now;
  if (!ReadEntry(entry.pid, &now)) {
    h = ProcessHandle();
    SetLastError(err::kFileNotFound);
    return h;
  }
  if (now.startTime != entry.startTime || now.exeName != entry.exeName) {
    h = ProcessHandle();
    SetLastError(err::kInvalidParameter);
    return h;
  }
  if (::syscall(SYS_pidfd_send_signal, h.fd_, 0, nullptr, 0) != 0) {
    int e = errno;
    h = ProcessHandle();
    FailWithErrno(e == ESRCH ? ENOENT : e);
    return h;
  }
  return h;
}

bool ProcessHandle::Terminate() {
  if (fd_ < 0) {
    SetLastError(err::kInvalidHandle);
    return false;
  }
  if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) != 0) return FailWithErrno(errno);
  return true;
}

bool ProcessHandle::WaitForExit(uint32_t ms) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(ms > INT32_MAX ? INT32_MAX : ms));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

void EnableProcessControlPrivileges() noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  for (int cap : {CAP_KILL, CAP_SYS_PTRACE}) {
    uint32_t bit = 1u << (cap % 32);
    auto& d = data[cap / 32];
    if (d.permitted & bit) d.effective |= bit;
  }
  ::syscall(SYS_capset, &header, data);
}

}  // namespace ksp::proc
