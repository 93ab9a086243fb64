// Catalogue entries of the SMTP domain, access-rule and blacklist records.
#include "kscat/catalogue.h"
#include "ks/records_smtp.h"

// Eleven fields of SMTPDomainRecord, the record passed to smtpprov's SMTPDomain calls. ksadmind
// writes each record argument of those calls to its journal through this entry.
KSCAT_RECORD(SMTPDomainRecord, KSCAT_FIELD(SMTPDomainRecord, DomainName),
             KSCAT_FIELD(SMTPDomainRecord, Status),
             KSCAT_FIELD(SMTPDomainRecord, RedirectionStatus),
             KSCAT_FIELD(SMTPDomainRecord, RedirectionHosts),
             KSCAT_FIELD(SMTPDomainRecord, Account), KSCAT_FIELD(SMTPDomainRecord, RetainMode),
             KSCAT_FIELD(SMTPDomainRecord, PollForMessages),
             KSCAT_FIELD(SMTPDomainRecord, UpStreamHost),
             KSCAT_FIELD(SMTPDomainRecord, PollInterval), KSCAT_FIELD(SMTPDomainRecord, AliasMode),
             KSCAT_FIELD(SMTPDomainRecord, AliasValue));

// Five fields of SMTPAccessRecord, starting with Mode; smtpprov's SMTPAccess calls take this
// record.
KSCAT_RECORD(SMTPAccessRecord, KSCAT_FIELD(SMTPAccessRecord, Mode),
             KSCAT_FIELD(SMTPAccessRecord, AddressMask), KSCAT_FIELD(SMTPAccessRecord, Status),
             KSCAT_FIELD(SMTPAccessRecord, Account), KSCAT_FIELD(SMTPAccessRecord, AccessRight));

// A TargetDomainName paired with a BannedDomainName, then Status and Account; smtpprov's
// SMTPBlacklist calls take this record.
KSCAT_RECORD(SMTPBlacklistRecord, KSCAT_FIELD(SMTPBlacklistRecord, TargetDomainName),
             KSCAT_FIELD(SMTPBlacklistRecord, BannedDomainName),
             KSCAT_FIELD(SMTPBlacklistRecord, Status), KSCAT_FIELD(SMTPBlacklistRecord, Account));
