// The clock in the form the stored texts use.
#include "kstext/clock.h"

#include "ksp/time.h"

namespace kstext {

int32_t GetTimeAsLong() {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ksp::UnixTimeNow())));
}

}  // namespace kstext
