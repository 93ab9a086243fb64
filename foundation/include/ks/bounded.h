// Bounded text copies into fixed buffers: cut at size - 1, null when cut.
#pragma once
#include <cstddef>

char* CopyBounded(char* dst, const char* src, size_t dstSize);
char* AppendBounded(char* dst, const char* src, size_t dstSize);
