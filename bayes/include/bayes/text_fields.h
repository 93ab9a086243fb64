// Fields of request and header texts: list items, tagged values, address
// patterns, header parameters and file-name parts. They work on NUL-terminated
// texts in caller-owned buffers; a size counts bytes including the terminator;
// a value that does not fit is refused, never cut. Thread safety: re-entrant.
#pragma once
#include <cstddef>
#include <string>

#include "kstext/lists.h"

namespace bayes {

// Lists and tagged values: the shared helpers (kstext).
using kstext::CountListItems;
using kstext::ExtractTagValue;

// 1 when the address-list entry pattern matches the address text, else 0.
int MatchAddressPattern(const char* text, const char* pattern, const char* delimiters);

// "boundary="-style header parameter: 1 with the value, 0 (dest unchanged) when
// the parameter is missing or ends the line.
int GetHeaderParameter(const char* line, const char* name, char* dest, size_t destSize);

// The characters after the last "\" or "/" ("" when there is none or it ends the path).
std::string GetFileNamePart(const char* path);

}  // namespace bayes
