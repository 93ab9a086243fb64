// Base64 coding of the remote administration payloads: the RFC 4648 alphabet
// with "=" padding and no line breaks. Texts and their terminating NUL live in
// buffers of at most 32768 bytes. Also the URL-safe form of stored tokens
// (Base64Url*). Both share one encoder and one decoder. Re-entrant; no state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr size_t kBase64TextLimit = 32768;

// Encodes length bytes into text and terminates it. Returns the number of
// characters written, or -1 (text left empty) when the text and its NUL would not
// fit in min(cap, 32768) bytes.
int Base64Encode(const uint8_t* in, size_t length, char* text, size_t cap);

// Decodes a NUL-terminated text by the rules of the BSD resolver's b64_pton:
// white space is skipped anywhere; "=" pads a final group of two characters (as
// "==") or three (as "="), and only white space may follow it; the unused bits of
// the last character must be zero. Returns the number of bytes decoded, or -1 for
// an invalid text or when a byte would be written at index min(cap, 32768) or
// beyond (as b64_pton, a partial group also needs room for its next byte). out
// may be null: the text is then only validated and counted.
int Base64Decode(const char* text, uint8_t* out, size_t cap);

// The one decoding core: Base64Decode's rules with the byte limit as given (no
// 32768 cap). checkBitsWhenCounting says whether the unused bits of the last
// character are checked when out is null; with out they always are.
int Base64DecodeBounded(const char* text, uint8_t* out, size_t limit, bool checkBitsWhenCounting);

// The decoding table of the RFC 4648 alphabet, for decoders of other rules
// that share it (the lenient reading of MIME bodies): 256 entries, by byte, of
// the character's value 0..63, kBase64Pad for "=", and a value above that for
// white space and every other character.
inline constexpr uint8_t kBase64Pad = 64;
const uint8_t* Base64DecodeTable();

// The URL-safe alphabet ("-" and "_" for "+" and "/") without padding, for
// tokens stored in records and settings: the text never holds a character that
// needs quoting.
std::string Base64UrlEncode(const uint8_t* in, size_t length);

// Strict decoding of Base64UrlEncode's texts, so that every byte string has
// exactly one text: only the alphabet (no white space, no padding, no NUL), no
// length that leaves a lone character, and the unused bits of the last character
// zero. Appends the bytes to out and returns true; false (out as it was) for
// any other text.
bool Base64UrlDecode(std::string_view text, std::string& out);
