// smtpprov: the front-end of the SMTP connector's configuration: local domains,
// access rules and blacklists.
//
// Each record call goes to the SMTP storage provider named under the provider
// key, or, with a remote host chosen, to the remote administration service; a
// host chosen with SetCurrentHost lasts for one successful exchange of most
// calls. On the local path smtpprov rewrites an access rule's IPv6 address mask
// into the long form before the provider sees it, and after a domain's removal
// deletes the domain's DKIM files.
#include <cstring>
#include <string>

#include "dkim.h"
#include "ks/registry_names.h"
#include "ksfrontend/frontend.h"
#include "ksfrontend/frontend_remote.h"
#include "ks/module.h"
#include "ks/records_smtp.h"
#include "ks/remote.h"
#include "ks/win.h"
#include "smtpprov_internal.h"

KS_MODULE_IDENTITY("Kestrum SMTP Provider", "KSD")

namespace {

using ks::frontend::HostChoice;

constexpr const auto& kProviderKey = ks::kSmtpFamilyKey;
constexpr const char kOwnLibrary[] = "smtpprov.DLL";

ks::frontend::ProviderBinding g_binding(kProviderKey);

template <typename Record>
using RecordFn = int (*)(Record*);
template <typename Record>
using EditFn = int (*)(Record*, Record*);
using PlainFn = int (*)();

// A record exchange remotely (host cleared after it unless told otherwise),
// else the provider's export of the same name.
template <typename Record>
int RecordCall(const char* name, Record* record, HostChoice host = HostChoice::kClearAfterExchange) {
  if (!record) return 0;
  int result;
  if (ks::frontend::ForwardRecord(kOwnLibrary, name, record, sizeof(Record), nullptr, 0, &result, host))
    return result;
  auto fn = g_binding.Lookup<RecordFn<Record>>(name);
  return fn ? fn(record) : 0;
}

template <typename Record>
int EditCall(const char* name, Record* match, Record* record) {
  if (!match || !record) return 0;
  int result;
  if (ks::frontend::ForwardEdit(kOwnLibrary, name, match, record, sizeof(Record), &result,
                                HostChoice::kClearAfterExchange))
    return result;
  auto fn = g_binding.Lookup<EditFn<Record>>(name);
  return fn ? fn(match, record) : 0;
}

int PlainCall(const char* name) {
  int result;
  if (ks::frontend::ForwardParameterless(kOwnLibrary, name, &result, HostChoice::kClearAfterExchange))
    return result;
  auto fn = g_binding.Lookup<PlainFn>(name);
  return fn ? fn() : 0;
}

// The access-rule calls: the mask is rewritten only on the local path, once the
// provider's export is known to exist.
int AccessCall(const char* name, SMTPAccessRecord* record, HostChoice host, bool storesMask) {
  if (!record) return 0;
  int result;
  if (ks::frontend::ForwardRecord(kOwnLibrary, name, record, sizeof *record, nullptr, 0, &result, host))
    return result;
  auto fn = g_binding.Lookup<RecordFn<SMTPAccessRecord>>(name);
  if (!fn) return 0;
  if (storesMask && !smtpprov::IsStorableAccessMask(record->AddressMask)) return 0;
  smtpprov::NormaliseAccessAddress(record);
  return fn(record);
}

int SmtpprovEntry(ksp::Module, uint32_t reason, void* reserved) {
  switch (reason) {
    case ksp::kProcessAttach:
      g_binding.Init();
      g_binding.ProviderLibrary();
      return 1;
    case ksp::kProcessDetach:
      // At process exit (reserved non-null) nothing is freed: the system does
      // it, and static destructors may already have run.
      if (reserved != nullptr) return 1;
      g_binding.Term(true);
      return 1;
    default:
      return 1;
  }
}

}  // namespace


KS_MODULE_ENTRY(SmtpprovEntry);

// ---------------------------------------------------------------------------
// Exports. No exception leaves them: anything unexpected gives 0.

KS_EXPORT int SMTPDomainAdd(SMTPDomainRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, return RecordCall("SMTPDomainAdd", record);)
}
KS_EXPORT int SMTPDomainGet(SMTPDomainRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, return RecordCall("SMTPDomainGet", record);)
}
KS_EXPORT int SMTPDomainEdit(SMTPDomainRecord* match, SMTPDomainRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, return EditCall("SMTPDomainEdit", match, record);)
}
KS_EXPORT int SMTPDomainRemove(SMTPDomainRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, {
    if (!record) return 0;
    int result;
    if (ks::frontend::ForwardRecord(kOwnLibrary, "SMTPDomainRemove", record, sizeof *record, nullptr,
                                    0, &result, HostChoice::kClearAfterExchange))
      return result;
    auto fn = g_binding.Lookup<RecordFn<SMTPDomainRecord>>("SMTPDomainRemove");
    if (!fn) return 0;
    result = fn(record);
    if (result != 0)
      smtpprov::RemoveDkimFiles(ks::frontend::FieldString(record->DomainName).c_str());
    return result;
  })
}
KS_EXPORT int SMTPDomainFindFirst(SMTPDomainRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, return RecordCall("SMTPDomainFindFirst", record);)
}
KS_EXPORT int SMTPDomainFindNext(SMTPDomainRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, return RecordCall("SMTPDomainFindNext", record);)
}

KS_EXPORT int SMTPAccessAdd(SMTPAccessRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, return AccessCall("SMTPAccessAdd", record, HostChoice::kKeep, true);)
}
KS_EXPORT int SMTPAccessGet(SMTPAccessRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, 
      return AccessCall("SMTPAccessGet", record, HostChoice::kClearAfterExchange, false);)
}
KS_EXPORT int SMTPAccessEdit(SMTPAccessRecord* match, SMTPAccessRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, {
    if (!match || !record) return 0;
    int result;
    if (ks::frontend::ForwardEdit(kOwnLibrary, "SMTPAccessEdit", match, record, sizeof *record,
                                  &result, HostChoice::kClearAfterExchange))
      return result;
    auto fn = g_binding.Lookup<EditFn<SMTPAccessRecord>>("SMTPAccessEdit");
    if (!fn) return 0;
    if (!smtpprov::IsStorableAccessMask(record->AddressMask)) return 0;
    smtpprov::NormaliseAccessAddress(match);
    smtpprov::NormaliseAccessAddress(record);
    return fn(match, record);
  })
}
KS_EXPORT int SMTPAccessRemove(SMTPAccessRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, return AccessCall("SMTPAccessRemove", record, HostChoice::kKeep, false);)
}
KS_EXPORT int SMTPAccessFindFirst(SMTPAccessRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, 
      return AccessCall("SMTPAccessFindFirst", record, HostChoice::kClearAfterExchange, false);)
}
KS_EXPORT int SMTPAccessFindNext(SMTPAccessRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, 
      return AccessCall("SMTPAccessFindNext", record, HostChoice::kClearAfterExchange, false);)
}

KS_EXPORT int SMTPBlacklistAdd(SMTPBlacklistRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, return RecordCall("SMTPBlacklistAdd", record);)
}
KS_EXPORT int SMTPBlacklistGet(SMTPBlacklistRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, return RecordCall("SMTPBlacklistGet", record);)
}
KS_EXPORT int SMTPBlacklistEdit(SMTPBlacklistRecord* match, SMTPBlacklistRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, return EditCall("SMTPBlacklistEdit", match, record);)
}
KS_EXPORT int SMTPBlacklistRemove(SMTPBlacklistRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, return RecordCall("SMTPBlacklistRemove", record);)
}
KS_EXPORT int SMTPBlacklistFindFirst(SMTPBlacklistRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, return RecordCall("SMTPBlacklistFindFirst", record);)
}
KS_EXPORT int SMTPBlacklistFindNext(SMTPBlacklistRecord* record) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, return RecordCall("SMTPBlacklistFindNext", record);)
}

KS_EXPORT int SMTPGetLastError() {
  KS_EXPORT_PROLOGUE();
  return 0;
}

KS_EXPORT int SetCurrentHost(const char* host) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, return ks::SetCurrentHost(host);)
}

KS_EXPORT int SetLoggingFunction(void* context, void* callback, void* user1, void* user2) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, return g_binding.SetLoggingFunction(context, callback, user1, user2);)
}

KS_EXPORT int Initialize() {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, return PlainCall("Initialize");)
}

KS_EXPORT int UnInitialize() {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, return PlainCall("UnInitialize");)
}

KS_EXPORT int SelectProvider(const char* name) {
  KS_EXPORT_PROLOGUE();
  KS_EXPORT_GUARD(0, {
    g_binding.Select(name);
    return 1;
  })
}
