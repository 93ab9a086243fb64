// Shared file and date helpers (poprov, the tab-delimited providers, the spam
// filter and its training tool, the antivirus filter).
#pragma once
#include <cstdio>

#include "ks/win.h"

// *out := the opened stream (Windows text mode unless mode has "b"), null when
// it could not be opened. Always returns 0.
int OpenFileStream(FILE** out, const char* path, const char* mode);
// Capacity 2048 bytes; a text that does not fit leaves dst empty and returns -1.
int FormatString2048(char* dst, const char* format, ...) KS_PRINTF(2, 3);
// "ddd, d MMM yyyy HH:mm:ss +hhmm" for now, in a malloc'd text (free it); null
// when no memory.
char* FormatDateHeaderValue();
int GetTimeZoneOffsetHHMM();
int DirectoryExists(const char* path);
