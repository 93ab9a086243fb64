// smtpdbprov: the SMTP connector's configuration on an ODBC database: local
// domains (DOMAIN), access rules (SMTP_ACCESS) and blacklists (SMTP_BLACKLIST).
// Each table enumerates by a per-thread last ID of its own. Several exports
// tell a database failure (-1) from a row that is not there (0).

#include "dbframe/frame.h"
#include "ks/module.h"
#include "ks/records_smtp.h"
#include "ks/registry_names.h"

KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

namespace smtpdbprov {
namespace {

constexpr const auto& kProviderSubkey = ks::kSmtpFamilySubkey;

// Each column's second argument is how it matches as a criterion; kNone, as for RetainMode through
// AliasValue, leaves it out of the criteria. The domain criteria are DomainName, Status,
// RedirectionStatus, RedirectionHosts and Account.
constexpr dbframe::Column kDomainColumns[] = {
    DBF_TEXT_FLAGS(SMTPDomainRecord, DomainName, kEqual, kString, dbframe::kKey),
    DBF_INT(SMTPDomainRecord, Status, kNumber, kNumberIfSet),
    DBF_INT(SMTPDomainRecord, RedirectionStatus, kNumber, kNumberIfSet),
    DBF_TEXT(SMTPDomainRecord, RedirectionHosts, kEqual, kString),
    DBF_TEXT(SMTPDomainRecord, Account, kEqual, kString),
    DBF_INT(SMTPDomainRecord, RetainMode, kNone, kNumberIfSet),
    DBF_INT(SMTPDomainRecord, PollForMessages, kNone, kNumberIfSet),
    DBF_TEXT(SMTPDomainRecord, UpStreamHost, kNone, kString),
    DBF_INT(SMTPDomainRecord, PollInterval, kNone, kNumberIfSet),
    DBF_INT(SMTPDomainRecord, AliasMode, kNone, kNumberIfSet),
    DBF_TEXT(SMTPDomainRecord, AliasValue, kNone, kString),
};
constexpr dbframe::Table kDomain = DBF_TABLE("DOMAIN", SMTPDomainRecord, kDomainColumns, nullptr);

// Get matches a mask as a pattern (after an earlier condition), and the
// enumeration matches a client address against the stored masks that
// generalise it; Edit and Remove name a rule by its own mask, '*' included.
constexpr dbframe::Column kAccessColumns[] = {
    DBF_INT(SMTPAccessRecord, Mode, kNumber, kNumberIfSet),
    DBF_TEXT_FLAGS(SMTPAccessRecord, AddressMask, kWildcard, kString, dbframe::kKey),
    DBF_INT(SMTPAccessRecord, Status, kNumber, kNumberIfSet),
    DBF_TEXT_FLAGS(SMTPAccessRecord, Account, kEqual, kString, dbframe::kKey),
    DBF_TEXT_FLAGS(SMTPAccessRecord, AccessRight, kEqual, kString, dbframe::kKey),
};
constexpr dbframe::Table kAccess =
    DBF_TABLE("SMTP_ACCESS", SMTPAccessRecord, kAccessColumns, nullptr);
// Differs from kAccessColumns only in AddressMask, which matches as kAddress instead of kWildcard.
// Only the two access enumeration exports use this list, so Get, Edit and Remove keep wildcard
// matching.
constexpr dbframe::Column kAccessFindColumns[] = {
    DBF_INT(SMTPAccessRecord, Mode, kNumber, kNumberIfSet),
    DBF_TEXT_FLAGS(SMTPAccessRecord, AddressMask, kAddress, kString, dbframe::kKey),
    DBF_INT(SMTPAccessRecord, Status, kNumber, kNumberIfSet),
    DBF_TEXT_FLAGS(SMTPAccessRecord, Account, kEqual, kString, dbframe::kKey),
    DBF_TEXT_FLAGS(SMTPAccessRecord, AccessRight, kEqual, kString, dbframe::kKey),
};
// The access enumeration writes its own lines when its select fails.
constexpr dbframe::Table WithFindFailureLines(dbframe::Table t) {
  // The Table arrives by value, so only this copy gets the flag. kAccess, built from the same
  // DBF_TABLE form, still has its own value.
  t.logsFindFailures = true;
  return t;
}
// Names the same SMTP_ACCESS table as kAccess; it differs only in its columns and its logging
// flag.
constexpr dbframe::Table kAccessFind =
    WithFindFailureLines(DBF_TABLE("SMTP_ACCESS", SMTPAccessRecord, kAccessFindColumns, nullptr));

constexpr dbframe::Column kBlacklistColumns[] = {
    DBF_TEXT_FLAGS(SMTPBlacklistRecord, TargetDomainName, kWildcard, kString, dbframe::kKey),
    DBF_TEXT_FLAGS(SMTPBlacklistRecord, BannedDomainName, kWildcard, kString, dbframe::kKey),
    DBF_INT(SMTPBlacklistRecord, Status, kNumber, kNumberIfSet),
    DBF_TEXT_FLAGS(SMTPBlacklistRecord, Account, kEqual, kString, dbframe::kKey),
};
constexpr dbframe::Table kBlacklist =
    DBF_TABLE("SMTP_BLACKLIST", SMTPBlacklistRecord, kBlacklistColumns, nullptr);

// Failure results: connection not acquired, statement not allocated, statement failed.
constexpr dbframe::Failure kZero{0};
// Gives 0 for a connection or allocation failure and -1 only when the statement itself fails.
constexpr dbframe::Failure kStatementMinusOne{0, 0, -1};
// Gives -1 when no connection is acquired as well as when the statement fails; only a statement
// that cannot be allocated gives 0.
constexpr dbframe::Failure kDatabaseMinusOne{-1, 0, -1};

// One last ID per table, so enumerating one table leaves the others' positions alone; all three
// are handed to ProviderEntry below.
dbframe::ThreadLastId g_lastDomain;
dbframe::ThreadLastId g_lastAccess;
dbframe::ThreadLastId g_lastBlacklist;

int ModuleEntry(ksp::Module /*self*/, uint32_t reason, void* reserved) {
  // Passes an empty cursor list and the three last IDs, where popretrdbprov passes its
  // ThreadCursor instead.
  return dbframe::ProviderEntry(kProviderSubkey, {},
                                {&g_lastAccess, &g_lastBlacklist, &g_lastDomain}, reason, reserved);
}

KS_MODULE_ENTRY(ModuleEntry);

}  // namespace
}  // namespace smtpdbprov

using namespace smtpdbprov;

// A null record gives 0 without touching the database; with kZero, every failure gives 0 as well.
KS_EXPORT int SMTPDomainAdd(SMTPDomainRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? dbframe::Add(kDomain, rec, kZero) : 0;)
}

// Passes -1 as KS_EXPORT_BODY's first argument, where the Add, Edit and Remove exports pass 0. A
// null record still gives 0.
KS_EXPORT int SMTPDomainGet(SMTPDomainRecord* rec) {
  KS_EXPORT_BODY(kStatementMinusOne.statement,
                 return rec ? dbframe::Get(kDomain, rec, kStatementMinusOne) : 0;)
}

KS_EXPORT int SMTPDomainEdit(SMTPDomainRecord* match, SMTPDomainRecord* values) {
  KS_EXPORT_BODY(0, return match && values ? dbframe::Edit(kDomain, match, values, kZero) : 0;)
}

KS_EXPORT int SMTPDomainRemove(SMTPDomainRecord* match) {
  KS_EXPORT_BODY(0, return match ? dbframe::Remove(kDomain, match, kZero) : 0;)
}

KS_EXPORT int SMTPDomainFindFirst(SMTPDomainRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? g_lastDomain.FindFirst(kDomain, rec, kZero) : 0;)
}

KS_EXPORT int SMTPDomainFindNext(SMTPDomainRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? g_lastDomain.FindNext(kDomain, rec, kZero) : 0;)
}

KS_EXPORT int SMTPAccessAdd(SMTPAccessRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? dbframe::Add(kAccess, rec, kZero) : 0;)
}

// Uses kDatabaseMinusOne, unlike the domain and blacklist Gets, so a connection that cannot be
// acquired also gives -1.
KS_EXPORT int SMTPAccessGet(SMTPAccessRecord* rec) {
  KS_EXPORT_BODY(kDatabaseMinusOne.statement,
                 return rec ? dbframe::Get(kAccess, rec, kDatabaseMinusOne) : 0;)
}

KS_EXPORT int SMTPAccessEdit(SMTPAccessRecord* match, SMTPAccessRecord* values) {
  KS_EXPORT_BODY(0, return match && values ? dbframe::Edit(kAccess, match, values, kZero) : 0;)
}

// The only Remove here that gives -1 on a failed statement; the domain and blacklist Removes give
// 0.
KS_EXPORT int SMTPAccessRemove(SMTPAccessRecord* match) {
  KS_EXPORT_BODY(kStatementMinusOne.statement,
                 return match ? dbframe::Remove(kAccess, match, kStatementMinusOne) : 0;)
}

// Enumerates through kAccessFind, so the record's AddressMask is matched as an address against the
// stored masks rather than as a wildcard pattern.
KS_EXPORT int SMTPAccessFindFirst(SMTPAccessRecord* rec) {
  KS_EXPORT_BODY(kDatabaseMinusOne.statement,
                 return rec ? g_lastAccess.FindFirst(kAccessFind, rec, kDatabaseMinusOne) : 0;)
}

// Continues from the last ID that FindFirst stored for this thread in g_lastAccess, with the same
// table description and failure values.
KS_EXPORT int SMTPAccessFindNext(SMTPAccessRecord* rec) {
  KS_EXPORT_BODY(kDatabaseMinusOne.statement,
                 return rec ? g_lastAccess.FindNext(kAccessFind, rec, kDatabaseMinusOne) : 0;)
}

KS_EXPORT int SMTPBlacklistAdd(SMTPBlacklistRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? dbframe::Add(kBlacklist, rec, kZero) : 0;)
}

KS_EXPORT int SMTPBlacklistGet(SMTPBlacklistRecord* rec) {
  KS_EXPORT_BODY(kStatementMinusOne.statement,
                 return rec ? dbframe::Get(kBlacklist, rec, kStatementMinusOne) : 0;)
}

KS_EXPORT int SMTPBlacklistEdit(SMTPBlacklistRecord* match, SMTPBlacklistRecord* values) {
  KS_EXPORT_BODY(0, return match && values ? dbframe::Edit(kBlacklist, match, values, kZero) : 0;)
}

KS_EXPORT int SMTPBlacklistRemove(SMTPBlacklistRecord* match) {
  KS_EXPORT_BODY(0, return match ? dbframe::Remove(kBlacklist, match, kZero) : 0;)
}

// Unlike the access table, the blacklist enumerates with its ordinary columns, so TargetDomainName
// and BannedDomainName keep kWildcard matching here.
KS_EXPORT int SMTPBlacklistFindFirst(SMTPBlacklistRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? g_lastBlacklist.FindFirst(kBlacklist, rec, kZero) : 0;)
}

KS_EXPORT int SMTPBlacklistFindNext(SMTPBlacklistRecord* rec) {
  KS_EXPORT_BODY(0, return rec ? g_lastBlacklist.FindNext(kBlacklist, rec, kZero) : 0;)
}

// The SMTP front-end forwards its own calls of these names; nothing to do here.
KS_EXPORT int Initialize() { KS_EXPORT_BODY(0, return 1;) }

// Like Initialize, its body only returns 1; neither touches the database or the per-thread last
// IDs.
KS_EXPORT int UnInitialize() { KS_EXPORT_BODY(0, return 1;) }
