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
const char* FindNoCase(const char* haystack, const char* needle, int haystackLength,
                       int needleLength);
// Field index (from 1; 0 and below mean 1) of a text split by delimiter (found
// without case). An index past the last field gives the last field. A delimiter
// preceded by escape (unless at the start of the text or field) does not split;
// the escape stays in the field. 1 with the field copied; 0 with dest "" when the
// field has destSize characters or more; 0 with dest untouched when the text has
// no delimiter and index >= 2.
int GetField(const char* text, const char* delimiter, int index, char* dest, int destSize,
             char escape);
// The value between start ("" = the text's start) and end; returns the position
// just past end, so repeated calls walk through a text. The value is cut to
// destSize - 1. end null: copies from the start marker itself to the end of the
// text and returns null. A missing marker returns null with dest untouched.
const char* ExtractBetween(const char* text, const char* start, const char* end, char* dest,
                           int destSize);
// "<name>" / "</name>"; an empty dest when the tag does not fit. Return dest.
char* FormatOpenTag(const char* name, char* dest, int destSize);
char* FormatCloseTag(const char* name, char* dest, int destSize);
// 32 upper-case hexadecimal digits of a new GUID; the creation's HRESULT.
HRESULT GenerateGuidString(char* dest, int destSize);
// GUID digits + "." + the module's UniqueNameExtension(); always 1 (an empty
// dest when it does not fit).
int GenerateUniqueFileName(char* dest, int destSize);
// Creation dispositions as in ksp/files.h (1 create new, 2 create always, ...).
// length -1: strlen(data). 1 when the file could be opened (the write itself is
// not checked), else 0.
int WriteWholeFile(const char* path, const char* data, int length, DWORD creationDisposition);
// *index := a new thread-local slot; 1 unless slots ran out (TLS_OUT_OF_INDEXES).
int AllocateTlsIndex(DWORD* index);
