// Small stateless helpers of the spam filter, shared with other modules: request
// texts, address patterns, registry signals and counters, XML documents, header
// parameters and the two body decodings. They work on NUL-terminated ANSI texts
// in caller-owned buffers; a size counts bytes including the terminator.
// Thread safety: all re-entrant; the counter warning flag and the chosen XML
// version are process-wide values set once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ks/win.h"

namespace pugi {
class xml_document;
}

namespace bayes {

// --- Wide and BSTR texts (the ANSI code page is Windows-1252) ----------------

// Converts a NUL-terminated UTF-16 text into Windows-1252 bytes; characters the
// code page lacks become "?". Returns dest; when the text does not fit, dest is
// "" (nothing partial is left behind). destSize counts the terminator.
char* WideToAnsi(const char16_t* wide, char* dest, int destSize);
// The Windows-1252 byte for a code point, or -1 when the code page lacks it.
int AnsiByteForCodePoint(uint32_t cp);
// The code point a Windows-1252 byte stands for (every byte has one).
char16_t CodePointForAnsiByte(unsigned char b);

// A length-prefixed UTF-16 text as the component interfaces pass them.
using BSTR = char16_t*;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
// S_OK with a new BSTR in *out (free it with FreeBstr); E_UNEXPECTED for null
// arguments; E_OUTOFMEMORY when it cannot be allocated.
HRESULT AnsiToBstr(BSTR* out, const char* ansi);
void FreeBstr(BSTR text);
uint32_t BstrLength(BSTR text);  // characters, without the terminator

// --- Lists, tags and patterns -------------------------------------------------

// Number of separator-delimited items, 0 to 1000.
int CountListItems(const char* text, const char* separator);

// Text between the start tag ("" = the start of the text) and the end tag,
// copied into dest; returns the position just past the end tag, or null (dest
// left as it was) when a tag is missing or the value does not fit in destSize.
const char* ExtractTagValue(const char* text, const char* startTag, const char* endTag, char* dest,
                            size_t destSize);

// 1 when the address-list entry pattern matches the address text, else 0.
int MatchAddressPattern(const char* text, const char* pattern, const char* delimiters);

// "boundary="-style header parameter: 1 with the value, 0 (dest unchanged) when
// the parameter is missing or ends the line.
int GetHeaderParameter(const char* line, const char* name, char* dest, size_t destSize);

// The characters after the last "\" or "/" ("" when there is none or it ends the path).
std::string GetFileNamePart(const char* path);

// --- Decoders -----------------------------------------------------------------

// Number of decoded bytes, or -1. dest may be null (then nothing is stored and
// the padding bits are not checked). dest is not terminated.
int Base64DecodeToBuffer(const char* text, unsigned char* dest, int destSize);
// Decodes one quoted-printable line into dest (which needs strlen(line) + 1
// bytes) and terminates it. Returns 1.
int QuotedPrintableDecode(const char* line, char* dest);

// --- Registry -----------------------------------------------------------------

// Reads a string value under HKEY_LOCAL_MACHINE with the path as given (no
// product-root rewrite): 1 with the value, else 0 with dest "" (dest untouched
// for a size of 0). At most size - 1 bytes are read.
int ReadRegistryStringDirect(const char* keyPath, const char* valueName, int destSize, char* dest);

// Creates or opens the key and writes a REG_DWORD. Returns the Windows status (0
// success); *errorText (when given) is "" on success, else the status's message.
uint32_t WriteRegistryDword(RootKey root, const char* keyPath, const char* valueName, DWORD value,
                            std::string* errorText);
bool SetRegistryDwordValue(RootKey root, const char* keyPath, const char* valueName, DWORD value);
// The root as the integer the system passes (HKEY_LOCAL_MACHINE 0x80000002,
// HKEY_CURRENT_USER 0x80000001; the sign-extended forms are accepted too).
inline constexpr uint64_t kHkeyLocalMachine = 0x80000002u;
inline constexpr uint64_t kHkeyCurrentUser = 0x80000001u;
bool SetRegistryDword(uint64_t root, const char* keyPath, const char* valueName, DWORD value);

// Writes a statistics counter under HKEY_LOCAL_MACHINE unless the reporting
// mode is 0. Returns 1 in every case.
int UpdateCounter(const char* keyPath, const char* valueName, DWORD value);

// The module's message sink for warnings nobody reads; discards them.
void LogMessage(const char* text);

// --- XML, time, event log -----------------------------------------------------

// A new XML document, or null (after the event report and, when message is not
// empty, the message on the console). Every configured version is served by the
// same parser, which never reads a DTD or resolves an external entity.
std::unique_ptr<pugi::xml_document> CreateXmlDocument(const char* message);

// Seconds since 1970-01-01 UTC, the low 32 bits.
int32_t GetTimeAsLong();

// One event-log entry under "Kestrum", type 4, id 0x40000001, with the module
// title and the thread's last error as the first string. The arguments other
// than text are not read.
void LogEventMessage(int type, const char* sourceName, const char* reserved, int eventId,
                     const char* text);

}  // namespace bayes
