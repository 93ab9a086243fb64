// Base64 coding (RFC 4648 alphabet, "=" padding) with the decoding rules of the
// BSD resolver's b64_pton, and the URL-safe unpadded form of stored tokens: one
// encoder and one decoder, each taking the alphabet.
#include "ks/base64.h"

#include <algorithm>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Character classes for decoding: 0..63 the value, then these.
constexpr uint8_t kPad = kBase64Pad;
constexpr uint8_t kSpace = 65;
constexpr uint8_t kInvalid = 66;

struct DecodeTable {
  uint8_t v[256];
  // padded: "=" pads and white space is skipped (b64_pton); otherwise both are
  // invalid like any other character outside the alphabet.
  constexpr DecodeTable(const char* alphabet, bool padded) : v() {
    for (int i = 0; i < 256; ++i) v[i] = kInvalid;
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    if (padded) {
      v[static_cast<uint8_t>('=')] = kPad;
      // isspace in the C locale
      for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) v[static_cast<uint8_t>(c)] = kSpace;
    }
  }
};
constexpr DecodeTable kDecode(kAlphabet, true);
constexpr DecodeTable kUrlDecode(kUrlAlphabet, false);

// Writes the characters of length bytes (4 per started group of 3) at o and
// returns the end; pad fills a final partial group with "=", otherwise it is
// left short. Writes no NUL.
char* EncodeGroups(const uint8_t* in, size_t length, const char* alphabet, bool pad, char* o) {
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t v =
        static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
    o += 4;
  }
  const size_t rest = length - i;
  if (rest == 0) return o;
  uint32_t v = static_cast<uint32_t>(in[i]) << 16;
  if (rest == 2) v |= static_cast<uint32_t>(in[i + 1]) << 8;
  *o++ = alphabet[v >> 18];
  *o++ = alphabet[(v >> 12) & 63];
  if (rest == 2) {
    *o++ = alphabet[(v >> 6) & 63];
  } else if (pad) {
    *o++ = '=';
  }
  if (pad) *o++ = '=';
  return o;
}

// The decoder. Reads the NUL-terminated text by table's classes into out
// (bytes at index limit or beyond fail, as described for Base64Decode); out
// null only counts. unpaddedEnd accepts a text that ends inside a group of two
// or three characters as if padded.
int DecodeCore(const DecodeTable& table, const char* text, uint8_t* out, size_t limit,
               bool checkBits, bool unpaddedEnd) {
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
      const uint8_t a = table.v[s[0]];
      if (a >= 64) break;
      const uint8_t b = table.v[s[1]];
      if (b >= 64) break;
      const uint8_t d = table.v[s[2]];
      if (d >= 64) break;
      const uint8_t e = table.v[s[3]];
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
    const uint8_t v = table.v[c];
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

  // Bits of the last character beyond the decoded bytes must be zero.
  const bool strayBits = checkBits && (state == 2 ? (bits & 0x0F) != 0 : (bits & 0x03) != 0);
  if (c == '=') {
    if (state == 0 || state == 1 || strayBits) return -1;
    c = *s++;
    if (state == 2) {
      while (c != '\0' && table.v[c] == kSpace) c = *s++;
      if (c != '=') return -1;
      c = *s++;
    }
    for (; c != '\0'; c = *s++) {
      if (table.v[c] != kSpace) return -1;
    }
  } else if (state != 0 && (!unpaddedEnd || state == 1 || strayBits)) {
    return -1;
  }
  return static_cast<int>(n);
}

}  // namespace

const uint8_t* Base64DecodeTable() { return kDecode.v; }

int Base64Encode(const uint8_t* in, size_t length, char* text, size_t cap) {
  const size_t limit = std::min(cap, kBase64TextLimit);
  if (!text || limit == 0) return -1;
  const size_t needed = (length + 2) / 3 * 4;
  if (needed + 1 > limit || (length > 0 && !in)) {
    text[0] = '\0';
    return -1;
  }
  char* o = EncodeGroups(in, length, kAlphabet, true, text);
  *o = '\0';
  return static_cast<int>(o - text);
}

int Base64Decode(const char* text, uint8_t* out, size_t cap) {
  return Base64DecodeBounded(text, out, std::min(cap, kBase64TextLimit), true);
}

int Base64DecodeBounded(const char* text, uint8_t* out, size_t limit, bool checkBitsWhenCounting) {
  if (!text) return -1;
  return DecodeCore(kDecode, text, out, limit, out != nullptr || checkBitsWhenCounting, false);
}

std::string Base64UrlEncode(const uint8_t* in, size_t length) {
  std::string text((length + 2) / 3 * 4, '\0');
  if (length > 0) {
    text.resize(static_cast<size_t>(EncodeGroups(in, length, kUrlAlphabet, false, text.data()) -
                                    text.data()));
  }
  return text;
}

bool Base64UrlDecode(std::string_view text, std::string& out) {
  // The decoder reads up to a NUL, which is no character of the alphabet.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string terminated(text);
  // Room for the bytes and for the partial byte the decoder stores ahead.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  const int n = DecodeCore(kUrlDecode, terminated.c_str(), reinterpret_cast<uint8_t*>(bytes.data()),
                           bytes.size(), true, true);
  if (n < 0) return false;
  out.append(bytes.data(), static_cast<size_t>(n));
  return true;
}
