// Records of postoffices, mailboxes, groups and group members as they cross
// modules by pointer (poprov, potdprov, podbprov and the remote administration
// peer). Fixed layouts: text fields are NUL-terminated ANSI in fixed buffers,
// integers are 32-bit, and the sizes below are part of the wire format.
#pragma once
#include <cstddef>
#include <cstdint>

struct PostofficeRecord {
  char Name[128];
  int32_t Status;
  char Account[128];
};
static_assert(sizeof(PostofficeRecord) == 260);
static_assert(offsetof(PostofficeRecord, Account) == 132);

struct MailboxRecord {
  char Postoffice[128];
  char Mailbox[64];
  char RedirectAddress[512];
  int32_t RedirectStatus;
  int32_t Status;
  int32_t SizeLimit;
  int32_t Size;
};
static_assert(sizeof(MailboxRecord) == 720);
static_assert(offsetof(MailboxRecord, RedirectStatus) == 704);

struct GroupRecord {
  char RecipientAddress[1024];
  char Postoffice[128];
  char GroupName[128];
  char GroupFile[128];
  int32_t GroupStatus;
};
static_assert(sizeof(GroupRecord) == 1412);

// Mailbox holds the name of the group.
struct GroupMemberRecord {
  char Address[256];
  char Postoffice[128];
  char Mailbox[128];
};
static_assert(sizeof(GroupMemberRecord) == 512);
