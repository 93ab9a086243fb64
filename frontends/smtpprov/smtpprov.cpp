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
#include "ksfrontend/forwarder.h"
#include "ks/case_fold.h"
#include "ks/module.h"
#include "ks/reads_as_any.h"
#include "ks/registry_names.h"
#include "ks/records_smtp.h"
#include "ks/remote.h"
#include "ks/win.h"
#include "smtpprov_internal.h"

KS_MODULE_IDENTITY("Kestrum SMTP Connector Provider", "KSD")

namespace {

using ks::frontend::HostChoice;

constexpr const auto& kProviderKey = ks::kSmtpFamilyKey;
constexpr const char kOwnLibrary[] = "smtpprov.DLL";

// A host chosen with SetCurrentHost lasts for one successful exchange, except
// in SMTPAccessAdd and SMTPAccessRemove.
ks::frontend::Forwarder g_forward(kProviderKey, kOwnLibrary, HostChoice::kClearAfterExchange);

// The access-rule calls: the mask is rewritten only on the local path, once the
// provider's export is known to exist. An IPv6 mask that does not parse names
// no address: a rule to store with it, the rule it would name, and the rules a
// search with it would find are none, so the call gives 0 before the provider
// sees it (never the "::" rules in its place).
int AccessCall(const char* name, SMTPAccessRecord* record, HostChoice host) {
  return g_forward.RecordOr(name, record, host, [&] {
    auto fn = g_forward.binding().Lookup<int (*)(SMTPAccessRecord*)>(name);
    if (!fn) return 0;
    if (!smtpprov::IsUsableAccessMask(record->AddressMask)) return 0;
    smtpprov::NormaliseAccessAddress(record);
    return fn(record);
  });
}

int SmtpprovEntry(ksp::Module, uint32_t reason, void* reserved) {
  switch (reason) {
    case ksp::kProcessAttach:
      g_forward.Attach();
      return 1;
    case ksp::kProcessDetach:
      // At process exit (reserved non-null) nothing is freed: the system does
      // it, and static destructors may already have run.
      if (reserved != nullptr) return 1;
      g_forward.Detach();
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
  KS_EXPORT_BODY(0, return g_forward.Record("SMTPDomainAdd", record);)
}
KS_EXPORT int SMTPDomainGet(SMTPDomainRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("SMTPDomainGet", record);)
}
KS_EXPORT int SMTPDomainEdit(SMTPDomainRecord* match, SMTPDomainRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Edit("SMTPDomainEdit", match, record);)
}
KS_EXPORT int SMTPDomainRemove(SMTPDomainRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("SMTPDomainRemove", record, [&] {
    auto fn = g_forward.binding().Lookup<int (*)(SMTPDomainRecord*)>("SMTPDomainRemove");
    if (!fn) return 0;
    auto get = g_forward.binding().Lookup<int (*)(SMTPDomainRecord*)>("SMTPDomainGet");
    // The DKIM files are named by the domain as stored, which the store may
    // match with another spelling (trailing blanks it ignores, another case):
    // the row the removal takes is asked for first. A name read as any value
    // removes rows by wildcard, and no domain's files.
    const std::string given = ks::frontend::FieldString(record->DomainName);
    const bool named = !ks::MayReadAsAny(given);
    // A name with a pattern character takes only its own (literal) files: a
    // store that read it as a pattern found another domain.
    const bool literal = given.find_first_of("*%?") == std::string::npos;
    std::string stored;
    if (named && literal && get) {
      SMTPDomainRecord row = *record;
      if (get(&row) == 1) stored = ks::frontend::FieldString(row.DomainName);
    }
    int result = fn(record);
    // The keys go with a domain the provider removed; after a database error
    // (-1) the domain may well still be there, and keeps them. A removal whose
    // other fields matched no row is reported as done all the same, so the
    // store is asked, by the name alone, whether the domain is gone: only an
    // answer that it is lets its files go. Those of the stored name go, and
    // those of the given one less the trailing blanks the store ignores (no
    // other domain can have that name: the store matched it to this one).
    if (result > 0 && named && get) {
      const std::string trimmed = given.substr(0, given.find_last_not_of(' ') + 1);
      SMTPDomainRecord probe = smtpprov::DomainNameProbe(trimmed);
      if (get(&probe) != 0) return result;
      if (!stored.empty()) smtpprov::RemoveDkimFiles(stored.c_str());
      if (!ks::AsciiEqualNoCase(stored, trimmed)) smtpprov::RemoveDkimFiles(trimmed.c_str());
    }
    return result;
  });)
}
KS_EXPORT int SMTPDomainFindFirst(SMTPDomainRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("SMTPDomainFindFirst", record);)
}
KS_EXPORT int SMTPDomainFindNext(SMTPDomainRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("SMTPDomainFindNext", record);)
}

KS_EXPORT int SMTPAccessAdd(SMTPAccessRecord* record) {
  KS_EXPORT_BODY(0, return AccessCall("SMTPAccessAdd", record, HostChoice::kKeep);)
}
KS_EXPORT int SMTPAccessGet(SMTPAccessRecord* record) {
  KS_EXPORT_BODY(0, return AccessCall("SMTPAccessGet", record, HostChoice::kClearAfterExchange);)
}
KS_EXPORT int SMTPAccessEdit(SMTPAccessRecord* match, SMTPAccessRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Edit("SMTPAccessEdit", match, record, [&] {
    auto fn =
        g_forward.binding().Lookup<int (*)(SMTPAccessRecord*, SMTPAccessRecord*)>("SMTPAccessEdit");
    if (!fn) return 0;
    if (!smtpprov::IsUsableAccessMask(match->AddressMask) ||
        !smtpprov::IsUsableAccessMask(record->AddressMask))
      return 0;
    smtpprov::NormaliseAccessAddress(match);
    smtpprov::NormaliseAccessAddress(record);
    return fn(match, record);
  });)
}
KS_EXPORT int SMTPAccessRemove(SMTPAccessRecord* record) {
  KS_EXPORT_BODY(0, return AccessCall("SMTPAccessRemove", record, HostChoice::kKeep);)
}
KS_EXPORT int SMTPAccessFindFirst(SMTPAccessRecord* record) {
  KS_EXPORT_BODY(0,
                 return AccessCall("SMTPAccessFindFirst", record, HostChoice::kClearAfterExchange);)
}
KS_EXPORT int SMTPAccessFindNext(SMTPAccessRecord* record) {
  KS_EXPORT_BODY(0,
                 return AccessCall("SMTPAccessFindNext", record, HostChoice::kClearAfterExchange);)
}

KS_EXPORT int SMTPBlacklistAdd(SMTPBlacklistRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("SMTPBlacklistAdd", record);)
}
KS_EXPORT int SMTPBlacklistGet(SMTPBlacklistRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("SMTPBlacklistGet", record);)
}
KS_EXPORT int SMTPBlacklistEdit(SMTPBlacklistRecord* match, SMTPBlacklistRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Edit("SMTPBlacklistEdit", match, record);)
}
KS_EXPORT int SMTPBlacklistRemove(SMTPBlacklistRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("SMTPBlacklistRemove", record);)
}
KS_EXPORT int SMTPBlacklistFindFirst(SMTPBlacklistRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("SMTPBlacklistFindFirst", record);)
}
KS_EXPORT int SMTPBlacklistFindNext(SMTPBlacklistRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("SMTPBlacklistFindNext", record);)
}

KS_EXPORT int SMTPGetLastError() { KS_EXPORT_BODY(0, return 0;) }

KS_EXPORT int SetCurrentHost(const char* host) {
  KS_EXPORT_BODY(0, return ks::SetCurrentHost(host);)
}

KS_EXPORT int SetLoggingFunction(void* context, void* callback, void* user1, void* user2) {
  KS_EXPORT_BODY(0, return g_forward.binding().SetLoggingFunction(context, callback, user1, user2);)
}

KS_EXPORT int Initialize() { KS_EXPORT_BODY(0, return g_forward.Plain("Initialize");) }

KS_EXPORT int UnInitialize() { KS_EXPORT_BODY(0, return g_forward.Plain("UnInitialize");) }

KS_EXPORT int SelectProvider(const char* name) {
  KS_EXPORT_BODY(0, {
    g_forward.binding().Select(name);
    return 1;
  })
}
