// Mailing-list and list-member records as they cross modules by pointer
// (listdbprov and the hosts that bind it). Fixed layouts: text fields are
// NUL-terminated ANSI in fixed buffers, integers are 32-bit. The 39 fields of
// ListRecord are in the order of the LIST table's columns.
#pragma once
#include <cstddef>
#include <cstdint>

// AccountName names the owning postoffice (its PostofficeRecord Account).
struct ListRecord {
  char ListName[128];
  char AccountName[128];
  int32_t ListType;
  char ModeratorAddress[128];
  int32_t Status;
  char Description[256];
  int32_t HeaderAnnotationStatus;
  char HeaderAnnotation[256];
  int32_t FooterAnnotationStatus;
  char FooterAnnotation[256];
  char ListAddress[256];
  int32_t SubscribeMessageFileStatus;
  char SubscribeMessageFile[256];
  int32_t UnsubscribeMessageFileStatus;
  char UnsubscribeMessageFile[256];
  int32_t SubjectSuffixStatus;
  char SubjectSuffix[256];
  int32_t SubjectPrefixStatus;
  char SubjectPrefix[256];
  char Owner[256];
  int32_t HelpMessageFileStatus;
  char HelpMessageFile[256];
  int32_t RemovalMessageFileStatus;
  char RemovalMessageFile[256];
  int32_t ReplyToMode;
  int32_t MaxMessageSize;
  int32_t PostingMode;
  int32_t SubScriptionMode;
  int32_t AuthenticationMode;
  char Password[256];
  int32_t DigestMode;
  char DigestMailbox[256];
  int32_t DigestAnnotationMode;
  int32_t DigestAttachmentMode;
  int32_t DigestMessageSeparationMode;
  int32_t DigestSchedulingStatus;
  int32_t DigestSchedulingMode;
  int32_t DigestSchedulingInterval;
  int32_t FromAddressMode;
};
static_assert(sizeof(ListRecord) == 3804);
static_assert(offsetof(ListRecord, ListAddress) == 1168);
static_assert(offsetof(ListRecord, FromAddressMode) == 3800);

// The layout of GroupMemberRecord: Postoffice is the owning postoffice's
// Account, Mailbox the name of the list.
struct ListMemberRecord {
  char Address[256];
  char Postoffice[128];
  char Mailbox[128];
};
static_assert(sizeof(ListMemberRecord) == 512);
