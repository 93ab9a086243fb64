// LZW coding with 16-bit codes and a dictionary of at most 1023 entries.
//
// The encoder keeps its dictionary as a hash of (prefix code, next byte) -> code.
// That finds exactly what a linear search for "the lowest code of the right
// length and content" would: every entry of up to 62 bytes is stored once, and
// the duplicates the algorithm creates are entries of 63 bytes, which are never
// searched for since the current match stops growing at 62 bytes. The decoder
// keeps each entry as its prefix code and last byte and writes it backwards.
#include "ks/lzw.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kFirstFree = 256;
constexpr int kCodeLimit = 1023;    // codes stay below this
constexpr int kMaxEntry = 63;       // bytes in a stored entry
constexpr int kMaxMatch = 62;       // bytes in an emitted string
constexpr int kHashBits = 11;
constexpr int kHashSize = 1 << kHashBits;  // > 2 * 767 entries

inline uint32_t Slot(uint32_t key) { return (key * 2654435761u) >> (32 - kHashBits); }

inline void PutCode(uint8_t* out, int code) {
  out[0] = static_cast<uint8_t>(code & 0xFF);
  out[1] = static_cast<uint8_t>(code >> 8);
}

}  // namespace

int LzwCompress(const uint8_t* in, int length, uint8_t* out, int* outLength) {
  if (outLength) *outLength = 0;
  if (!in || !out || !outLength || length <= 0) return 0;

  // keys[i] = (prefix << 8 | byte) + 1, 0 marking an empty slot.
  uint32_t keys[kHashSize];
  uint16_t codes[kHashSize];
  std::memset(keys, 0, sizeof keys);

  uint8_t* o = out;
  int w = in[0];
  int wLength = 1;
  int next = kFirstFree;
  for (int i = 1; i < length; ++i) {
    const uint8_t c = in[i];
    const uint32_t key = (static_cast<uint32_t>(w) << 8 | c) + 1;
    uint32_t s = Slot(key);
    if (wLength < kMaxMatch) {
      while (keys[s] != 0 && keys[s] != key) s = (s + 1) & (kHashSize - 1);
      if (keys[s] == key) {
        w = codes[s];
        ++wLength;
        continue;
      }
    }
    PutCode(o, w);
    o += 2;
    if (next < kCodeLimit) {
      // Entries of 63 bytes take their code but are never looked up.
      if (wLength < kMaxMatch) {
        keys[s] = key;
        codes[s] = static_cast<uint16_t>(next);
      }
      ++next;
    }
    w = c;
    wLength = 1;
  }
  PutCode(o, w);
  o += 2;
  *outLength = static_cast<int>(o - out);
  return 0;
}

int LzwDecompress(const uint8_t* codes, int byteCount, uint8_t* out, int* outLength, int outSize) {
  if (outLength) *outLength = 0;
  if (!codes || !out || !outLength || byteCount < 2 || outSize <= 0) return 0;

  uint16_t prefix[kCodeLimit];
  uint8_t last[kCodeLimit];
  uint8_t first[kCodeLimit];
  uint8_t length[kCodeLimit];
  auto lengthOf = [&](int code) -> int { return code < kFirstFree ? 1 : length[code]; };
  auto firstOf = [&](int code) -> uint8_t {
    return code < kFirstFree ? static_cast<uint8_t>(code) : first[code];
  };
  // Writes entry code at out + pos (its bytes are known to fit).
  auto emit = [&](int code, int pos) {
    uint8_t* p = out + pos + lengthOf(code) - 1;
    while (code >= kFirstFree) {
      *p-- = last[code];
      code = prefix[code];
    }
    *p = static_cast<uint8_t>(code);
  };
  auto readCode = [&](int index) -> int { return codes[index] | codes[index + 1] << 8; };
  auto fail = [&](int code) {
    if (code == 0xFFFF) std::fputs("Something wrong\n", stdout);
    *outLength = 0;
    return 0;
  };

  int prev = readCode(0);
  if (prev >= kFirstFree) return fail(prev);
  out[0] = static_cast<uint8_t>(prev);
  int pos = 1;
  int next = kFirstFree;
  const int count = (byteCount - 2) / 2;
  for (int i = 1; i <= count; ++i) {
    const int code = readCode(2 * i);
    int entryStart;
    if (code < next) {
      // A defined entry; the new entry is prev + its first byte.
      if (pos + lengthOf(code) > outSize) return fail(code);
      emit(code, pos);
      entryStart = pos;
      if (next < kCodeLimit) {
        const int newLength = lengthOf(prev) + 1;
        if (newLength > kMaxEntry) return fail(code);
        prefix[next] = static_cast<uint16_t>(prev);
        last[next] = firstOf(code);
        first[next] = firstOf(prev);
        length[next] = static_cast<uint8_t>(newLength);
        ++next;
      }
    } else if (code == next && next < kCodeLimit) {
      // The entry the encoder had just made: prev + prev's first byte.
      const int newLength = lengthOf(prev) + 1;
      if (newLength > kMaxEntry || pos + newLength > outSize) return fail(code);
      prefix[next] = static_cast<uint16_t>(prev);
      last[next] = firstOf(prev);
      first[next] = firstOf(prev);
      length[next] = static_cast<uint8_t>(newLength);
      ++next;
      emit(code, pos);
      entryStart = pos;
    } else {
      return fail(code);
    }
    pos = entryStart + lengthOf(code);
    prev = code;
  }
  *outLength = pos;
  return 1;
}
