// Fields of request and header texts: list items, tagged values, address
// patterns, header parameters and file-name parts. They work on NUL-terminated
// texts in caller-owned buffers; a size counts bytes including the terminator;
// a value that does not fit is refused, never cut. Thread safety: re-entrant.
#pragma once
#include <cstddef>
#include <string>

namespace bayes {

// Number of separator-delimited items, 0 to 1000.
int CountListItems(const char* text, const char* separator);

// Text between the start tag ("" = the start of the text) and the end tag,
// copied into dest; returns the position just past the end tag, or null (dest
// left as it was) when a tag is missing or the value does not fit in destSize.
const char* ExtractTagValue(const char* text, const char* startTag, const char* endTag, char* dest,
                            size_t destSize);

// 1 when the address-list entry pattern matches the address text, else 0.
int MatchAddressPattern(const char* text, const char* pattern, const char* delimiters);

// "boundary="-style header parameter: 1 with the value, 0 (dest unchanged) when
// the parameter is missing or ends the line.
int GetHeaderParameter(const char* line, const char* name, char* dest, size_t destSize);

// The characters after the last "\" or "/" ("" when there is none or it ends the path).
std::string GetFileNamePart(const char* path);

}  // namespace bayes
