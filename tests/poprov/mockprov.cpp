// A scripted storage provider for poprov's tests: exports the names poprov looks
// up, journals every call with its record to the file named by
// KESTRUM_MOCKPROV_JOURNAL (one line, one write, appended), and answers from
// the environment, read at each call:
//   KESTRUM_MOCKPROV_RESULT     the result of every call (default 1)
//   KESTRUM_MOCKPROV_SIZELIMIT  SizeLimit written by mailbox get and find calls
//   KESTRUM_MOCKPROV_SIZE       Size written by mailbox get calls (default -1,
//                               as the tab-delimited provider does; "keep"
//                               leaves it)
// Built as mockprov and mockprov2 (MOCK_NAME tells them apart in the journal),
// and as mockprov_lean without MailboxGet, MailboxFindNext and
// SetLoggingFunction.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/records_postoffice.h"
#include "ks_test_journal.h"

#define MOCK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void Journal(const std::string& line) {
  kstest::AppendJournalLine("KESTRUM_MOCKPROV_JOURNAL", std::string(MOCK_NAME) + " " + line);
}

int Result() {
  const char* r = std::getenv("KESTRUM_MOCKPROV_RESULT");
  return r && *r ? std::atoi(r) : 1;
}

std::string Text(const PostofficeRecord* r) {
  return "Name=" + kstest::FieldText(r->Name) + ";Status=" + std::to_string(r->Status) +
         ";Account=" + kstest::FieldText(r->Account);
}
std::string Text(const MailboxRecord* r) {
  return "Postoffice=" + kstest::FieldText(r->Postoffice) +
         ";Mailbox=" + kstest::FieldText(r->Mailbox) +
         ";RedirectAddress=" + kstest::FieldText(r->RedirectAddress) +
         ";Size=" + std::to_string(r->Size) + ";SizeLimit=" + std::to_string(r->SizeLimit);
}
std::string Text(const GroupRecord* r) {
  return "Postoffice=" + kstest::FieldText(r->Postoffice) +
         ";GroupName=" + kstest::FieldText(r->GroupName);
}
std::string Text(const GroupMemberRecord* r) {
  return "Address=" + kstest::FieldText(r->Address) +
         ";Postoffice=" + kstest::FieldText(r->Postoffice) +
         ";Mailbox=" + kstest::FieldText(r->Mailbox);
}

template <typename R>
int Record(const char* fn, R* r) {
  Journal(std::string(fn) + " " + (r ? Text(r) : "null"));
  return Result();
}

// Mailbox get and find calls: what a provider writes into the found record.
int Fetch(const char* fn, MailboxRecord* r, bool writesSize) {
  Journal(std::string(fn) + " " + Text(r));
  int result = Result();
  if (result == 1) {
    if (const char* limit = std::getenv("KESTRUM_MOCKPROV_SIZELIMIT"); limit && *limit)
      r->SizeLimit = std::atoi(limit);
    const char* size = std::getenv("KESTRUM_MOCKPROV_SIZE");
    if (writesSize && !(size && std::strcmp(size, "keep") == 0))
      r->Size = size && *size ? std::atoi(size) : -1;
  }
  return result;
}

}  // namespace

#define RECORD_CALL(name, type) \
  MOCK_EXPORT int name(type* r) { return Record(#name, r); }
#define EDIT_CALL(name, type)                                           \
  MOCK_EXPORT int name(type* match, type* r) {                          \
    Journal(std::string(#name) + " " + Text(match) + " -> " + Text(r)); \
    return Result();                                                    \
  }

RECORD_CALL(PostofficeAdd, PostofficeRecord)
RECORD_CALL(PostofficeGet, PostofficeRecord)
EDIT_CALL(PostofficeEdit, PostofficeRecord)
RECORD_CALL(PostofficeRemove, PostofficeRecord)
RECORD_CALL(PostofficeFindFirst, PostofficeRecord)
RECORD_CALL(PostofficeFindNext, PostofficeRecord)
RECORD_CALL(PostofficeGetLength, PostofficeRecord)
RECORD_CALL(MailboxAdd, MailboxRecord)
EDIT_CALL(MailboxEdit, MailboxRecord)
RECORD_CALL(MailboxRemove, MailboxRecord)
RECORD_CALL(MailboxGetLength, MailboxRecord)
RECORD_CALL(GroupAdd, GroupRecord)
EDIT_CALL(GroupEdit, GroupRecord)
RECORD_CALL(GroupRemove, GroupRecord)
RECORD_CALL(GroupGet, GroupRecord)
RECORD_CALL(GroupFindFirst, GroupRecord)
RECORD_CALL(GroupFindNext, GroupRecord)
RECORD_CALL(GroupMemberAdd, GroupMemberRecord)
EDIT_CALL(GroupMemberEdit, GroupMemberRecord)
RECORD_CALL(GroupMemberRemove, GroupMemberRecord)
RECORD_CALL(GroupMemberGet, GroupMemberRecord)
RECORD_CALL(GroupMemberFindFirst, GroupMemberRecord)
RECORD_CALL(GroupMemberFindNext, GroupMemberRecord)

MOCK_EXPORT int MailboxFindFirst(MailboxRecord* r) { return Fetch("MailboxFindFirst", r, false); }
MOCK_EXPORT int MailboxGetByPosition(MailboxRecord* r, int32_t* position) {
  Journal("MailboxGetByPosition position=" + std::to_string(position ? *position : -999));
  return Fetch("MailboxGetByPosition", r, true);
}
MOCK_EXPORT int PostofficeSetPosition(int32_t* position) {
  Journal("PostofficeSetPosition " + std::to_string(*position));
  return Result();
}
MOCK_EXPORT int MailboxSetPosition(int32_t* position) {
  Journal("MailboxSetPosition " + std::to_string(*position));
  return Result();
}

#ifndef MOCK_LEAN
MOCK_EXPORT int MailboxGet(MailboxRecord* r) { return Fetch("MailboxGet", r, true); }
MOCK_EXPORT int MailboxFindNext(MailboxRecord* r) { return Fetch("MailboxFindNext", r, false); }
MOCK_EXPORT int SetLoggingFunction(void*, void* callback, void*, void*) {
  Journal(std::string("SetLoggingFunction") + (callback ? " callback" : " null"));
  return 7;
}
#endif
