// Catalogue entry of the directory entry record.
#include "kscat/catalogue.h"
#include "ks/records_directory.h"

// Catalogue entry under the name DirectoryRecord with six fields; dirprov's call forms name this
// type, and ksadmind looks it up by that name.
KSCAT_RECORD(DirectoryRecord, KSCAT_FIELD(DirectoryRecord, DirectoryEntryID),
             KSCAT_FIELD(DirectoryRecord, DisplayName), KSCAT_FIELD(DirectoryRecord, Account),
             KSCAT_FIELD(DirectoryRecord, EntryType),
             KSCAT_FIELD(DirectoryRecord, DirectoryLocatorID),
             KSCAT_FIELD(DirectoryRecord, MailAddress));
