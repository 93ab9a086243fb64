// Call forms of poprov's exports as remote administration requests name them.
// The mailbox get and find calls are sent under their plain names
// ("MailboxGet", ...) also by the _Ex exports.
#include "kscat/calls.h"

using kscat::CallShape;

// Twenty-nine forms. A kRecord call passes one record and a kEdit call passes two, and DoExec pads
// each of them to the catalogue size of the named record. SetPosition forms have no record type,
// so their one parameter is padded to 4 bytes and journaled as an integer. MailboxGetByPosition
// takes a record and then a position. For example, a 10-byte P1 is padded to MailboxRecord's size
// while P2 stays at 4 bytes. The library name must match one of ksadmind's allowed names, and each
// function name is also the symbol DoExec looks up in the loaded module.
KSCAT_CALLS(poprov, "poprov.DLL",
            {
                {"PostofficeAdd", CallShape::kRecord, "PostofficeRecord"},
                {"PostofficeGet", CallShape::kRecord, "PostofficeRecord"},
                {"PostofficeEdit", CallShape::kEdit, "PostofficeRecord"},
                {"PostofficeRemove", CallShape::kRecord, "PostofficeRecord"},
                {"PostofficeFindFirst", CallShape::kRecord, "PostofficeRecord"},
                {"PostofficeFindNext", CallShape::kRecord, "PostofficeRecord"},
                {"PostofficeGetLength", CallShape::kRecord, "PostofficeRecord"},
                {"PostofficeSetPosition", CallShape::kPosition, nullptr},
                {"MailboxAdd", CallShape::kRecord, "MailboxRecord"},
                {"MailboxGet", CallShape::kRecord, "MailboxRecord"},
                {"MailboxEdit", CallShape::kEdit, "MailboxRecord"},
                {"MailboxRemove", CallShape::kRecord, "MailboxRecord"},
                {"MailboxFindFirst", CallShape::kRecord, "MailboxRecord"},
                {"MailboxFindNext", CallShape::kRecord, "MailboxRecord"},
                {"MailboxGetLength", CallShape::kRecord, "MailboxRecord"},
                {"MailboxSetPosition", CallShape::kPosition, nullptr},
                {"MailboxGetByPosition", CallShape::kRecordPosition, "MailboxRecord"},
                {"GroupAdd", CallShape::kRecord, "GroupRecord"},
                {"GroupEdit", CallShape::kEdit, "GroupRecord"},
                {"GroupRemove", CallShape::kRecord, "GroupRecord"},
                {"GroupGet", CallShape::kRecord, "GroupRecord"},
                {"GroupFindFirst", CallShape::kRecord, "GroupRecord"},
                {"GroupFindNext", CallShape::kRecord, "GroupRecord"},
                {"GroupMemberAdd", CallShape::kRecord, "GroupMemberRecord"},
                {"GroupMemberEdit", CallShape::kEdit, "GroupMemberRecord"},
                {"GroupMemberRemove", CallShape::kRecord, "GroupMemberRecord"},
                {"GroupMemberGet", CallShape::kRecord, "GroupMemberRecord"},
                {"GroupMemberFindFirst", CallShape::kRecord, "GroupMemberRecord"},
                {"GroupMemberFindNext", CallShape::kRecord, "GroupMemberRecord"},
            });
