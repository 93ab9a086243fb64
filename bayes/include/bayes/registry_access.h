// The spam filter's registry access: direct string reads, DWORD writes (the
// reload signals) and statistics counters. Results as stated per function;
// failures never throw. Thread safety: re-entrant; the counter warning flag is
// a process-wide value set once.
#pragma once
#include <cstdint>
#include <string>

#include "ks/win.h"

namespace bayes {

// Reads a string value under HKEY_LOCAL_MACHINE with the path as given (no
// product-root rewrite): 1 with the value, else 0 with dest "" (dest untouched
// for a size of 0). At most size - 1 bytes are read.
int ReadRegistryStringDirect(const char* keyPath, const char* valueName, int destSize, char* dest);

// Creates or opens the key and writes a REG_DWORD. Returns the Windows status (0
// success); *errorText (when given) is "" on success, else the status's message.
uint32_t WriteRegistryDword(RootKey root, const char* keyPath, const char* valueName, DWORD value,
                            std::string* errorText);
bool SetRegistryDwordValue(RootKey root, const char* keyPath, const char* valueName, DWORD value);
// The root as the integer the system passes (HKEY_LOCAL_MACHINE 0x80000002,
// HKEY_CURRENT_USER 0x80000001; the sign-extended forms are accepted too).
inline constexpr uint64_t kHkeyLocalMachine = 0x80000002u;
inline constexpr uint64_t kHkeyCurrentUser = 0x80000001u;
bool SetRegistryDword(uint64_t root, const char* keyPath, const char* valueName, DWORD value);

// Writes a statistics counter under HKEY_LOCAL_MACHINE unless the reporting
// mode is 0. Returns 1 in every case.
int UpdateCounter(const char* keyPath, const char* valueName, DWORD value);

// The module's message sink for warnings nobody reads; discards them.
void LogMessage(const char* text);

}  // namespace bayes
