// Bounded text copies into fixed buffers: cut at size - 1, null when cut (the
// cut text stays). CopyBounded returns dst, AppendBounded the first appended
// character. A dst already holding dstSize characters or more gets nothing
// appended (its text is ended at dstSize - 1); a dstSize of 0 writes nothing.
// Errors: a null or zero-sized dst gives null; a null src counts as "". No
// last error is set. Thread safety: re-entrant; no state.
#pragma once
#include <cstddef>

char* CopyBounded(char* dst, const char* src, size_t dstSize);
char* AppendBounded(char* dst, const char* src, size_t dstSize);
