// Text, formatting and unique-name helpers on caller-owned ANSI buffers.
#include "ks/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "format_internal.h"
#include "ks/case_fold.h"
#include "ks/module.h"
#include "ksp/files.h"
#include "ksp/guid.h"
#include "ksp/tls.h"

namespace {

// ASCII-only folding on unsigned bytes: independent of the host's locale and
// defined for bytes above 127.
inline unsigned char FoldUpper(char c) { return ks::AsciiUpper(static_cast<unsigned char>(c)); }

int FormatV(char* dest, size_t capacity, const char* format, va_list args) {
  return ks::detail::FormatInto(dest, capacity, format, args);
}

// Copies at most size - 1 bytes of [from, from + len) and terminates; nothing
// when size is not positive.
void CopyCut(char* dest, int size, const char* from, size_t len) {
  if (dest == nullptr || size <= 0) return;
  if (len > static_cast<size_t>(size - 1)) len = static_cast<size_t>(size - 1);
  std::memmove(dest, from, len);
  dest[len] = '\0';
}

// Formats a tag; an empty destination when it does not fit.
char* FormatTag(const char* format, const char* name, char* dest, int destSize) {
  if (dest == nullptr || destSize <= 0) return dest;
  const int n = std::snprintf(dest, static_cast<size_t>(destSize), format, name ? name : "");
  if (n < 0 || n >= destSize) dest[0] = '\0';
  return dest;
}

}  // namespace

int FormatString(char* dest, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = FormatV(dest, 1024, format, args);
  va_end(args);
  return n;
}

int FormatString256(char* dest, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = FormatV(dest, 256, format, args);
  va_end(args);
  return n;
}

int FormatString512(char* dest, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = FormatV(dest, 512, format, args);
  va_end(args);
  return n;
}

const char* FindNoCase(const char* haystack, const char* needle, int haystackLength,
                       int needleLength) {
  if (haystack == nullptr || needle == nullptr || needle[0] == '\0') return nullptr;
  if (haystackLength < -1 || needleLength < -1) return nullptr;
  const size_t hayLen =
      haystackLength == -1 ? std::strlen(haystack) : static_cast<size_t>(haystackLength);
  const size_t needleText = std::strlen(needle);
  const size_t needleLen = needleLength == -1 ? needleText : static_cast<size_t>(needleLength);
  if (hayLen < needleLen) return nullptr;
  // The needle is compared up to its terminator, but never past the haystack's
  // length: an explicit length bounds the search even in a longer text.
  for (size_t pos = 0; hayLen - pos >= needleLen; ++pos) {
    if (FoldUpper(haystack[pos]) != FoldUpper(needle[0])) continue;
    if (pos + needleText > hayLen) continue;
    size_t i = 1;
    while (i < needleText && FoldUpper(haystack[pos + i]) == FoldUpper(needle[i])) ++i;
    if (i == needleText) return haystack + pos;
  }
  return nullptr;
}

namespace {

// The next delimiter at or after from that is not escaped. An occurrence at the
// start of the text or of the field being scanned needs no escape test.
const char* FindDelimiter(const char* text, const char* fieldStart, const char* from,
                          const char* delimiter, size_t delimiterLen, char escape) {
  const char* pos = from;
  for (;;) {
    const char* hit = FindNoCase(pos, delimiter, -1, -1);
    if (hit == nullptr) return nullptr;
    if (escape == '\0' || hit == text || hit == fieldStart || hit[-1] != escape) return hit;
    pos = hit + delimiterLen;
  }
}

}  // namespace

int GetField(const char* text, const char* delimiter, int index, char* dest, int destSize,
             char escape) {
  if (text == nullptr || dest == nullptr) return 0;
  if (delimiter == nullptr) delimiter = "";
  const size_t delimiterLen = std::strlen(delimiter);
  const char* textEnd = text + std::strlen(text);

  const char* start = text;
  const char* end = FindDelimiter(text, text, text, delimiter, delimiterLen, escape);
  if (end == nullptr) {
    if (index >= 2) return 0;  // no such field; the destination keeps its text
    end = textEnd;
  } else {
    for (int field = 2; field <= index; ++field) {
      start = end + delimiterLen;
      const char* next = FindDelimiter(text, start, start, delimiter, delimiterLen, escape);
      if (next == nullptr) {
        end = textEnd;  // past the last field: the last field
        break;
      }
      end = next;
    }
  }

  const size_t len = static_cast<size_t>(end - start);
  if (destSize <= 0) return 0;
  if (len >= static_cast<size_t>(destSize)) {
    dest[0] = '\0';
    return 0;
  }
  std::memcpy(dest, start, len);
  dest[len] = '\0';
  return 1;
}

const char* ExtractBetween(const char* text, const char* start, const char* end, char* dest,
                           int destSize) {
  if (text == nullptr) return nullptr;
  if (start == nullptr) start = "";
  const char* from = text;
  const size_t startLen = std::strlen(start);
  if (startLen != 0) {
    from = std::strstr(text, start);
    if (from == nullptr) return nullptr;
  }
  if (end == nullptr) {
    // The rest of the text, the start marker included, cut to the destination.
    CopyCut(dest, destSize, from, std::strlen(from));
    return nullptr;
  }
  const char* valueStart = from + startLen;
  const char* hit = std::strstr(*from != '\0' ? from + 1 : from, end);
  // An end marker found inside the start marker does not end the value.
  if (hit != nullptr && hit < valueStart) hit = std::strstr(valueStart, end);
  if (hit == nullptr) return nullptr;
  CopyCut(dest, destSize, valueStart, static_cast<size_t>(hit - valueStart));
  return hit + std::strlen(end);
}

char* FormatOpenTag(const char* name, char* dest, int destSize) {
  return FormatTag("<%s>", name, dest, destSize);
}

char* FormatCloseTag(const char* name, char* dest, int destSize) {
  return FormatTag("</%s>", name, dest, destSize);
}

HRESULT GenerateGuidString(char* dest, int destSize) {
  ksp::Guid g{};
  const HRESULT hr = ksp::CreateGuid(&g);
  if (dest != nullptr && destSize > 0) {
    const int n = std::snprintf(dest, static_cast<size_t>(destSize),
                                "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X", g.data1, g.data2,
                                g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                                g.data4[5], g.data4[6], g.data4[7]);
    if (n < 0 || n >= destSize) dest[0] = '\0';
  }
  return hr;
}

int GenerateUniqueFileName(char* dest, int destSize) {
  char digits[33];
  GenerateGuidString(digits, sizeof digits);
  if (dest != nullptr && destSize > 0) {
    const int n = std::snprintf(dest, static_cast<size_t>(destSize), "%s.%s", digits,
                                ks::UniqueNameExtension());
    if (n < 0 || n >= destSize) dest[0] = '\0';
  }
  return 1;
}

int WriteWholeFile(const char* path, const char* data, int length, DWORD creationDisposition) {
  if (path == nullptr) return 0;
  ksp::fs::File file = ksp::fs::CreateFile(path, ksp::fs::kGenericWrite, creationDisposition);
  if (!file) return 0;
  size_t size = 0;
  if (data != nullptr) size = length < 0 ? std::strlen(data) : static_cast<size_t>(length);
  // The write's own result is not part of the answer: callers only ask whether
  // the file could be opened.
  if (size != 0) (void)file.Write(data, size);
  return 1;
}

int AllocateTlsIndex(DWORD* index) {
  const uint32_t slot = ksp::TlsAlloc();
  if (index != nullptr) *index = slot;
  return slot != ksp::kTlsOutOfIndexes ? 1 : 0;
}
