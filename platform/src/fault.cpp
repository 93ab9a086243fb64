// Fault injection: counters per file-system operation.
//
// The fast path (nothing armed for the operation) is one relaxed atomic load,
// so the seam costs nothing in production. Armed faults live in a small table
// per operation under a mutex; several may be pending for one operation
// ("write:1:28,write:3:28" fails the first and the third write).
#include "ksp/fault.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <array>
#include <atomic>
#include <mutex>

namespace ksp::fault {
namespace {

constexpr int kOps = static_cast<int>(Op::kCount);
constexpr size_t kMaxPending = 16;

struct Pending {
  int remaining;  // calls until this one fires (1 = the next)
  int errnum;
};

struct OpState {
  std::atomic<int> armed{0};  // number of pending faults
  std::mutex mu;
  std::array<Pending, kMaxPending> pending{};
};

OpState g_ops[kOps];

constexpr const char* kOpNames[kOps] = {"open",   "read",    "write", "fsync", "close",   "rename",
                                        "unlink", "mkdir",   "rmdir", "stat",  "opendir", "lock",
                                        "chmod",  "account", "spawn", "logon"};

struct ErrnoName {
  const char* name;
  int value;
};
constexpr ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},         {"ENOENT", ENOENT},   {"EIO", EIO},
    {"EBADF", EBADF},         {"EAGAIN", EAGAIN},   {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},       {"EBUSY", EBUSY},     {"EEXIST", EEXIST},
    {"EXDEV", EXDEV},         {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR},
    {"EINVAL", EINVAL},       {"EMFILE", EMFILE},   {"ENOSPC", ENOSPC},
    {"EROFS", EROFS},         {"EDQUOT", EDQUOT},   {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOTEMPTY", ENOTEMPTY}, {"ETXTBSY", ETXTBSY}, {"EINTR", EINTR},
};

bool ParseInt(std::string_view s, int* out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool ParseOp(std::string_view s, Op* out) {
  for (int i = 0; i < kOps; ++i) {
    if (s == kOpNames[i]) {
      *out = static_cast<Op>(i);
      return true;
    }
  }
  return false;
}

bool ParseErrno(std::string_view s, int* out) {
  if (ParseInt(s, out)) return *out > 0;
  for (const auto& e : kErrnoNames) {
    if (s == e.name) {
      *out = e.value;
      return true;
    }
  }
  return false;
}

// Arms KESTRUM_FAULT once when the platform library is loaded, so a test can
// fault a child process it starts.
struct EnvArm {
  EnvArm() {
    if (const char* text = std::getenv("KESTRUM_FAULT"); text && *text) ArmFromText(text);
  }
} g_envArm;

}  // namespace

void Arm(Op op, int nth, int errnum) {
  int i = static_cast<int>(op);
  if (i < 0 || i >= kOps || nth < 1 || errnum <= 0) return;
  OpState& s = g_ops[i];
  std::lock_guard<std::mutex> lock(s.mu);
  int n = s.armed.load(std::memory_order_relaxed);
  if (static_cast<size_t>(n) >= kMaxPending) return;
  s.pending[n] = Pending{nth, errnum};
  s.armed.store(n + 1, std::memory_order_release);
}

void DisarmAll() {
  for (auto& s : g_ops) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.armed.store(0, std::memory_order_release);
  }
}

int PendingCount(Op op) {
  int i = static_cast<int>(op);
  if (i < 0 || i >= kOps) return 0;
  OpState& s = g_ops[i];
  std::lock_guard<std::mutex> lock(s.mu);
  return s.armed.load(std::memory_order_relaxed);
}

bool ShouldFail(Op op) {
  int i = static_cast<int>(op);
  if (i < 0 || i >= kOps) return false;
  OpState& s = g_ops[i];
  if (s.armed.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> lock(s.mu);
  int n = s.armed.load(std::memory_order_relaxed);
  int fire = -1;
  for (int k = 0; k < n; ++k) {
    if (--s.pending[k].remaining == 0 && fire < 0) fire = k;
  }
  // Faults that fire together: the first fires now, the others on the next call.
  for (int k = 0; k < n; ++k) {
    if (k != fire && s.pending[k].remaining <= 0) s.pending[k].remaining = 1;
  }
  if (fire < 0) return false;
  int errnum = s.pending[fire].errnum;
  for (int k = fire; k + 1 < n; ++k) s.pending[k] = s.pending[k + 1];
  s.armed.store(n - 1, std::memory_order_release);
  errno = errnum;
  return true;
}

bool ArmFromText(std::string_view text) {
  struct Item {
    Op op;
    int nth;
    int errnum;
  };
  std::vector<Item> items;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) return false;  // trailing comma
    size_t c1 = entry.find(':');
    if (c1 == std::string_view::npos) return false;
    size_t c2 = entry.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return false;
    Item item{};
    if (!ParseOp(entry.substr(0, c1), &item.op)) return false;
    if (!ParseInt(entry.substr(c1 + 1, c2 - c1 - 1), &item.nth) || item.nth < 1) return false;
    if (!ParseErrno(entry.substr(c2 + 1), &item.errnum)) return false;
    items.push_back(item);
  }
  if (items.empty()) return false;
  for (const auto& item : items) Arm(item.op, item.nth, item.errnum);
  return true;
}

}  // namespace ksp::fault
