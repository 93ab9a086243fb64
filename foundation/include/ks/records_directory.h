// The directory (address book) entry record as it crosses modules by pointer
// (dirprov, dirdbprov and the remote administration peer). Fixed layout: text
// fields are NUL-terminated ANSI in fixed buffers, integers are 32-bit, and the
// size is part of the wire format.
#pragma once
#include <cstddef>
#include <cstdint>

// Account names the owning postoffice (its PostofficeRecord Account).
struct DirectoryRecord {
  char DirectoryEntryID[256];
  char DisplayName[256];
  char Account[128];
  int32_t EntryType;
  char DirectoryLocatorID[2048];
  char MailAddress[1024];
};
static_assert(sizeof(DirectoryRecord) == 3716);
static_assert(offsetof(DirectoryRecord, EntryType) == 640);
static_assert(offsetof(DirectoryRecord, MailAddress) == 2692);
