// The access-mask rules of the SMTP front-end.
#include <algorithm>
#include <cstring>
#include <string>

#include "ks/ipv6address.h"
#include "smtpprov_internal.h"

namespace smtpprov {

// An AddressMask may be stored, name the rule to change or remove, or be
// searched for, when it is no IPv6 text or one that parses: an IPv6 mask that
// does not parse becomes the all-zero address, a rule that no longer says what
// its author wrote, or the "::" rules acted on or found in place of the ones
// the caller named.
bool IsUsableAccessMask(const char* mask) {
  size_t n = strnlen(mask, sizeof(SMTPAccessRecord::AddressMask));
  std::string text(mask, n);
  if (text.find(':') == std::string::npos) return true;
  return IPv6Address(text, true, false).valid;
}

int NormaliseAccessAddress(SMTPAccessRecord* record) {
  const size_t size = sizeof record->AddressMask;
  std::string text(record->AddressMask, strnlen(record->AddressMask, size));
  if (text.find(':') == std::string::npos) return 1;
  std::string longForm = IPv6Address(text, true, false).ToString(':');
  std::memset(record->AddressMask, 0, size);
  std::memcpy(record->AddressMask, longForm.data(), std::min(longForm.size(), size - 1));
  return 1;
}

}  // namespace smtpprov
