// SMTP connector records as they cross modules by pointer (smtpprov, the SMTP
// storage provider and the hosts that call them). Fixed layouts: text fields
// are NUL-terminated ANSI in fixed buffers, integers are 32-bit. In each record
// Account names the owning postoffice (its PostofficeRecord Account).
#pragma once
#include <cstdint>

// A local domain of the SMTP connector.
struct SMTPDomainRecord {
  char DomainName[512];
  int32_t Status;
  int32_t RedirectionStatus;
  char RedirectionHosts[2048];
  char Account[128];
  int32_t RetainMode;
  int32_t PollForMessages;
  char UpStreamHost[512];
  int32_t PollInterval;
  int32_t AliasMode;
  char AliasValue[512];
};
static_assert(sizeof(SMTPDomainRecord) == 3736, "SMTPDomainRecord layout");

// An access rule: a client address mask (IPv4 text, host name or IPv6 long
// form) with the rights it grants or refuses.
struct SMTPAccessRecord {
  int32_t Mode;
  char AddressMask[512];
  int32_t Status;
  char Account[128];
  char AccessRight[64];
};
static_assert(sizeof(SMTPAccessRecord) == 712, "SMTPAccessRecord layout");

// A blacklist entry: mail for TargetDomainName refused from BannedDomainName.
struct SMTPBlacklistRecord {
  char TargetDomainName[512];
  char BannedDomainName[512];
  int32_t Status;
  char Account[128];
};
static_assert(sizeof(SMTPBlacklistRecord) == 1156, "SMTPBlacklistRecord layout");
