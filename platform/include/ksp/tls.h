// Thread-local slots: pthread keys whose value starts as null in every thread.
// Thread safety: any thread.
#pragma once
#include <cstdint>

// The platform library is built with hidden symbols; its interface is visible.
#pragma GCC visibility push(default)

namespace ksp {

inline constexpr uint32_t kTlsOutOfIndexes = 0xFFFFFFFFu;

uint32_t TlsAlloc() noexcept;                // kTlsOutOfIndexes when keys run out
void* TlsGetValue(uint32_t index) noexcept;  // null when unset or invalid
bool TlsSetValue(uint32_t index, void* value) noexcept;
bool TlsFree(uint32_t index) noexcept;

}  // namespace ksp

#pragma GCC visibility pop
