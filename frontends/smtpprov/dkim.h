// Removal of a domain's DKIM bookkeeping when the domain is removed: the key
// file of every selector listed in "DKIM-<domain>.SYS" (in the configuration
// directory), "DKIM\<selector>-<domain>.key", then the list itself.
//
// Only names that are single path components are used: a domain that is not
// one removes nothing, a selector that is not one (or is empty) is skipped, so
// nothing outside the configuration directory is ever deleted. A list beyond
// the XML helper's own limits is kept with every key (it may name them). Failed
// deletions are ignored.
#pragma once
#include <string_view>

#include "ks/records_smtp.h"

namespace smtpprov {

void RemoveDkimFiles(const char* domain);

// A record that asks the store for a domain by its name alone: every other
// text empty and every number -1, so that no other field adds a condition.
SMTPDomainRecord DomainNameProbe(std::string_view name);

}  // namespace smtpprov
