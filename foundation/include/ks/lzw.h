// LZW coding of the remote administration payloads.
//
// The code stream is a sequence of 16-bit little-endian codes with no header, no
// clear code and no end code. The dictionary starts with the 256 single bytes;
// codes 256..1022 are assigned in order to new entries (one per code after the
// first, while the next free code is below 1023), entries are at most 63 bytes
// and the encoder never emits a string longer than 62 bytes. Both sides build the
// same dictionary, so the stream is exactly what the peer expects.
// Re-entrant: the dictionaries live in per-call storage.
#pragma once
#include <cstdint>

// Compresses length bytes into out, which must hold 2 * length bytes; *outLength
// := the byte count written (2 per code). An empty input gives no codes. Returns 0.
int LzwCompress(const uint8_t* in, int length, uint8_t* out, int* outLength);

// Decodes the codes of byteCount bytes (a final odd byte is ignored) into out,
// writing at most outSize bytes; *outLength := the count written. Returns 1, or 0
// for a stream no encoder could have produced (fewer than one code, a first code
// above 255, a code beyond the next free code or the dictionary, an entry longer
// than 63 bytes) or whose output would exceed outSize; out's contents are then
// unspecified and *outLength is 0. The code 0xFFFF also prints "Something wrong".
int LzwDecompress(const uint8_t* codes, int byteCount, uint8_t* out, int* outLength, int outSize);
