// Login and POP retriever records as they cross modules by pointer (logindbprov,
// popretrdbprov and the hosts that bind them). Fixed layouts: text fields are
// NUL-terminated ANSI in fixed buffers, integers are 32-bit. Account and
// LocalPostoffice name the owning postoffice (its PostofficeRecord Account).
#pragma once
#include <cstdint>

// A login: user name, password (at most 30 characters), postoffice and rights.
struct LoginRecord {
  char UserName[64];
  int32_t Status;
  char Password[64];
  char Account[128];
  char Rights[128];
  char Description[1024];
};
static_assert(sizeof(LoginRecord) == 1412, "LoginRecord layout");

// A POP retriever account: a remote POP3 mailbox collected into a local one.
// DownloadedMessagesFile names the account's download-tracking files.
struct POPRetreiverRecord {
  int32_t Status;
  char LocalPostoffice[128];
  char LocalMailbox[64];
  char MailServer[512];
  int32_t Port;
  int32_t APOP;
  int32_t LeaveOnServer;
  char UserName[128];
  char Password[64];
  int32_t DownloadNewOnly;
  int32_t CheckEvery;
  int32_t LastUsed;
  char DownloadedMessagesFile[64];
};
static_assert(sizeof(POPRetreiverRecord) == 988, "POPRetreiverRecord layout");
