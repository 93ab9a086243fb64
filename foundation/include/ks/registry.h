// Registry readers with the registry-view rule: string reads rewrite the first
// "Software\Kestrum" of a path into the flavour's own form; DWORD reads use the
// path as given. Every read opens, queries and closes its key; no state.
// Every key is read in HKEY_LOCAL_MACHINE in the module's registry view (the
// root argument is kept for the callers' form and not examined).
// Results: 1 when the value was read, else 0. A string read that fails leaves
// dest "" (when dest has room); a value whose text does not fit destSize
// (with its NUL) is refused, never cut. A DWORD read needs a 4-byte value;
// on failure *out is unchanged. No last error is promised.
// Thread safety: any thread; the platform registry serialises access.
#pragma once
#include "ks/win.h"

int ReadRegistryString(RootKey root, const char* keyPath, const char* valueName, char* dest,
                       int destSize);
int ReadLocalMachineString(const char* keyPath, const char* valueName, char* dest, int destSize);
int ReadRegistryDword(RootKey root, const char* keyPath, const char* valueName, int32_t* out);
int ReadLocalMachineDword(const char* keyPath, const char* valueName, int32_t* out);
// Rewrites path in place into the flavour's own form: 1 when rewritten, 0 when
// it names no "Software\Kestrum" or the longer form would not fit. path is a
// NUL-terminated text with room for the longer form (at least 1024 bytes).
int NormaliseRegistryPath(char* path);
// The "Provider DLL" value of the provider key; 1 when read, else 0 and "".
int GetProviderDllName(const char* providerKeyPath, char* dest, int destSize);
// The "Application Directory" under the product root, with "64" added in the
// 64-bit flavour; 0 and "" when missing or when it (with the suffix) does not fit.
int GetApplicationDirectory(char* dest, int destSize);
