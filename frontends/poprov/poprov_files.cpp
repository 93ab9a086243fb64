// Folder and file work of poprov: redirect addresses, tree deletion, the size
// cache and the welcome message.
#include "poprov_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ks/case_fold.h"
#include "ks/file_helpers.h"
#include "ks/module.h"
#include "ksp/error.h"
#include "ksp/files.h"
#include "ksp/folder.h"

namespace poprov {

namespace {

constexpr size_t kTreePathLimit = 511;
constexpr size_t kWelcomeLineLimit = 4095;
constexpr size_t kCopyBlock = 2047;

// Reads one line of at most limit bytes (the line feed included when it comes
// within them) into line; the byte count, 0 at the end of the file.
size_t ReadLine(FILE* in, std::string* line, size_t limit) {
  line->clear();
  int c;
  while (line->size() < limit && (c = std::fgetc(in)) != EOF) {
    line->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return line->size();
}

bool Write(FILE* out, const std::string& bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

}  // namespace

int NormaliseRedirectAddress(char* address, size_t size) {
  if (!address || size == 0) return 1;
  size_t length = strnlen(address, size);
  if (length == 0 || length == size) return 1;  // empty, or not terminated within the field
  if (address[0] == '[' || std::memchr(address, ':', length) || address[length - 1] == ']')
    return 1;
  static constexpr char kPrefix[] = "[SMTP:";
  size_t wrapped = length + sizeof kPrefix - 1 + 1;
  if (wrapped + 1 > size) return 1;  // would be cut: leave it as it is
  std::memmove(address + sizeof kPrefix - 1, address, length);
  std::memcpy(address, kPrefix, sizeof kPrefix - 1);
  address[wrapped - 1] = ']';
  address[wrapped] = '\0';
  return 1;
}

int DeleteDirectoryTree(const char* path, const char* root) {
  if (!path) {
    ksp::SetLastError(ksp::err::kPathNotFound);
    return 0;
  }
  return ksp::fs::DeleteTree(path, root, kTreePathLimit) ? 1 : 0;
}

int ReadDirSizeCache(const char* mailRoot, const char* postoffice, const char* mailbox) {
  if (!mailRoot || (mailRoot[0] != '/' && mailRoot[0] != '\\')) return 0;
  if (!postoffice || !mailbox || !ks::IsSafePathComponent(postoffice) ||
      !ks::IsSafePathComponent(mailbox))
    return 0;
  char path[2048];
  if (FormatString2048(path, "%s\\%s\\MAILROOT\\%s\\_DIRSIZE.TMP", mailRoot, postoffice, mailbox) <
      0)
    return 0;
  FILE* file = nullptr;
  OpenFileStream(&file, path, "r");
  ksp::fs::Stream in(file);
  if (!in) return 0;
  char line[2048];
  return std::fgets(line, sizeof line, in.get()) ? std::atoi(line) : 0;
}

int CopyWelcomeMessage(const char* source, const char* target) {
  FILE* inFile = nullptr;
  OpenFileStream(&inFile, source, "rb");
  ksp::fs::Stream inStream(inFile);
  if (!inStream) return 0;
  FILE* outFile = nullptr;
  OpenFileStream(&outFile, target, "wb");
  ksp::fs::Stream outStream(outFile);
  if (!outStream) return 0;
  FILE* in = inStream.get();
  FILE* out = outStream.get();
  char* value = FormatDateHeaderValue();
  const std::string dateLine = std::string("Date: ") + (value ? value : "") + "\r\n";
  std::free(value);

  bool dateWritten = false;
  bool headerEnded = false;
  bool lastLineEnded = true;  // the last header line written ends with its line feed
  bool lineStart = true;      // this piece begins a line (a longer line comes in pieces)
  bool inDate = false;        // within a template Date field, which is never copied
  std::string line;
  while (ReadLine(in, &line, kWelcomeLineLimit) > 0) {
    const bool startsLine = lineStart;
    lineStart = line.back() == '\n';
    // The rest of a Date field: its line's further pieces and its folded lines.
    if (inDate && (!startsLine || line[0] == ' ' || line[0] == '\t')) continue;
    inDate = false;
    if (startsLine && ks::AsciiStartsWithNoCase(line, "Date: ")) {
      // Only the first Date field becomes the fresh one; any later one goes.
      if (!dateWritten) Write(out, dateLine);
      dateWritten = true;
      lastLineEnded = true;
      inDate = true;
      continue;
    }
    if (startsLine && (line[0] == '\r' || line[0] == '\n')) {
      if (dateWritten) {
        Write(out, line);
      } else {
        Write(out, dateLine + "\r\n");
        dateWritten = true;
      }
      headerEnded = true;
      break;
    }
    Write(out, line);
    lastLineEnded = line.back() == '\n';
  }
  if (!headerEnded && !dateWritten) {
    // A header without its closing empty line: the Date line and the empty line
    // go at the end, on a line of their own.
    if (!lastLineEnded) Write(out, "\r\n");
    Write(out, dateLine + "\r\n");
  }
  if (headerEnded) {
    char block[kCopyBlock];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, in)) > 0) std::fwrite(block, 1, n, out);
  }
  return 1;
}

}  // namespace poprov
