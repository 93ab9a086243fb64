// A scripted SMTP storage provider for smtpprov's tests: exports the names
// smtpprov looks up, journals every call (with the access mask it was given) to
// the file named by KESTRUM_MOCKSMTP_JOURNAL, and answers with
// KESTRUM_MOCKSMTP_RESULT (default 1), read at each call. Get and FindFirst
// calls write "found" into the record's first text field. A domain this process
// removed with result 1 is gone, as in a store: SMTPDomainGet of its name (any
// case, trailing blanks ignored) gives 0 until it is added again. Built as
// mocksmtp and as mocksmtp_lean without SMTPAccessGet.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>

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

std::mutex g_removedMutex;
std::set<std::string> g_removed;

// A domain name as the store compares it.
std::string StoredName(const SMTPDomainRecord* r) {
  std::string name = kstest::FieldText(r->DomainName);
  name.erase(name.find_last_not_of(' ') + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

template <typename R>
int Record(const char* fn, R* r, bool fills = false) {
  Journal(std::string(fn) + " " + Text(r));
  int result = Result();
  if constexpr (std::is_same_v<R, SMTPDomainRecord>) {
    const std::string name = StoredName(r), call = fn;
    std::lock_guard<std::mutex> lock(g_removedMutex);
    if (call == "SMTPDomainRemove" && result == 1 && !name.empty()) g_removed.insert(name);
    if (call == "SMTPDomainAdd" && result == 1) g_removed.erase(name);
    if (call == "SMTPDomainGet" && g_removed.count(name)) return 0;
  }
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
