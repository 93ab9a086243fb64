// Last error: a thread-local error number with the Windows meanings.
//
// Every failing platform call sets the calling thread's last error to one of
// the numbers below (stored texts such as "%s error: %d" and control flow in
// the modules use these numbers, never errno). Successful calls leave it as it
// was unless their contract says otherwise. Thread safety: per thread.
#pragma once
#include <cstdint>

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp {

namespace err {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kInvalidFunction = 1;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kTooManyOpenFiles = 4;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kInvalidData = 13;
inline constexpr uint32_t kNoMoreFiles = 18;
inline constexpr uint32_t kWriteFault = 29;
inline constexpr uint32_t kReadFault = 30;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kLockViolation = 33;
inline constexpr uint32_t kHandleEof = 38;
inline constexpr uint32_t kNotSupported = 50;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kBrokenPipe = 109;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kInsufficientBuffer = 122;
inline constexpr uint32_t kInvalidName = 123;
inline constexpr uint32_t kModNotFound = 126;
inline constexpr uint32_t kProcNotFound = 127;
inline constexpr uint32_t kDirNotEmpty = 145;
inline constexpr uint32_t kBadPathname = 161;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kBadExeFormat = 193;
inline constexpr uint32_t kFilenameExcedRange = 206;
inline constexpr uint32_t kMoreData = 234;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kNoMoreItems = 259;
inline constexpr uint32_t kNotOwner = 288;
inline constexpr uint32_t kDllInitFailed = 1114;
inline constexpr uint32_t kBadDatabase = 1009;  // registry hive unusable
inline constexpr uint32_t kKeyDeleted = 1018;
inline constexpr uint32_t kIoDevice = 1117;    // an I/O device error
inline constexpr uint32_t kNoneMapped = 1332;  // no such account
inline constexpr uint32_t kTimeout = 1460;
// Socket errors keep their Winsock numbers.
inline constexpr uint32_t kWsaTimedOut = 10060;
inline constexpr uint32_t kWsaConnRefused = 10061;
inline constexpr uint32_t kWsaConnReset = 10054;
inline constexpr uint32_t kWsaHostNotFound = 11001;
}  // namespace err

// The calling thread's last error.
uint32_t GetLastError() noexcept;
void SetLastError(uint32_t code) noexcept;

// The Windows number for an errno value (ENOENT -> 2, EACCES -> 5, EEXIST -> 80,
// ENAMETOOLONG -> 206, ENOSPC -> 112, ...). Unknown values map to 1.
uint32_t ErrorFromErrno(int errnum) noexcept;

// The Windows number for an errno value from starting a process: as
// ErrorFromErrno, except that EAGAIN (a process or thread limit reached) is 8,
// as process creation reports it there, not the socket time-out.
uint32_t ErrorFromSpawnErrno(int errnum) noexcept;

// Sets the last error from errno and returns false; a convenience for failure paths.
bool FailWithErrno(int errnum) noexcept;

// A short English description of a Windows error number, as the system's message
// table would give it ("The system cannot find the file specified.").
const char* ErrorMessage(uint32_t code) noexcept;

}  // namespace ksp

#pragma GCC visibility pop
