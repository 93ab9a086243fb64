// Windows-1252 and UTF-16 texts: the code page's mapping and BSTR texts.
#include "kstext/ansi_text.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace kstext {

namespace {
// Code points of the bytes 0x80 to 0x9F; the five bytes the code page leaves
// undefined stand for the C1 control of the same number, as the system maps them.
constexpr char16_t kHigh1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
}  // namespace

char16_t CodePointForAnsiByte(unsigned char b) {
  // Only 0x80 to 0x9F need the table; every other byte is its own code point, as in Latin-1.
  if (b >= 0x80 && b <= 0x9F) return kHigh1252[b - 0x80];
  return static_cast<char16_t>(b);
}

bool IsDefinedAnsiByte(unsigned char b) {
  const char16_t cp = CodePointForAnsiByte(b);
  // Inside 0x80 to 0x9F only the five undefined bytes map to themselves, so a code point in that
  // range marks one of them.
  return cp < 0x80 || cp > 0x9F;
}

bool Utf8ToAnsi(std::string_view utf8, std::string* ansi) {
  // Cleared first and set only at the end, so every failure leaves *ansi empty.
  ansi->clear();
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    uint32_t cp;
    size_t extra;
    uint32_t least;  // the smallest value of the form, so overlong forms fail
    if (lead < 0x80) {
      cp = lead;
      extra = 0;
      least = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      cp = lead & 0x1Fu;
      extra = 1;
      least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0Fu;
      extra = 2;
      least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      cp = lead & 0x07u;
      extra = 3;
      least = 0x10000;
    } else {
      return false;
    }
    // The lead and all its continuation bytes must be present: an E2 lead with one byte after it
    // gives size - i of 2, which is not above extra 2, so it fails.
    if (utf8.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      // For C3 A9, cp goes from 0x03 to (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and maps
      // to byte 0xE9.
      cp = (cp << 6) | (next & 0x3Fu);
    }
    // Refuses overlong forms (E0 80 80 gives 0, below 0x800), values past U+10FFFF that an F4 lead
    // can reach, and surrogate halves.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    const int b = AnsiByteForCodePoint(cp);
    if (b < 0) return false;
    out.push_back(static_cast<char>(b));
    i += extra + 1;
  }
  *ansi = std::move(out);
  return true;
}

int AnsiByteForCodePoint(uint32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (int i = 0; i < 32; ++i) {
    if (kHigh1252[i] == cp) return 0x80 + i;
  }
  return -1;
}

char* WideToAnsi(const char16_t* wide, char* dest, int destSize) {
  if (dest == nullptr || destSize <= 0) return dest;
  if (wide == nullptr) {
    dest[0] = '\0';
    return dest;
  }
  int out = 0;
  for (size_t i = 0;; ++i) {
    uint32_t cp = wide[i];
    if (cp == 0) break;
    // A valid pair is joined into a code point past 0xFFFF, which the code page lacks, so it
    // becomes one '?'; a lone surrogate also becomes '?'.
    if (cp >= 0xD800 && cp <= 0xDBFF && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    }
    int b = AnsiByteForCodePoint(cp);
    if (b < 0) b = '?';
    // One byte stays free for the terminator: with destSize 3 and "abc", a and b are written, then
    // out + 1 is 3 and dest becomes "", not a cut "ab".
    if (out + 1 >= destSize) {
      dest[0] = '\0';
      return dest;
    }
    dest[out++] = static_cast<char>(b);
  }
  dest[out] = '\0';
  return dest;
}

HRESULT AnsiToBstr(BSTR* out, const char* ansi) {
  if (out == nullptr || ansi == nullptr) return E_UNEXPECTED;
  const size_t n = std::strlen(ansi);
  // Keeps the byte count, n * 2, within the 32-bit prefix.
  if (n > 0x3FFFFFFF) return E_UNEXPECTED;
  // Layout: a 32-bit byte count, then the characters and a terminator.
  auto* block = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) + (n + 1) * sizeof(char16_t)));
  if (block == nullptr) return E_OUTOFMEMORY;
  block[0] = static_cast<uint32_t>(n * sizeof(char16_t));
  // Callers get the characters past the prefix; FreeBstr and BstrLength step back one uint32_t to
  // the block and its byte count, so only pointers from AnsiToBstr may be passed to them.
  auto* chars = reinterpret_cast<char16_t*>(block + 1);
  for (size_t i = 0; i < n; ++i)
    chars[i] = CodePointForAnsiByte(static_cast<unsigned char>(ansi[i]));
  chars[n] = 0;
  *out = chars;
  return S_OK;
}

void FreeBstr(BSTR text) {
  if (text != nullptr) std::free(reinterpret_cast<uint32_t*>(text) - 1);
}

uint32_t BstrLength(BSTR text) {
  return text == nullptr ? 0 : (reinterpret_cast<uint32_t*>(text) - 1)[0] / sizeof(char16_t);
}

}  // namespace kstext
