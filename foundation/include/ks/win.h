// Fixed-width names for the types the exported interfaces use, so records and
// signatures keep their sizes on LP64 (an int32 field is never a long).
#pragma once
#include <cstdint>

using DWORD = uint32_t;
using BOOL = int32_t;
using LONG = int32_t;
using WORD = uint16_t;
using BYTE = uint8_t;
using HRESULT = int32_t;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Root keys accepted by the registry readers (which always read HKLM, as
// their callers expect).
enum class RootKey { kLocalMachine, kCurrentUser };
inline constexpr RootKey HKEY_LOCAL_MACHINE = RootKey::kLocalMachine;
inline constexpr RootKey HKEY_CURRENT_USER = RootKey::kCurrentUser;

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFFu;

// Exported functions: C linkage, visible despite -fvisibility=hidden (the
// version script still decides what leaves the module).
#define KS_EXPORT extern "C" __attribute__((visibility("default")))

// printf-style checking for the formatting helpers.
#define KS_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
