// Registry readers with the registry-view rule: string reads rewrite the first
// "Software\Kestrum" of a path into the flavour's own form; DWORD reads use the
// path as given. Every read opens, queries and closes its key; no state.
#pragma once
#include "ks/win.h"

int ReadRegistryString(RootKey root, const char* keyPath, const char* valueName, char* dest,
                       int destSize);
int ReadLocalMachineString(const char* keyPath, const char* valueName, char* dest, int destSize);
int ReadRegistryDword(RootKey root, const char* keyPath, const char* valueName, int32_t* out);
int ReadLocalMachineDword(const char* keyPath, const char* valueName, int32_t* out);
// path is a NUL-terminated text with room for the longer form (at least 1024 bytes).
int NormaliseRegistryPath(char* path);
int GetProviderDllName(const char* providerKeyPath, char* dest, int destSize);
int GetApplicationDirectory(char* dest, int destSize);
