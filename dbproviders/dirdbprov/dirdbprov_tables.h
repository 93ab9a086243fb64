// The DIRECTORY table of dirdbprov as the frame sees it, shared by the
// provider and the tests of its statements.
#pragma once
#include "dbframe/frame.h"
#include "ks/records_directory.h"

namespace dirdbprov {

// DirectoryEntryID is always the first condition, so its wildcard builder
// compares for equality: an asterisk in it is an ordinary character.
inline constexpr dbframe::Column kDirectoryColumns[] = {
    DBF_TEXT_FLAGS(DirectoryRecord, DirectoryEntryID, kWildcard, kString, dbframe::kKey),
    DBF_TEXT(DirectoryRecord, DisplayName, kEqual, kString),
    DBF_TEXT(DirectoryRecord, Account, kEqual, kString),
    DBF_INT(DirectoryRecord, EntryType, kNumber, kNumberIfSet),
    DBF_TEXT(DirectoryRecord, DirectoryLocatorID, kEqual, kString),
    DBF_TEXT(DirectoryRecord, MailAddress, kEqual, kString),
};
inline constexpr dbframe::Table kDirectoryTable =
    DBF_TABLE("DIRECTORY", DirectoryRecord, kDirectoryColumns, "DisplayName");

}  // namespace dirdbprov
