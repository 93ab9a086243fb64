// Fields of request texts: separator-delimited lists and tagged values. They
// work on NUL-terminated texts in caller-owned buffers; a size counts bytes
// including the terminator; a value that does not fit is refused, never cut.
// Thread safety: re-entrant.
#pragma once
#include <cstddef>

namespace kstext {

// Number of separator-delimited items, 0 to 1000.
int CountListItems(const char* text, const char* separator);

// Text between the start tag ("" = the start of the text) and the end tag,
// copied into dest; returns the position just past the end tag, or null (dest
// left as it was) when a tag is missing or the value does not fit in destSize.
const char* ExtractTagValue(const char* text, const char* startTag, const char* endTag, char* dest,
                            size_t destSize);

}  // namespace kstext
