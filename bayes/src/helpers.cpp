// Helper functions shared by the filter, its training tool and other modules.
#include "bayes/helpers.h"

#include <pugixml.hpp>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <new>
#include <string>
#include <vector>

#include "bayes/console.h"
#include "bayes/settings.h"
#include "ks/base64.h"
#include "ks/case_fold.h"
#include "ks/eventlog.h"
#include "ks/hex.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ks/text.h"
#include "ksp/error.h"
#include "ksp/registry.h"
#include "ksp/time.h"
#include "util.h"

namespace bayes {
namespace detail {

// Parses like atol on a 32-bit long: leading space, one optional sign, then digits up to the first
// non-digit; no digits gives 0. Accumulation stops once the value passes INT32_MAX + 1, which
// keeps int64 from overflowing while the remaining digits are skipped. INT32_MAX + 1 itself is
// allowed, so "-2147483648" comes out as INT32_MIN while "2147483648" clamps to INT32_MAX.
int32_t Atol32(const char* text) {
  if (text == nullptr) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  int64_t value = 0;
  bool clamped = false;
  while (*p >= '0' && *p <= '9') {
    if (!clamped) {
      value = value * 10 + (*p - '0');
      if (value > static_cast<int64_t>(INT32_MAX) + 1) clamped = true;
    }
    ++p;
  }
  if (negative) {
    value = -value;
    if (clamped || value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
  }
  if (clamped || value > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(value);
}

// Converts with the C locale, so the decimal point is '.' whatever locale the process runs in. The
// locale is made once and kept for the process; if it cannot be made, the current locale's strtod
// is used.
double AtofC(const char* text) {
  if (text == nullptr) return 0.0;
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (cLocale == static_cast<locale_t>(0)) return std::strtod(text, nullptr);
  return strtod_l(text, nullptr, cLocale);
}

}  // namespace detail

using detail::IsSpace;
using detail::Upper;

// --- Lists, tags, patterns ------------------------------------------------------

namespace {

// NUL is never a delimiter; otherwise strchr would find the list's own terminator and treat the
// end of the text as a delimiter.
bool IsDelimiter(char c, const char* delimiters) {
  return c != '\0' && delimiters != nullptr && std::strchr(delimiters, c) != nullptr;
}

// An empty segment matches where the search stands, so a pattern that begins or ends with a star
// needs no special search.
const char* Find(const char* haystack, const std::string& needle) {
  if (needle.empty()) return haystack;
  return FindNoCase(haystack, needle.c_str(), -1, static_cast<int>(needle.size()));
}

}  // namespace

// Returns 1 or 0 in three modes. A pattern holding "**" is found anywhere in the text, stars
// included, without regard to case. A pattern with no star must have a delimiter or the text's
// edge on both sides, and only its first occurrence is tested, so "cd" in "[SMTP:ab],[SMTP:cd]"
// fails on the ':' before it. Single stars split the pattern into segments matched in order from
// the text's start.
int MatchAddressPattern(const char* text, const char* pattern, const char* delimiters) {
  if (text == nullptr || pattern == nullptr || pattern[0] == '\0') return 0;
  if (std::strstr(pattern, "**") != nullptr) {
    return FindNoCase(text, pattern, -1, -1) != nullptr ? 1 : 0;
  }
  if (std::strchr(pattern, '*') == nullptr) {
    const char* occ = FindNoCase(text, pattern, -1, -1);
    if (occ == nullptr) return 0;
    const size_t len = std::strlen(pattern);
    const bool startOk = occ == text || IsDelimiter(occ[-1], delimiters);
    const bool endOk = occ[len] == '\0' || IsDelimiter(occ[len], delimiters);
    return (startOk && endOk) ? 1 : 0;
  }

  // Single stars: segments S0 ... Sn.
  std::vector<std::string> segments;
  {
    const char* s = pattern;
    for (;;) {
      const char* star = std::strchr(s, '*');
      if (star == nullptr) {
        segments.emplace_back(s);
        break;
      }
      segments.emplace_back(s, static_cast<size_t>(star - s));
      s = star + 1;
    }
  }
  const char* pos = text;
  const std::string& s0 = segments[0];
  // The first segment is anchored at the start of the text; for a leading star it is empty and
  // always matches.
  if (!detail::StartsWithNoCase(pos, s0.c_str(), s0.size())) return 0;
  const size_t last = segments.size() - 1;
  for (size_t j = 1; j <= last; ++j) {
    const std::string& seg = segments[j];
    // A trailing star accepts whatever remains.
    if (j == last && seg.empty()) return 1;
    const char* occ = Find(pos, seg);
    // When the case-insensitive search finds nothing, a segment that begins with a letter gets one
    // more try. That try is at the first place in the whole text holding that letter in the other
    // case, and the prefix check below still has to pass.
    if (occ == nullptr) {
      const unsigned char first = static_cast<unsigned char>(seg[0]);
      if (!detail::IsAsciiLetter(first)) return 0;
      const char other =
          static_cast<char>(first >= 'a' ? ks::AsciiUpper(first) : ks::AsciiLower(first));
      occ = std::strchr(text, other);
      if (occ == nullptr) return 0;
    }
    // The next segment's search starts at this occurrence, not after it.
    pos = occ;
    if (!detail::StartsWithNoCase(pos, seg.c_str(), seg.size())) return 0;
    if (j == last) {
      const char* end = pos + seg.size();
      if (*end == '\0') return 1;
      // The character right after the segment is passed over (in the bracketed
      // form it is the closing "]"); the one after it must be a delimiter. An
      // address that closes the text with "]" matches as well, so a domain
      // pattern can match a single bracketed address.
      if (IsDelimiter(end[1], delimiters)) return 1;
      // Trace "*d" on "[SMTP:ab],[SMTP:cd]": end sits on the final ']' and end[1] is the NUL,
      // which is no delimiter, so only this test accepts it.
      if (end[0] == ']' && end[1] == '\0') return 1;
      return 0;
    }
  }
  return 0;
}

// Finds the first occurrence of name anywhere in the line, without regard to case, and skips
// spaces after it. It then copies the value up to ';', CR, LF or the end, or up to the closing
// quote when the value opened with one. The copy is cut to destSize - 1 characters and always
// terminated. A result of 0 means the name is absent or ends the line, and dest is then untouched.
int GetHeaderParameter(const char* line, const char* name, char* dest, size_t destSize) {
  if (line == nullptr || name == nullptr || dest == nullptr || destSize == 0) return 0;
  const char* p = FindNoCase(line, name, -1, -1);
  if (p == nullptr) return 0;
  p += std::strlen(name);
  if (*p == '\0') return 0;
  while (IsSpace(static_cast<unsigned char>(*p))) ++p;
  const bool quoted = (*p == '"');
  if (quoted) ++p;
  size_t n = 0;
  while (p[n] != '\0' && p[n] != ';' && p[n] != '\r' && p[n] != '\n' && !(quoted && p[n] == '"') &&
         n + 1 < destSize) {
    ++n;
  }
  std::memcpy(dest, p, n);
  dest[n] = '\0';
  return 1;
}

// Takes whichever of '\\' and '/' comes last. A name with no separator gives "" rather than
// itself, and a trailing separator gives "" too.
std::string GetFileNamePart(const char* path) {
  if (path == nullptr) return std::string();
  const char* a = std::strrchr(path, '\\');
  const char* b = std::strrchr(path, '/');
  const char* sep = (a > b) ? a : b;
  if (sep == nullptr) return std::string();
  return std::string(sep + 1);
}

// --- Decoders -------------------------------------------------------------------

int Base64DecodeToBuffer(const char* text, unsigned char* dest, int destSize) {
  // A negative or zero size becomes a capacity of 0.
  return ::Base64DecodeBounded(text, dest, destSize > 0 ? static_cast<size_t>(destSize) : 0, false);
}

// Output is never longer than input, since each step writes one character for one or three read,
// so dest needs strlen(line) + 1 bytes. A '=' ending the line is kept, '=' with two hex digits in
// either case becomes that byte, and any other '=' is dropped; a soft break "a=\r\n" thus leaves
// "a\r\n". A null line gives "", and the result is always 1.
int QuotedPrintableDecode(const char* line, char* dest) {
  if (dest == nullptr) return 1;
  size_t o = 0;
  if (line != nullptr) {
    for (size_t i = 0; line[i] != '\0';) {
      if (line[i] == '=') {
        if (line[i + 1] == '\0') {
          dest[o++] = '=';
          ++i;
          continue;
        }
        const int hi = ks::HexDigitValue(static_cast<unsigned char>(line[i + 1]));
        // line[i + 2] is read only after line[i + 1] proved to be a hex digit, so at most it is
        // the terminator.
        const int lo = hi >= 0 ? ks::HexDigitValue(static_cast<unsigned char>(line[i + 2])) : -1;
        if (hi >= 0 && lo >= 0) {
          dest[o++] = static_cast<char>(hi * 16 + lo);
          i += 3;
        } else {
          ++i;  // a stray "=" is dropped; what follows is kept
        }
        continue;
      }
      dest[o++] = line[i++];
    }
  }
  dest[o] = '\0';
  return 1;
}

// --- Registry -------------------------------------------------------------------

int ReadRegistryStringDirect(const char* keyPath, const char* valueName, int destSize, char* dest) {
  // Forwards with dest and destSize swapped into the callee's order.
  return ks::ReadStringAsGiven(keyPath, valueName, dest, destSize);
}

// Returns 0 on success or a status code. errorText is cleared first and filled with the status
// message only on failure. Null key or value names give kInvalidParameter without touching the
// registry. A failed key creation that leaves no last error is reported as kInvalidFunction, so a
// failure never reads as 0.
uint32_t WriteRegistryDword(RootKey root, const char* keyPath, const char* valueName, DWORD value,
                            std::string* errorText) {
  if (errorText != nullptr) errorText->clear();
  const ksp::reg::Hive hive =
      root == RootKey::kCurrentUser ? ksp::reg::Hive::kCurrentUser : ksp::reg::Hive::kLocalMachine;
  uint32_t status = ksp::err::kInvalidParameter;
  if (keyPath != nullptr && valueName != nullptr) {
    const ksp::reg::Key key = ksp::reg::Key::Create(hive, keyPath, ks::kRegistryFlavour);
    if (!key) {
      status = ksp::GetLastError();
      if (status == 0) status = ksp::err::kInvalidFunction;
    } else {
      status = key.SetDword(valueName, value);
    }
  }
  if (status != 0 && errorText != nullptr) {
    const char* msg = ksp::ErrorMessage(status);
    *errorText = msg != nullptr ? msg : "";
  }
  return status;
}

bool SetRegistryDwordValue(RootKey root, const char* keyPath, const char* valueName, DWORD value) {
  return WriteRegistryDword(root, keyPath, valueName, value, nullptr) == 0;
}

// Takes a root handle as a 64-bit number. The upper half must be zero or all ones, as when a
// 32-bit handle value is sign-extended, and the lower half must equal one of the two root
// constants. Anything else returns false without writing.
bool SetRegistryDword(uint64_t root, const char* keyPath, const char* valueName, DWORD value) {
  const uint32_t low = static_cast<uint32_t>(root);
  const uint32_t high = static_cast<uint32_t>(root >> 32);
  if (high != 0 && high != 0xFFFFFFFFu) return false;
  if (low == static_cast<uint32_t>(kHkeyLocalMachine)) {
    return SetRegistryDwordValue(RootKey::kLocalMachine, keyPath, valueName, value);
  }
  if (low == static_cast<uint32_t>(kHkeyCurrentUser)) {
    return SetRegistryDwordValue(RootKey::kCurrentUser, keyPath, valueName, value);
  }
  return false;
}

void LogMessage(const char* /*text*/) {}

// Does nothing and returns 1 when the reporting mode is 0. A failed write builds its warning only
// once per process, since the exchange lets just the first failure through; the result is 1 either
// way.
int UpdateCounter(const char* keyPath, const char* valueName, DWORD value) {
  static std::atomic<bool> warned{false};
  if (Engine().reportingMode.load() == 0) return 1;
  if (WriteRegistryDword(RootKey::kLocalMachine, keyPath, valueName, value, nullptr) != 0 &&
      !warned.exchange(true)) {
    char text[2048];
    std::snprintf(text, sizeof text,
                  "KS-IXXXX: Unable to save queue statistics for service. The service account may "
                  "not have permission to write to the registry path %s, item %s\n",
                  keyPath ? keyPath : "", valueName ? valueName : "");
    LogMessage(text);
  }
  return 1;
}

// --- XML, time, event log -------------------------------------------------------

namespace {
// Cached XML version, filled on the first CreateXmlDocument call.
std::atomic<int> g_xmlVersion{0};  // 0: not read yet
}

// Allocates without throwing. On failure it logs an out-of-memory event, prints the caller's
// message if one is given, and returns null, which callers must check.
std::unique_ptr<pugi::xml_document> CreateXmlDocument(const char* message) {
  if (g_xmlVersion.load() == 0) g_xmlVersion.store(ks::ReadXmlVersion());
  std::unique_ptr<pugi::xml_document> doc(new (std::nothrow) pugi::xml_document);
  if (!doc) {
    char text[64];
    std::snprintf(text, sizeof text, "[%d] Error creating DOM instance", E_OUTOFMEMORY);
    LogEventMessage(kEventTypeInformation, kEventSource, "", kEventIdGeneral, text);
    if (message != nullptr && message[0] != '\0') ConsolePrintf("%s\n", message);
  }
  return doc;
}

// The type, source, reserved and id arguments are ignored: every call is reported as a general
// information event from kEventSource.
void LogEventMessage(int /*type*/, const char* /*sourceName*/, const char* /*reserved*/,
                     int /*eventId*/, const char* text) {
  ReportToEventLog(kEventTypeInformation, kEventSource, "", kEventIdGeneral,
                   text != nullptr ? text : "");
}

}  // namespace bayes
