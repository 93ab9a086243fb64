// The filter's clock in the form its stored texts use, and its event-log entry.
// Thread safety: re-entrant.
#pragma once
#include <cstdint>

#include "kstext/clock.h"

namespace bayes {

// Seconds since 1970-01-01 UTC, the low 32 bits (the shared clock, kstext).
using kstext::GetTimeAsLong;

// One information entry under the product's event source with the general id,
// the module title and the thread's last error as the first string. The
// arguments other than text are not read.
void LogEventMessage(int type, const char* sourceName, const char* reserved, int eventId,
                     const char* text);

}  // namespace bayes
