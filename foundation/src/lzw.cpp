// LZW coding with 16-bit codes and a dictionary of at most 1023 entries.
//
// The encoder keeps its dictionary as a hash of (prefix code, next byte) -> code.
// That finds exactly what a linear search for "the lowest code of the right
// length and content" would: every entry of up to 62 bytes is stored once, and
// the duplicates the algorithm creates are entries of 63 bytes, which are never
// searched for since the current match stops growing at 62 bytes. Each slot
// holds key and code in one word, so a step costs one dependent load. Runs of
// one byte, which fill the records, are matched a word at a time.
//
// The decoder never builds strings: every entry is a stretch of the output it
// has already written (the previous string and the first byte after it), so it
// keeps each entry's position and length and copies from there.
#include "ks/lzw.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kFirstFree = 256;
constexpr int kCodeLimit = 1023;  // codes stay below this
constexpr int kMaxEntry = 63;     // bytes in a stored entry
constexpr int kMaxMatch = 62;     // bytes in an emitted string
constexpr int kHashBits = 11;
constexpr uint32_t kHashMask = (1u << kHashBits) - 1;  // 2048 slots for at most 767 entries
constexpr int kCodeBits = 10;
constexpr uint32_t kCodeMask = (1u << kCodeBits) - 1;

// The slot where the search for (prefix, byte) starts.
inline uint32_t Slot(uint32_t prefix, uint32_t byte) {
  return ((prefix << 8 | byte) * 2654435761u) >> (32 - kHashBits);
}

static_assert(std::endian::native == std::endian::little,
              "RunEnd reads bytes in little-endian words");

// The first index in [from, to) whose byte is not c, else to.
inline int RunEnd(const uint8_t* p, int from, int to, uint8_t c) {
  const uint64_t pattern = 0x0101010101010101ull * c;
  while (from + 8 <= to) {
    uint64_t word;
    std::memcpy(&word, p + from, 8);
    if (const uint64_t diff = word ^ pattern) return from + (__builtin_ctzll(diff) >> 3);
    from += 8;
  }
  while (from < to && p[from] == c) ++from;
  return from;
}

inline void PutCode(uint8_t* out, int code) {
  out[0] = static_cast<uint8_t>(code & 0xFF);
  out[1] = static_cast<uint8_t>(code >> 8);
}

}  // namespace

int LzwCompress(const uint8_t* in, int length, uint8_t* out, int* outLength) {
  if (outLength) *outLength = 0;
  if (!in || !out || !outLength || length <= 0) return 0;

  // slot = (key << 10 | code) with key = (prefix << 8 | byte) + 1; 0 is empty.
  uint32_t table[1u << kHashBits];
  std::memset(table, 0, sizeof table);
  // Runs of one byte b: the entries b^2 .. b^maxRun[b] exist (they can only be
  // made in that order) with the codes runCode[b][k]; a run is matched in one
  // step. runCode is read only up to maxRun, so it needs no clearing.
  uint8_t maxRun[256];
  std::memset(maxRun, 0, sizeof maxRun);
  uint16_t runCode[256][kMaxMatch + 1];

  uint8_t* o = out;
  uint32_t w = in[0];
  int wLength = 1;
  int runLength = 1;  // w is runByte repeated runLength times, or 0: not a run
  uint32_t runByte = in[0];
  int next = kFirstFree;
  for (int i = 1; i < length; ++i) {
    const uint32_t c = in[i];
    uint32_t s = 0;
    if (wLength < kMaxMatch) {
      if (runLength > 0 && c == runByte && maxRun[c] > runLength) {
        // in[i] extends the run; take as many more as the dictionary knows.
        const int end =
            RunEnd(in, i + 1, std::min(length, i + maxRun[c] - runLength), static_cast<uint8_t>(c));
        runLength += end - i;
        w = runCode[c][runLength];
        wLength = runLength;
        i = end - 1;
        continue;
      }
      const uint32_t key = (w << 8 | c) + 1;
      uint32_t e;
      s = Slot(w, c);
      while ((e = table[s]) != 0 && (e >> kCodeBits) != key) s = (s + 1) & kHashMask;
      if (e != 0) {
        w = e & kCodeMask;
        ++wLength;
        runLength = 0;
        continue;
      }
    }
    PutCode(o, static_cast<int>(w));
    o += 2;
    if (next < kCodeLimit) {
      // Entries of 63 bytes take their code but are never looked up.
      if (wLength < kMaxMatch) {
        table[s] = ((w << 8 | c) + 1) << kCodeBits | static_cast<uint32_t>(next);
        if (runLength > 0 && c == runByte) {
          runCode[c][runLength + 1] = static_cast<uint16_t>(next);
          maxRun[c] = static_cast<uint8_t>(runLength + 1);
        }
      }
      ++next;
    }
    w = c;
    wLength = 1;
    runLength = 1;
    runByte = c;
  }
  PutCode(o, static_cast<int>(w));
  o += 2;
  *outLength = static_cast<int>(o - out);
  return 0;
}

int LzwDecompress(const uint8_t* codes, int byteCount, uint8_t* out, int* outLength, int outSize) {
  if (outLength) *outLength = 0;
  if (!codes || !out || !outLength || byteCount < 2 || outSize <= 0) return 0;

  // Entry code >= 256 is out[position[code] .. position[code] + length[code]).
  int position[kCodeLimit];
  uint8_t length[kCodeLimit];
  auto lengthOf = [&](int code) -> int { return code < kFirstFree ? 1 : length[code]; };
  auto readCode = [&](int index) -> int { return codes[index] | codes[index + 1] << 8; };
  auto fail = [&](int code) {
    if (code == 0xFFFF) std::fputs("Something wrong\n", stdout);
    *outLength = 0;
    return 0;
  };

  const int first = readCode(0);
  if (first >= kFirstFree) return fail(first);
  out[0] = static_cast<uint8_t>(first);
  int prevPosition = 0, prevLength = 1;
  int pos = 1;
  int next = kFirstFree;
  const int count = (byteCount - 2) / 2;
  for (int i = 1; i <= count; ++i) {
    const int code = readCode(2 * i);
    int codeLength;
    if (code < next) {
      // A defined entry; the new entry is the previous string and its first byte.
      codeLength = lengthOf(code);
      if (codeLength > outSize - pos) return fail(code);
      if (code < kFirstFree) {
        out[pos] = static_cast<uint8_t>(code);
      } else {
        std::memcpy(out + pos, out + position[code], static_cast<size_t>(codeLength));
      }
      if (next < kCodeLimit) {
        if (prevLength + 1 > kMaxEntry) return fail(code);
        position[next] = prevPosition;
        length[next] = static_cast<uint8_t>(prevLength + 1);
        ++next;
      }
    } else if (code == next && next < kCodeLimit) {
      // The entry the encoder had just made: the previous string and its own
      // first byte, written right after the previous string.
      codeLength = prevLength + 1;
      if (codeLength > kMaxEntry || codeLength > outSize - pos) return fail(code);
      position[next] = prevPosition;
      length[next] = static_cast<uint8_t>(codeLength);
      ++next;
      std::memcpy(out + pos, out + prevPosition, static_cast<size_t>(prevLength));
      out[pos + prevLength] = out[prevPosition];
    } else {
      return fail(code);
    }
    prevPosition = pos;
    prevLength = codeLength;
    pos += codeLength;
  }
  *outLength = pos;
  return 1;
}
