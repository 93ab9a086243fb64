// Shared by the units of podbprov: the per-thread enumeration state and the
// family key under the product root.
#pragma once
#include "dbframe/frame.h"
#include "ks/records_postoffice.h"
#include "ks/registry_names.h"
#include "ks/win.h"

namespace podbprov {

inline constexpr const auto& kProviderSubkey = ks::kPostofficeFamilySubkey;

dbframe::ThreadCursor& PostofficeCursor();
dbframe::ThreadCursor& MailboxCursor();
dbframe::ThreadLastId& GroupLastId();
dbframe::ThreadLastId& MemberLastId();

}  // namespace podbprov
