/*
 * Checks the last-error store and its tables: that each thread keeps its own code, how errno
 * values map to system codes in general and when starting a process, and which message each code
 * gets.
 */
#include "ksp/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

TEST(LastError, IsPerThread) {
  ksp::SetLastError(5);
  uint32_t seen = 99;
  std::thread([&] {
    seen = ksp::GetLastError();
    ksp::SetLastError(2);
  }).join();
  // The new thread starts at 0, not the 5 set before it, and its own 2 leaves this thread's 5
  // alone.
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(ksp::GetLastError(), 5u);
}

TEST(LastError, ErrnoTranslation) {
  struct Case {
    int errnum;
    uint32_t code;
  } cases[] = {
      {ENOENT, 2},           {ENOTDIR, 3},        {EACCES, 5},        {EPERM, 5},    {EEXIST, 80},
      {ENAMETOOLONG, 206},   {ENOSPC, 112},       {EBUSY, 32},        {ETXTBSY, 32}, {ENOMEM, 8},
      {EINVAL, 87},          {ENOTEMPTY, 145},    {EMFILE, 4},        {EBADF, 6},    {EPIPE, 109},
      {ECONNREFUSED, 10061}, {ECONNRESET, 10054}, {ETIMEDOUT, 10060}, {0, 0},        {12345, 1},
  };
  // Zero stays 0, and an errno outside the table, such as 12345, falls to the generic code 1.
  for (const Case& c : cases) {
    EXPECT_EQ(ksp::ErrorFromErrno(c.errnum), c.code) << std::strerror(c.errnum);
  }
  ksp::SetLastError(0);
  // FailWithErrno returns false and stores the translated code, so ENOENT leaves 2 as the last
  // error.
  EXPECT_FALSE(ksp::FailWithErrno(ENOENT));
  EXPECT_EQ(ksp::GetLastError(), 2u);
}

// What starting a process can meet: the general table, but for the limit on
// processes (EAGAIN), a memory shortage there and a socket time-out elsewhere.
TEST(LastError, SpawnErrnoTranslation) {
  struct Case {
    int errnum;
    uint32_t code;
  } cases[] = {{ENOENT, 2},    {ENOTDIR, 3}, {EACCES, 5}, {EPERM, 5},
               {ENOEXEC, 193}, {ENOMEM, 8},  {EAGAIN, 8}, {EMFILE, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(ksp::ErrorFromSpawnErrno(c.errnum), c.code) << std::strerror(c.errnum);
  }
  EXPECT_EQ(ksp::ErrorFromErrno(EAGAIN), ksp::err::kWsaTimedOut);
}

TEST(LastError, MessagesOfTheSystemTable) {
  EXPECT_STREQ(ksp::ErrorMessage(0), "The operation completed successfully.");
  EXPECT_STREQ(ksp::ErrorMessage(2), "The system cannot find the file specified.");
  EXPECT_STREQ(ksp::ErrorMessage(5), "Access is denied.");
  EXPECT_STREQ(ksp::ErrorMessage(234), "More data is available.");
  // A code missing from the table gets the generic text.
  EXPECT_STREQ(ksp::ErrorMessage(0xDEADu), "Unknown error.");
}

}  // namespace
