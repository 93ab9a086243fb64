// GUIDs from libuuid's random (version 4) generator.
#include "ksp/guid.h"

#include <uuid/uuid.h>

namespace ksp {

int32_t CreateGuid(Guid* out) noexcept {
  if (!out) return static_cast<int32_t>(0x80070057u);  // E_INVALIDARG
  uuid_t u;
  uuid_generate_random(u);
  // The text form of a GUID reads the first three fields as big-endian numbers,
  // so the fields take the bytes in that order.
  out->data1 = static_cast<uint32_t>(u[0]) << 24 | static_cast<uint32_t>(u[1]) << 16 |
               static_cast<uint32_t>(u[2]) << 8 | u[3];
  out->data2 = static_cast<uint16_t>(u[4] << 8 | u[5]);
  out->data3 = static_cast<uint16_t>(u[6] << 8 | u[7]);
  for (int i = 0; i < 8; ++i) out->data4[i] = u[8 + i];
  return 0;
}

}  // namespace ksp
