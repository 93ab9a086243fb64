// The calling thread's last error, the errno translation and the message table.
#include "ksp/error.h"

#include <cerrno>

namespace ksp {

namespace {
// Each thread has its own last error, starting at 0, so a failure in one thread never changes what
// another reads.
thread_local uint32_t t_lastError = 0;

struct Message {
  uint32_t code;
  const char* text;
};

// The texts the system's message table gives for the numbers the platform and
// the modules use.
constexpr Message kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33,
     "The process cannot access the file because another process has locked a portion of the "
     "file."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {206, "The filename or extension is too long."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {1009, "The configuration registry database is corrupt."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1114, "A dynamic link library (DLL) initialization routine failed."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1460, "This operation returned because the timeout period expired."},
    {1921, "The name of the file cannot be resolved by the system."},
    {10048,
     "Only one usage of each socket address (protocol/network address/port) is normally "
     "permitted."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10057,
     "A request to send or receive data was disallowed because the socket is not "
     "connected and (when sending on a datagram socket using a sendto call) no address "
     "was supplied."},
    {10060,
     "A connection attempt failed because the connected party did not properly respond "
     "after a period of time, or established connection failed because connected host "
     "has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {11001, "No such host is known."},
};
}  // namespace

// Reading does not reset the value; it stays until the next SetLastError in the same thread.
uint32_t GetLastError() noexcept { return t_lastError; }

void SetLastError(uint32_t code) noexcept { t_lastError = code; }

// Several errno values share one number (EACCES, EPERM and EISDIR all give access denied). Numbers
// without a named constant are those of kMessages: EROFS gives 19, "The media is write protected."
uint32_t ErrorFromErrno(int errnum) noexcept {
  switch (errnum) {
    case 0:
      return err::kSuccess;
    case ENOENT:
      return err::kFileNotFound;
    case ENOTDIR:
      return err::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return err::kAccessDenied;
    case EROFS:
      return 19;
    case EEXIST:
      return err::kFileExists;
    case ENAMETOOLONG:
      return err::kFilenameExcedRange;
    case ENOSPC:
    case EDQUOT:
      return err::kDiskFull;
    case EBUSY:
    case ETXTBSY:
      return err::kSharingViolation;
    case ENOMEM:
      return err::kNotEnoughMemory;
    case EMFILE:
    case ENFILE:
      return err::kTooManyOpenFiles;
    case EBADF:
      return err::kInvalidHandle;
    case EINVAL:
    case EFAULT:
    case ERANGE:
      return err::kInvalidParameter;
    case ENOTEMPTY:
      return err::kDirNotEmpty;
    // A rename across file systems gives 17, whose text is "The system cannot move the file to a
    // different disk drive."; ELOOP gives 1921 and EIO 1117 the same way.
    case EXDEV:
      return 17;
    case ELOOP:
      return 1921;
    case EIO:
      return 1117;
    case ENOEXEC:
      return err::kBadExeFormat;
    case ENOSYS:
    case EOPNOTSUPP:
      return err::kNotSupported;
    case EPIPE:
      return err::kBrokenPipe;
    // Descriptors of the platform are blocking; EAGAIN comes from the send and
    // receive time-outs of sockets, which Winsock reports as a time-out.
    case EAGAIN:
    // A connect time-out and a socket receive time-out report the same number.
    case ETIMEDOUT:
      return err::kWsaTimedOut;
    case ECONNREFUSED:
      return err::kWsaConnRefused;
    case ECONNRESET:
      return err::kWsaConnReset;
    case ECONNABORTED:
      return 10053;
    case ENOTCONN:
      return 10057;
    case EADDRINUSE:
      return 10048;
    case ENETUNREACH:
      return 10051;
    case EHOSTUNREACH:
      return 10065;
    // Any errno not listed above gives kInvalidFunction.
    default:
      return err::kInvalidFunction;
  }
}

// A spawn failing with EAGAIN has run out of processes or memory rather than timed out, so it
// gives kNotEnoughMemory instead of the socket time-out.
uint32_t ErrorFromSpawnErrno(int errnum) noexcept {
  return errnum == EAGAIN ? err::kNotEnoughMemory : ErrorFromErrno(errnum);
}

// Returns false so a failing step reads as return FailWithErrno(errno); errnum must be captured
// before any other call can change errno.
bool FailWithErrno(int errnum) noexcept {
  SetLastError(ErrorFromErrno(errnum));
  return false;
}

// Linear search of kMessages; a code not listed, such as 9, gives "Unknown error.". The text is a
// string literal that lives for the whole program, and 193's "%1" is returned as written.
const char* ErrorMessage(uint32_t code) noexcept {
  for (const Message& m : kMessages) {
    if (m.code == code) return m.text;
  }
  return "Unknown error.";
}

}  // namespace ksp
