// The clock in the form the stored texts use. Thread safety: re-entrant.
#pragma once
#include <cstdint>

namespace kstext {

// Seconds since 1970-01-01 UTC, the low 32 bits.
int32_t GetTimeAsLong();

}  // namespace kstext
