// GUIDs from libuuid (random, version 4). Thread safety: any thread.
#pragma once
#include <cstdint>

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp {

struct Guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// 0 on success (an HRESULT), a negative value on failure (the fields are then 0).
int32_t CreateGuid(Guid* out) noexcept;

}  // namespace ksp

#pragma GCC visibility pop
