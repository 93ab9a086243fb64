// Text, formatting and unique-name helpers on fixed ANSI buffers. Re-entrant;
// no state; nothing is logged. Formatters never write past their capacity: a
// text that does not fit leaves the destination empty and returns -1.
#pragma once
#include <cstddef>

#include "ks/win.h"

int FormatString(char* dest, const char* format, ...) KS_PRINTF(2, 3);     // capacity 1024
int FormatString256(char* dest, const char* format, ...) KS_PRINTF(2, 3);  // capacity 256
int FormatString512(char* dest, const char* format, ...) KS_PRINTF(2, 3);  // capacity 512
// Case-insensitive (ASCII, on unsigned bytes) search; lengths of -1 mean strlen.
const char* FindNoCase(const char* haystack, const char* needle, int haystackLength, int needleLength);
int GetField(const char* text, const char* delimiter, int index, char* dest, int destSize, char escape);
const char* ExtractBetween(const char* text, const char* start, const char* end, char* dest, int destSize);
char* FormatOpenTag(const char* name, char* dest, int destSize);
char* FormatCloseTag(const char* name, char* dest, int destSize);
HRESULT GenerateGuidString(char* dest, int destSize);
int GenerateUniqueFileName(char* dest, int destSize);
// Creation dispositions as in ksp/files.h (1 create new, 2 create always, ...).
int WriteWholeFile(const char* path, const char* data, int length, DWORD creationDisposition);
int AllocateTlsIndex(DWORD* index);
