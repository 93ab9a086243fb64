// Base64 coding (RFC 4648 alphabet, "=" padding) with the decoding rules of the
// BSD resolver's b64_pton.
#include "ks/base64.h"

#include <algorithm>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Character classes for decoding: 0..63 the value, then these.
constexpr uint8_t kPad = 64;
constexpr uint8_t kSpace = 65;
constexpr uint8_t kInvalid = 66;

struct DecodeTable {
  uint8_t v[256];
  constexpr DecodeTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = kInvalid;
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    v[static_cast<uint8_t>('=')] = kPad;
    // isspace in the C locale
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) v[static_cast<uint8_t>(c)] = kSpace;
  }
};
constexpr DecodeTable kDecode;

}  // namespace

int Base64Encode(const uint8_t* in, size_t length, char* text, size_t cap) {
  const size_t limit = std::min(cap, kBase64TextLimit);
  if (!text || limit == 0) return -1;
  const size_t needed = (length + 2) / 3 * 4;
  if (needed + 1 > limit || (length > 0 && !in)) {
    text[0] = '\0';
    return -1;
  }
  char* o = text;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t v =
        static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  if (length - i == 1) {
    const uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
    o += 4;
  } else if (length - i == 2) {
    const uint32_t v = static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = '=';
    o += 4;
  }
  *o = '\0';
  return static_cast<int>(o - text);
}

int Base64Decode(const char* text, uint8_t* out, size_t cap) {
  return Base64DecodeBounded(text, out, std::min(cap, kBase64TextLimit), true);
}

int Base64DecodeBounded(const char* text, uint8_t* out, size_t limit, bool checkBitsWhenCounting) {
  if (!text) return -1;
  const bool checkBits = out != nullptr || checkBitsWhenCounting;
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  size_t n = 0;       // bytes completed (b64_pton's tarindex)
  int state = 0;      // characters of the current group seen
  uint32_t bits = 0;  // the group's bits so far
  uint8_t c;

  // Fast path: whole groups of four alphabet characters with room to spare.
  if (out) {
    while (n + 3 < limit) {
      // Each character is looked at only after the one before it was valid, so
      // nothing past the terminating NUL is read.
      const uint8_t a = kDecode.v[s[0]];
      if (a >= 64) break;
      const uint8_t b = kDecode.v[s[1]];
      if (b >= 64) break;
      const uint8_t d = kDecode.v[s[2]];
      if (d >= 64) break;
      const uint8_t e = kDecode.v[s[3]];
      if (e >= 64) break;
      const uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                         static_cast<uint32_t>(d) << 6 | e;
      out[n] = static_cast<uint8_t>(v >> 16);
      out[n + 1] = static_cast<uint8_t>(v >> 8);
      out[n + 2] = static_cast<uint8_t>(v);
      n += 3;
      s += 4;
    }
  }

  for (;;) {
    c = *s++;
    if (c == '\0') break;
    const uint8_t v = kDecode.v[c];
    if (v == kSpace) continue;
    if (v == kPad) break;
    if (v == kInvalid) return -1;
    switch (state) {
      case 0:
        if (out && n >= limit) return -1;
        bits = v;
        state = 1;
        break;
      case 1:
        // b64_pton also stores the partial next byte, so it needs room for it.
        if (out && n + 1 >= limit) return -1;
        bits = bits << 6 | v;
        if (out) out[n] = static_cast<uint8_t>(bits >> 4);
        ++n;
        state = 2;
        break;
      case 2:
        if (out && n + 1 >= limit) return -1;
        bits = bits << 6 | v;
        if (out) out[n] = static_cast<uint8_t>(bits >> 2);
        ++n;
        state = 3;
        break;
      default:
        if (out && n >= limit) return -1;
        bits = bits << 6 | v;
        if (out) out[n] = static_cast<uint8_t>(bits);
        ++n;
        state = 0;
        break;
    }
  }

  if (c == '=') {
    // Bits of the last character beyond the decoded bytes must be zero.
    if (state == 0 || state == 1) return -1;
    c = *s++;
    if (state == 2) {
      if (checkBits && (bits & 0x0F) != 0) return -1;
      while (c != '\0' && kDecode.v[c] == kSpace) c = *s++;
      if (c != '=') return -1;
      c = *s++;
    } else if (checkBits && (bits & 0x03) != 0) {
      return -1;
    }
    for (; c != '\0'; c = *s++) {
      if (kDecode.v[c] != kSpace) return -1;
    }
  } else if (state != 0) {
    return -1;
  }
  return static_cast<int>(n);
}
