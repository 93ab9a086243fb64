// The calling process: its id, the account it runs as, the machine's name,
// and whether a standard stream is a terminal.
//
// Account and host name lookups pass the fault seam of fault.h ("account").
// Failures return false with the last error set. Thread safety: any thread.
#pragma once
#include <cstdint>
#include <string>

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp {

uint32_t GetProcessId() noexcept;

// Whether a process with this id runs on this machine now (a process of
// another account counts). Ids are reused: true may name a later process.
bool ProcessIsRunning(uint32_t pid) noexcept;

// The name of the account the calling thread runs as (the effective user).
// False (last error 1332, "no mapping") when the account has no name.
bool GetAccountName(std::string* name);

// The machine's host name as the system reports it (possibly with a domain).
bool GetHostName(std::string* name);

enum class StdStream { kInput, kOutput, kError };
bool IsTerminal(StdStream stream) noexcept;

}  // namespace ksp

#pragma GCC visibility pop
