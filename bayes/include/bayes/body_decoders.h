// The two body decodings of a message part: base64 and quoted-printable.
// Results as stated per function; no state. Thread safety: re-entrant.
#pragma once

namespace bayes {

// Number of decoded bytes, or -1. dest may be null (then nothing is stored and
// the padding bits are not checked). dest is not terminated.
int Base64DecodeToBuffer(const char* text, unsigned char* dest, int destSize);
// Decodes one quoted-printable line into dest (which needs strlen(line) + 1
// bytes) and terminates it. Returns 1.
int QuotedPrintableDecode(const char* line, char* dest);

}  // namespace bayes
