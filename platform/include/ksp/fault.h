// Fault injection for tests: makes the Nth file-system call of a kind fail.
//
// Every file-system call of the platform (files.h, folder.h, replace.h; the
// registry's file access excluded), every file lock ("lock"), mode change
// ("chmod"), account or host name lookup ("account"), child process start
// ("spawn") and network logon ("logon") passes through a counter per operation. Arm(op, n, errnum)
// makes the nth call of that operation from now (1 = the next one) fail with errnum as if the
// system had refused it; the counter then disarms itself. Process-wide. Environment:
// KESTRUM_FAULT="op:n:errno[,op:n:errno...]" arms faults at start-up, so tests can fault a child
// process (e.g. KESTRUM_FAULT=rename:1:13). Errors: Arm ignores an unknown operation, an nth below
// 1, an errnum of 0 or less, and a seventeenth pending fault of one operation; ArmFromText arms
// nothing unless the whole text is well formed. Nothing sets the last error.
// Thread safety: any thread; each operation's pending faults are guarded by a
// mutex of their own, and a call with nothing armed costs one atomic load. A
// fault fires on whichever thread makes the nth call, so a test that arms one
// keeps other threads away from that operation.
#pragma once
#include <string_view>

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp::fault {

enum class Op {
  kOpen,
  kRead,
  kWrite,
  kFsync,
  kClose,
  kRename,
  kUnlink,
  kMkdir,
  kRmdir,
  kStat,
  kOpendir,
  kLock,
  kChmod,
  kAccount,
  kSpawn,  // starting a child process (spawn.h)
  kLogon,  // a network logon (logon.h): fails with the armed number as its error code
  kCount
};

void Arm(Op op, int nth, int errnum);
// Drops every pending fault of every operation.
void DisarmAll();
// The faults of the operation armed and not fired yet (a test tells by it
// whether the calls it made reached the nth).
int PendingCount(Op op);
// Used by the platform's wrappers: true (errno set) when this call must fail.
bool ShouldFail(Op op);
// Parses a KESTRUM_FAULT-style text; false when malformed.
bool ArmFromText(std::string_view text);

}  // namespace ksp::fault

#pragma GCC visibility pop
