// Shared file and date helpers (poprov, the tab-delimited providers, the spam
// filter and its training tool, the antivirus filter).
// Results as stated per function; failures of the file calls leave the
// platform's last error set (ksp/files.h); nothing throws or is logged.
// Thread safety: re-entrant; no state (the clock and time zone are read anew
// at every call).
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
// The local offset from UTC as the number hhmm (-0500 is -500, +0530 is 530).
int GetTimeZoneOffsetHHMM();
// 1 when path names an existing folder, else 0 (missing, a file, null).
int DirectoryExists(const char* path);
