// Coding of stored login passwords.
//
// With a key, a password is coded with AES-256-SIV (a deterministic
// authenticated cipher: the same password and key always give the same text, so
// the database can compare coded passwords) under a 512-bit key derived from
// the key text with HKDF-SHA256. The coded text is the version character "1"
// followed by the 16-byte tag and the ciphertext in unpadded base64url: 1 +
// ceil((16 + n) * 4 / 3) characters for n password bytes, 63 for the longest
// password of 30 characters, so it fits a 64-byte record field.
//
// An empty password stays empty. Any text that is not a coded password under
// this key (a tampered value, another key's value, a plain password stored
// before the key was set) decodes to "".
//
// Thread safety: any thread; no state.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace logindb {

// The REG_SZ under "<product root>\Providers\Authentication" that holds the key
// (at most 1023 characters, a longer one codes nothing; no default: missing or
// an empty text stores passwords in the clear; a value of another type, or a
// text with a NUL inside, is no key and codes nothing); read anew by every coding and
// decoding, so a change takes effect at once.
inline constexpr char kAuthenticationSubkey[] = "\\Providers\\Authentication";
inline constexpr char kVarEncryptionKey[] = "Encryption Key";
inline constexpr size_t kEncryptionKeySize = 1024;

// The longest password the provider accepts.
inline constexpr size_t kMaxPasswordLength = 30;
// The longest coded text a 64-byte field can hold.
inline constexpr size_t kMaxCodedLength = 63;

// The coded text of plain under key (key not empty); "" for an empty plain or
// when the cipher is not available.
std::string EncodeWithKey(std::string_view key, std::string_view plain);
// The password coded in coded under key, or "".
std::string DecodeWithKey(std::string_view key, std::string_view coded);

// The provider's coding of a record field (size bytes, source and dest may be
// the same buffer) under the "Encryption Key" setting. Without a key the text
// is copied as it is (cut to size - 1), and the first such copy of a password
// in the process writes a warning to the event log. With a key the coded or
// decoded text is written (decoding: "" when the text is not a password coded
// under this key) and the result is 1; a coded text that does not fit dest
// gives "" and 0. A key that is set but cannot be used
// (longer than its 1023 characters, not a REG_SZ text, or OpenSSL offers no AES-256-SIV or HKDF)
// never falls back to plain text: dest becomes "", the result is 0, and the
// first such failure in the process is reported to the event log.
int EncodePassword(const char* source, char* dest, size_t size);
int DecodePassword(const char* source, char* dest, size_t size);

}  // namespace logindb
