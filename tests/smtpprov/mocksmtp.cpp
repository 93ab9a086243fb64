// A scripted SMTP storage provider for smtpprov's tests: exports the names
// smtpprov looks up, journals every call (with the access mask it was given) to
// the file named by KESTRUM_MOCKSMTP_JOURNAL, and answers with
// KESTRUM_MOCKSMTP_RESULT (default 1), read at each call. Get and FindFirst
// calls write "found" into the record's first text field. Built as mocksmtp and
// as mocksmtp_lean without SMTPAccessGet.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ks/records_smtp.h"
#include "ks_test_journal.h"

#define MOCK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void Journal(const std::string& line) {
  kstest::AppendJournalLine("KESTRUM_MOCKSMTP_JOURNAL", line);
}

int Result() {
  const char* r = std::getenv("KESTRUM_MOCKSMTP_RESULT");
  return r && *r ? std::atoi(r) : 1;
}

std::string Text(const SMTPDomainRecord* r) {
  return "DomainName=" + kstest::FieldText(r->DomainName);
}
std::string Text(const SMTPAccessRecord* r) {
  return "AddressMask=" + kstest::FieldText(r->AddressMask);
}
std::string Text(const SMTPBlacklistRecord* r) {
  return "TargetDomainName=" + kstest::FieldText(r->TargetDomainName);
}
void Found(SMTPDomainRecord* r) { std::strcpy(r->DomainName, "found"); }
void Found(SMTPAccessRecord* r) { std::strcpy(r->AccessRight, "found"); }
void Found(SMTPBlacklistRecord* r) { std::strcpy(r->TargetDomainName, "found"); }

template <typename R>
int Record(const char* fn, R* r, bool fills = false) {
  Journal(std::string(fn) + " " + Text(r));
  int result = Result();
  if (fills && result == 1) Found(r);
  return result;
}

template <typename R>
int Edit(const char* fn, R* match, R* r) {
  Journal(std::string(fn) + " " + Text(match) + " -> " + Text(r));
  return Result();
}

}  // namespace

#define MOCK_FAMILY(Family, Rec)                                                             \
  MOCK_EXPORT int Family##Add(Rec* r) { return Record(#Family "Add", r); }                   \
  MOCK_EXPORT int Family##Edit(Rec* m, Rec* r) { return Edit(#Family "Edit", m, r); }        \
  MOCK_EXPORT int Family##Remove(Rec* r) { return Record(#Family "Remove", r); }             \
  MOCK_EXPORT int Family##FindFirst(Rec* r) { return Record(#Family "FindFirst", r, true); } \
  MOCK_EXPORT int Family##FindNext(Rec* r) { return Record(#Family "FindNext", r, true); }

MOCK_FAMILY(SMTPDomain, SMTPDomainRecord)
MOCK_FAMILY(SMTPAccess, SMTPAccessRecord)
MOCK_FAMILY(SMTPBlacklist, SMTPBlacklistRecord)
MOCK_EXPORT int SMTPDomainGet(SMTPDomainRecord* r) { return Record("SMTPDomainGet", r, true); }
MOCK_EXPORT int SMTPBlacklistGet(SMTPBlacklistRecord* r) {
  return Record("SMTPBlacklistGet", r, true);
}
#ifndef MOCK_LEAN
MOCK_EXPORT int SMTPAccessGet(SMTPAccessRecord* r) { return Record("SMTPAccessGet", r, true); }
#endif
MOCK_EXPORT int Initialize() {
  Journal("Initialize");
  return 1;
}
MOCK_EXPORT int UnInitialize() {
  Journal("UnInitialize");
  return 1;
}
