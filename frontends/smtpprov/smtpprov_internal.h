// smtpprov's access-mask rules, for its own tests.
#pragma once
#include "ks/records_smtp.h"

namespace smtpprov {

// Rewrites AddressMask in place into the long IPv6 form when it holds a ":";
// a mask that does not parse becomes the all-zero address. 1.
int NormaliseAccessAddress(SMTPAccessRecord* record);
// False for an IPv6 mask (one with ":") that does not parse: such a mask is
// neither written into a stored rule, nor used to name the rule an edit or a
// removal acts on, nor used as a search's criteria.
bool IsUsableAccessMask(const char* mask);

}  // namespace smtpprov
