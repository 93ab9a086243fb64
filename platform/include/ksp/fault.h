// Fault injection for tests: makes the Nth file-system call of a kind fail.
//
// Every file-system call of the platform (files.h, folder.h, replace.h; the
// registry's file access excluded), every file lock ("lock"), mode change
// ("chmod") and account or host name lookup ("account") passes through a
// counter per operation. Arm(op, n, errnum) makes the
// nth call of that operation from now (1 = the next one) fail with errnum as if
// the system had refused it; the counter then disarms itself. Process-wide.
// Environment: KESTRUM_FAULT="op:n:errno[,op:n:errno...]" arms faults at start-up,
// so tests can fault a child process (e.g. KESTRUM_FAULT=rename:1:13).
#pragma once
#include <string_view>

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp::fault {

enum class Op { kOpen, kRead, kWrite, kFsync, kClose, kRename, kUnlink, kMkdir, kRmdir, kStat, kOpendir, kLock, kChmod, kAccount,
                kSpawn,  // starting a child process (spawn.h)
                kLogon,  // a network logon (logon.h): fails with the armed number as its error code
                kCount };

void Arm(Op op, int nth, int errnum);
void DisarmAll();
// Used by the platform's wrappers: true (errno set) when this call must fail.
bool ShouldFail(Op op);
// Parses a KESTRUM_FAULT-style text; false when malformed.
bool ArmFromText(std::string_view text);

}  // namespace ksp::fault

#pragma GCC visibility pop
