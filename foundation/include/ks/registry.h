// The registry readers of every module (one family: no module opens keys to
// read values itself). String reads rewrite the first "Software\Kestrum" of a
// path into the flavour's own form (the registry-view rule) unless stated
// otherwise; DWORD reads use the path as given. Every read opens, queries and
// closes its key; no state.
// Every key is read in HKEY_LOCAL_MACHINE in the module's registry view (the
// root argument is kept for the callers' form and not examined).
// Results: 1 when the value was read, else 0. A string read that fails leaves
// dest "" (when dest has room); a value whose text does not fit destSize
// (with its NUL) is refused, never cut. A DWORD read needs a 4-byte value;
// on failure *out is unchanged.
// A missing value is not the only way to fail: a hive that is damaged or may
// not be read fails every read. The plain readers cannot tell the two apart
// in their results (0, or the caller's fallback); the thread's last error
// after a failed ReadRegistryString or ReadRegistryDword can (2 or 234: missing
// or refused; any other number: the hive failed), and the forms that take a
// ks::RegistryFault say so outright. Settings whose default would weaken a
// protection are read with those forms, and their callers fail rather than
// run on defaults. The hive's failure itself is reported to the event log by
// the platform, once per process and hive.
// Thread safety: any thread; the platform registry serialises access.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
// 64-bit flavour: 1, or 0 when it could not be read (dest then holds "64" alone
// in the 64-bit flavour, a relative path no caller may load from) or when it
// (with the suffix) does not fit (dest "").
int GetApplicationDirectory(char* dest, int destSize);

namespace ks {

// What a run of settings reads met beside values and missing values: the
// status of the first read whose hive failed (0 while every read answered).
// A caller passes one fault to all the reads of a run and checks it once.
struct RegistryFault {
  uint32_t status = 0;
  explicit operator bool() const { return status != 0; }
  // Keeps the first failure of the run.
  void Note(uint32_t failure) {
    if (status == 0) status = failure;
  }
};

// True when a failed read's status means the hive could not be read, rather
// than that the value is missing or was refused (2, 234, 87, 1018).
bool IsRegistryFault(uint32_t status);
// How many reads of this module's readers (the user hive's too) on the calling thread met a hive
// that could not be read, since the thread started. A caller that reads
// settings deep inside a piece of work compares the count before and after
// it to tell whether any of them ran on a fallback for that reason.
uint64_t RegistryFaultCount();
// The status of the latest of those reads (0 when none).
uint32_t LastRegistryFault();
// Reports (an error event of the calling module) that settings could not be
// read because their hive failed, and what was done instead:
// "<what> could not be read from the registry. Error: <status>. <outcome>".
void ReportUnreadableSettings(const char* what, uint32_t status, const char* outcome);

// ReadLocalMachineDword with a fallback: the value when read, else fallback.
int32_t ReadDword(const char* keyPath, const char* valueName, int32_t fallback);
// The same; a hive that could not be read is noted in *fault (and fallback
// returned).
int32_t ReadDword(const char* keyPath, const char* valueName, int32_t fallback,
                  RegistryFault* fault);
// A DWORD of 1 to 4 bytes (path as given) where a value with no bytes counts
// as missing, unlike ReadLocalMachineDword: the value, else fallback.
uint32_t ReadNonEmptyDword(const char* keyPath, const char* valueName, uint32_t fallback);
// A DWORD under the product root's "Providers" key, else fallback.
int32_t ReadProvidersDword(const char* valueName, int32_t fallback);
// ReadLocalMachineString into a string of at most maxBytes (NUL included):
// the text, or "" when missing or longer.
std::string ReadString(const char* keyPath, const char* valueName, int maxBytes);
// The same; a hive that could not be read is noted in *fault (and "" returned).
std::string ReadString(const char* keyPath, const char* valueName, int maxBytes,
                       RegistryFault* fault);

// How a key path is taken by the reads below that offer the choice.
enum class KeyPath { kViewRule, kAsGiven };
// A string value of any length, cut at its first NUL: true with the text, false
// (out untouched) when the key or value is missing or the value has no bytes.
bool ReadText(const char* keyPath, const char* valueName, KeyPath rule, std::string* out);
// A value of any type as it is stored: true with its type (ksp::reg::kSz, ...)
// and its raw bytes (a text's NUL included), false (outputs untouched) when the
// key or value is missing or cannot be read.
bool ReadValue(const char* keyPath, const char* valueName, KeyPath rule, uint32_t* type,
               std::string* bytes);
// Reads at most destSize - 1 bytes of a value with the path as given; a longer
// value is refused by the registry (234). 1 with the value, else 0 with dest ""
// (a destSize of 0 or less returns 0 and writes nothing).
int ReadStringAsGiven(const char* keyPath, const char* valueName, char* dest, int destSize);
// True when the key exists, or when the value exists (any type, any size);
// paths as given.
bool HasKey(const char* keyPath);
bool HasValue(const char* keyPath, const char* valueName);
// The names of a key's subkeys in the registry's order; empty when the key is
// missing. Path as given.
std::vector<std::string> ListSubkeys(const char* keyPath);

// The "XML Version" of the store: 3, 4 or 6 by the value's first character,
// else 3.
int ReadXmlVersion();

// HKEY_CURRENT_USER, in the module's view, with paths used exactly as given.
// A text of at most maxBytes bytes, cut at its first NUL: false (out "") when
// the key or value is missing or larger.
bool ReadUserText(const char* keyPath, const char* valueName, size_t maxBytes, std::string* out);
// A DWORD of 1 to 4 bytes, little-endian, type not checked: false (out
// untouched) when missing or empty.
bool ReadUserDword(const char* keyPath, const char* valueName, uint32_t* out);

}  // namespace ks
