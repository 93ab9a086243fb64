// Message text extraction.
#include "bayes/extract.h"

#include <cstring>
#include <string>

#include "bayes/helpers.h"
#include "bayes/settings.h"
#include "ks/file_helpers.h"
#include "ks/text.h"
#include "ksp/error.h"
#include "ksp/files.h"
#include "util.h"

namespace bayes {
namespace {

using detail::EqualsNoCase;
using detail::StartsWithNoCase;

constexpr int kLineSize = 2048;      // pieces of at most 2047 characters
constexpr size_t kMarkerSize = 256;  // markers are cut to 255 characters
constexpr char kFill = '\x01';       // the line buffer beyond the current piece

enum class Encoding { kNone, kQuotedPrintable, kBase64 };

Encoding EncodingOf(const char* line) {
  if (FindNoCase(line, "quoted-printable", -1, -1) != nullptr) return Encoding::kQuotedPrintable;
  if (FindNoCase(line, "base64", -1, -1) != nullptr) return Encoding::kBase64;
  return Encoding::kNone;
}

// The rest of a header line after its name, at most max characters, its last
// character dropped, cut at ";", CR or LF.
std::string HeaderValue(const char* rest, size_t max) {
  std::string v(rest, std::min(std::strlen(rest), max));
  if (!v.empty()) v.pop_back();
  const size_t cut = v.find_first_of(";\r\n");
  if (cut != std::string::npos) v.resize(cut);
  return v;
}

std::string Cut(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

// State of one walk through a message file.
struct Walk {
  FILE* f;
  MessageTokens& m;
  bool processHtml;
  char line[kLineSize];
  char decoded[kLineSize + 1];
  // Bytes in line, NULs among them included: a NUL is data like any other
  // byte, and the text after it on the same line is read too.
  size_t length = kLineSize - 1;

  // The next piece of at most 2047 bytes, up to and including its line feed.
  // The buffer is kept filled with a non-NUL byte beyond the last piece, so
  // the NUL fgets stores after the piece is the last NUL of the buffer.
  bool ReadLine() {
    std::memset(line, kFill, length + 1);
    if (std::fgets(line, kLineSize, f) == nullptr) {
      std::memset(line, kFill, sizeof line);
      line[0] = '\0';
      length = 0;
      return false;
    }
    length = std::strlen(line);
    if (length + 1 < kLineSize && (length == 0 || line[length - 1] != '\n')) {
      // Shorter than the buffer without a line feed: a NUL read from the file,
      // or the end of the file.
      length =
          static_cast<size_t>(static_cast<const char*>(memrchr(line, '\0', sizeof line)) - line);
    }
    return true;
  }

  void Append(const char* text, size_t len) {
    if (static_cast<size_t>(m.textLength) + len >= static_cast<size_t>(kTextLimit)) return;
    std::memcpy(m.text + m.textLength, text, len);
    m.textLength += static_cast<int32_t>(len);
    m.text[m.textLength] = '\0';
  }

  // Decodes the current line by the encoding; returns the text and its length
  // (nullptr for a line that contributes nothing).
  const char* Decode(Encoding enc, size_t* len) {
    switch (enc) {
      case Encoding::kQuotedPrintable: {
        // Decoded piece by piece between the NULs the line holds, which stay
        // in the text; decoding never lengthens a piece.
        size_t out = 0;
        for (size_t at = 0; at <= length;) {
          QuotedPrintableDecode(line + at, decoded + out);
          out += std::strlen(decoded + out);
          at += std::strlen(line + at) + 1;
          if (at <= length) decoded[out++] = '\0';
        }
        decoded[out] = '\0';
        *len = out;
        return decoded;
      }
      case Encoding::kBase64: {
        // A NUL is no base64 character: such a line does not decode.
        if (std::strlen(line) != length) return nullptr;
        const int n =
            Base64DecodeToBuffer(line, reinterpret_cast<unsigned char*>(decoded), kLineSize);
        if (n < 0) return nullptr;  // an invalid line contributes nothing
        decoded[n] = '\0';
        *len = std::strlen(decoded);
        return decoded;
      }
      case Encoding::kNone:
        break;
    }
    *len = length;
    return line;
  }

  // The HTML scan: text outside tags is appended; the state (inside a tag or
  // not) carries over between lines.
  void ScanHtml(const char* text, size_t len, bool* inside) {
    const char* end = text + len;
    const char* pos = text;
    auto firstGt = [&](const char* from) -> const char* {
      return static_cast<const char*>(std::memchr(from, '>', static_cast<size_t>(end - from)));
    };
    auto appendFrom = [&](const char* from, const char* to) {
      if (from < to && *from == '>') ++from;
      if (from < to) Append(from, static_cast<size_t>(to - from));
    };
    if (*inside) {
      pos = firstGt(text);
      if (pos == nullptr) return;
      *inside = false;
    }
    for (;;) {
      const char* lt =
          static_cast<const char*>(std::memchr(pos, '<', static_cast<size_t>(end - pos)));
      if (lt == nullptr) {
        appendFrom(pos, end);
        return;
      }
      if (lt == pos) {
        pos = firstGt(text);
        if (pos == nullptr) {
          *inside = true;
          return;
        }
        continue;
      }
      appendFrom(pos, lt);
      pos = firstGt(lt);
      if (pos == nullptr) {
        *inside = true;
        return;
      }
    }
  }

  void MimeParts(const std::string& marker, int depth);
};

bool IsBoundaryLine(const char* line) {
  return StartsWithNoCase(line, "\tboundary=") || StartsWithNoCase(line, " boundary=") ||
         std::strstr(line, "boundary=") != nullptr;
}

void Walk::MimeParts(const std::string& marker, int depth) {
  const std::string closing = Cut(marker + "--", kMarkerSize - 1);
  bool inside = true;  // the HTML scan of a level starts inside a tag
  auto isMarker = [&](const std::string& mk) {
    return StartsWithNoCase(line, mk.c_str(), mk.size());
  };

  bool found = false;
  while (ReadLine()) {
    if (isMarker(marker)) {
      found = true;
      break;
    }
  }
  if (!found) return;

  bool more = true;
  while (more) {
    std::string partType;
    std::string nested;
    bool haveNested = false;
    Encoding enc = Encoding::kNone;
    bool eof = true;
    while (ReadLine()) {
      if (line[0] == '\r' || line[0] == '\n') {
        eof = false;
        break;
      }
      if (StartsWithNoCase(line, "Content-Type: ")) {
        partType = HeaderValue(line + 14, 255);
      } else if (StartsWithNoCase(line, "Content-Transfer-Encoding: ")) {
        enc = EncodingOf(line);
      }
      if (IsBoundaryLine(line)) {
        char value[2047] = "";
        if (GetField(line, "\"", 2, value, sizeof value, '\0') == 0) {
          // Without quotes the parameter is taken as it stands.
          char plain[kMarkerSize] = "";
          const char* at = std::strstr(line, "boundary=");
          if (GetHeaderParameter(at != nullptr ? at : line, "boundary=", plain, sizeof plain)) {
            std::strcpy(value, plain);
          }
        }
        nested = Cut(std::string("--") + value, kMarkerSize - 1);
        haveNested = true;
      }
    }
    if (eof) return;

    const bool alternative = EqualsNoCase(partType.c_str(), "multipart/alternative;") ||
                             EqualsNoCase(partType.c_str(), "multipart/alternative");
    if (alternative && depth + 1 < kMaxMimeDepth) {
      MimeParts(haveNested ? nested : std::string(), depth + 1);
      continue;
    }
    const bool textPart = EqualsNoCase(partType.c_str(), "text/plain;") ||
                          EqualsNoCase(partType.c_str(), "text/html;") ||
                          EqualsNoCase(partType.c_str(), "text/plain") ||
                          EqualsNoCase(partType.c_str(), "text/html");
    // Only a type that holds "html" in lower case is scanned for tags: a part
    // typed "TEXT/HTML" is a text part taken as it is.
    const bool html = textPart && std::strstr(partType.c_str(), "html") != nullptr;
    more = false;
    while (ReadLine()) {
      if (isMarker(closing)) return;
      if (isMarker(marker)) {
        more = true;
        break;
      }
      if (!textPart) continue;
      size_t len = 0;
      const char* text = Decode(enc, &len);
      if (text == nullptr) continue;
      if (html && processHtml) {
        ScanHtml(text, len, &inside);
      } else {
        Append(text, len);
      }
    }
  }
}

}  // namespace

FILE* OpenMessageFile(const char* path, const char* mode) {
  if (path == nullptr || path[0] == '\0') {
    ksp::SetLastError(ksp::err::kFileNotFound);
    return nullptr;
  }
  // Opening a FIFO would block and a folder is no message.
  ksp::fs::FileStatus st;
  const uint32_t error = ksp::GetLastError();
  const bool known = ksp::fs::GetFileStatus(path, &st);
  ksp::SetLastError(error);
  if (known && !st.regular) {
    ksp::SetLastError(ksp::err::kAccessDenied);
    return nullptr;
  }
  // Mail and command files are 8-bit data to their last byte: in text mode a
  // Ctrl-Z is read like any other byte, never taken as the end of the file.
  return ksp::fs::OpenStream(path, mode, ksp::fs::CtrlZ::kIsData);
}

int ParseMessageFile(MessageTokens& message) {
  message.text[0] = '\0';
  message.textLength = 0;
  ksp::fs::Stream f(OpenMessageFile(message.path, "r"));
  if (!f) return 0;
  ParseMessageStream(f.get(), message);
  if (std::ferror(f.get()) != 0) {
    // A read that failed part way is no end of the message: what was read is
    // not the message, so it is neither scored nor trained.
    message.text[0] = '\0';
    message.textLength = 0;
    ksp::SetLastError(ksp::err::kReadFault);
    return 0;
  }
  return 1;
}

int ParseMessageStream(FILE* stream, MessageTokens& message) {
  message.text[0] = '\0';
  message.textLength = 0;
  Walk w{stream, message, Engine().processHtml.load() == 1, {}, {}};

  bool multipart = false;
  bool haveBoundary = false;
  char boundary[kMarkerSize] = "";
  std::string contentType;
  Encoding enc = Encoding::kNone;
  while (w.ReadLine()) {
    // A line that reaches the end of the file is not examined.
    if (std::feof(stream)) break;
    const char* line = w.line;
    if (line[0] == '\r' || line[0] == '\n') break;
    if (StartsWithNoCase(line, "Subject: ")) {
      const size_t len = w.length - 9;
      std::memcpy(message.text, line + 9, len + 1);
      message.textLength = static_cast<int32_t>(len);
    } else if (StartsWithNoCase(line, "Content-Type: ")) {
      contentType = HeaderValue(line + 14, 1023);
      if (StartsWithNoCase(line, "Content-Type: multipart")) multipart = true;
    } else if (StartsWithNoCase(line, "Content-Transfer-Encoding: ")) {
      enc = EncodingOf(line);
    }
    if (multipart) {
      if (StartsWithNoCase(line, "\tboundary=") || StartsWithNoCase(line, " boundary=")) {
        if (GetHeaderParameter(line, "boundary=", boundary, sizeof boundary)) haveBoundary = true;
      } else if (const char* at = std::strstr(line, "boundary=")) {
        if (GetHeaderParameter(at, "boundary=", boundary, sizeof boundary)) haveBoundary = true;
      }
    }
  }

  if (multipart && haveBoundary) {
    const std::string marker = Cut(std::string("--") + boundary, kMarkerSize - 1);
    w.MimeParts(marker, 0);
  } else {
    while (w.ReadLine()) {
      size_t len = 0;
      const char* text = w.Decode(enc, &len);
      if (text != nullptr) w.Append(text, len);
    }
  }
  return 1;
}

}  // namespace bayes
