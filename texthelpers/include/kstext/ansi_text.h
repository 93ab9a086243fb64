// Windows-1252 ("ANSI") and UTF-16 texts as the component interfaces pass
// them: conversions and length-prefixed BSTR texts. Shared by the spam engine,
// the antivirus filter, the installer support library and the SMTP front-end.
// Every byte of the code page round-trips. Thread safety: re-entrant.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "ks/win.h"

namespace kstext {

// Converts a NUL-terminated UTF-16 text into Windows-1252 bytes; characters the
// code page lacks become "?". Returns dest; when the text does not fit, dest is
// "" (nothing partial is left behind). destSize counts the terminator.
char* WideToAnsi(const char16_t* wide, char* dest, int destSize);
// The Windows-1252 byte for a code point, or -1 when the code page lacks it.
int AnsiByteForCodePoint(uint32_t cp);
// The code point a Windows-1252 byte stands for (every byte has one).
char16_t CodePointForAnsiByte(unsigned char b);
// Whether the code page itself defines b: false for the five bytes 0x81, 0x8D,
// 0x8F, 0x90 and 0x9D, which the system maps to the C1 controls of the same
// number but which no Windows-1252 text holds (a decoder refuses them).
bool IsDefinedAnsiByte(unsigned char b);
// Converts UTF-8 text into Windows-1252 bytes: true with *ansi set, or false
// (*ansi empty) when utf8 is not well-formed UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included) or holds a character the
// code page lacks; never "?" in place of one.
bool Utf8ToAnsi(std::string_view utf8, std::string* ansi);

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

}  // namespace kstext
