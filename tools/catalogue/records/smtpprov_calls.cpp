// Call forms of smtpprov's exports as remote administration requests name them.
#include "kscat/calls.h"

using kscat::CallShape;

// Twenty forms with no position calls, so each kRecord or kEdit parameter is treated as an SMTP
// record. Initialize and UnInitialize are kNone. They need no parameters and are called with no
// arguments, yet any parameters the client sent are still decoded and echoed back after the 4-byte
// result. Function names match exactly, so each must be spelled as in the front-end's export.
KSCAT_CALLS(smtpprov, "smtpprov.DLL",
            {
                {"SMTPDomainAdd", CallShape::kRecord, "SMTPDomainRecord"},
                {"SMTPDomainGet", CallShape::kRecord, "SMTPDomainRecord"},
                {"SMTPDomainEdit", CallShape::kEdit, "SMTPDomainRecord"},
                {"SMTPDomainRemove", CallShape::kRecord, "SMTPDomainRecord"},
                {"SMTPDomainFindFirst", CallShape::kRecord, "SMTPDomainRecord"},
                {"SMTPDomainFindNext", CallShape::kRecord, "SMTPDomainRecord"},
                {"SMTPAccessAdd", CallShape::kRecord, "SMTPAccessRecord"},
                {"SMTPAccessGet", CallShape::kRecord, "SMTPAccessRecord"},
                {"SMTPAccessEdit", CallShape::kEdit, "SMTPAccessRecord"},
                {"SMTPAccessRemove", CallShape::kRecord, "SMTPAccessRecord"},
                {"SMTPAccessFindFirst", CallShape::kRecord, "SMTPAccessRecord"},
                {"SMTPAccessFindNext", CallShape::kRecord, "SMTPAccessRecord"},
                {"SMTPBlacklistAdd", CallShape::kRecord, "SMTPBlacklistRecord"},
                {"SMTPBlacklistGet", CallShape::kRecord, "SMTPBlacklistRecord"},
                {"SMTPBlacklistEdit", CallShape::kEdit, "SMTPBlacklistRecord"},
                {"SMTPBlacklistRemove", CallShape::kRecord, "SMTPBlacklistRecord"},
                {"SMTPBlacklistFindFirst", CallShape::kRecord, "SMTPBlacklistRecord"},
                {"SMTPBlacklistFindNext", CallShape::kRecord, "SMTPBlacklistRecord"},
                {"Initialize", CallShape::kNone, nullptr},
                {"UnInitialize", CallShape::kNone, nullptr},
            });
