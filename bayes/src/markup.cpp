// Header markup of scanned messages.
#include "bayes/markup.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "bayes/console.h"
#include "bayes/extract.h"
#include "ksp/error.h"
#include "ksp/files.h"
#include "ksp/replace.h"
#include "util.h"

namespace bayes {
namespace {

// The error helpers only print; the return value is chosen separately at each call site.
void InputError(uint32_t error) {
  ConsolePrintf("Error: Could not open message file for input. Error Code: %ld\r\n",
                static_cast<long>(error));
}
void OutputError(uint32_t error) {
  ConsolePrintf("Error: Could not open message file for writing. Error Code: %ld\r\n",
                static_cast<long>(error));
}

// Reads one line of any length, line feed included; false at the end.
bool ReadWholeLine(FILE* f, std::string* line) {
  line->clear();
  int c;
  while ((c = std::getc(f)) != EOF) {
    line->push_back(static_cast<char>(c));
    if (c == '\n') return true;
  }
  // A last line with no line feed still counts. Only a read that gets nothing at the end of the
  // file returns false.
  return !line->empty();
}

}  // namespace

// Returns 0 only for null arguments, a path with no folder part or a message that cannot be opened
// for reading. Once the message is open, output failures are printed and still return 1. The
// rewritten text goes into a replacement copy, which is committed over the message only at the
// end.
int SetMessageHeader(const char* path, const char* name, const char* value, int createIfMissing) {
  if (path == nullptr || name == nullptr || value == nullptr) {
    InputError(ksp::err::kInvalidParameter);
    return 0;
  }
  const char* a = std::strrchr(path, '\\');
  const char* b = std::strrchr(path, '/');
  // Takes whichever separator, backslash or slash, comes later.
  const char* sep = a > b ? a : b;
  // Without a folder part the copy would land in whatever folder is current.
  if (sep == nullptr || sep[1] == '\0') {
    InputError(ksp::err::kInvalidName);
    return 0;
  }
  const std::string header = std::string(name) + ": " + value + "\r\n";

  FILE* in = OpenMessageFile(path, "rb");
  if (in == nullptr) {
    const uint32_t error = ksp::GetLastError();
    // A missing message with the create flag gets a new file holding only the header line. The
    // result is 1 whether or not that create succeeded.
    if (error == ksp::err::kFileNotFound && createIfMissing) {
      ksp::fs::File f = ksp::fs::CreateFile(path, ksp::fs::kGenericWrite, ksp::fs::kCreateNew);
      if (f) {
        (void)f.Write(header.data(), header.size());
        (void)f.Close();
      }
      return 1;
    }
    InputError(error);
    return 0;
  }

  // For "/q/Q1.EML" the copy is "/q/_Q1.EML", in the same folder as the message.
  const std::string temp = std::string(path, static_cast<size_t>(sep + 1 - path)) + "_" + (sep + 1);
  ksp::fs::Stream input(in);
  // A stale copy from an earlier run goes; the new one is created exclusively,
  // so a link planted under its name is never followed. It takes the
  // message's permission bits.
  ksp::fs::ReplacementFile out;
  if (!out.Create(path, temp, 0600)) {
    OutputError(ksp::GetLastError());
    return 1;
  }

  // A colon is added unless the name already has one, so "x-ks-bayesian: 1.0" matches but
  // "X-KS-Bayesian-Old: 1" does not.
  const std::string prefix =
      std::strchr(name, ':') != nullptr ? std::string(name) : std::string(name) + ":";
  bool written = false;
  bool ok = true;
  std::string line;
  std::string buffer;
  buffer.reserve(64 * 1024);
  // Header lines are written in batches of about 60 KiB. After the first failed write, ok stays
  // false and no later write is tried.
  auto flush = [&]() {
    if (ok && !buffer.empty()) ok = out.Write(buffer.data(), buffer.size());
    buffer.clear();
  };
  while (ReadWholeLine(in, &line)) {
    // The first line starting with CR or LF ends the headers. The header goes in before it unless
    // a matching line was already replaced. The break hands the body to the raw copy below, so
    // matching lines in the body are left alone.
    if (line[0] == '\r' || line[0] == '\n') {
      if (!written) buffer += header;
      written = true;
      buffer += line;
      break;
    }
    // Each matching header line is replaced, so two matching lines both become the new header.
    if (detail::StartsWithNoCase(line.c_str(), prefix.c_str(), prefix.size()) &&
        line.size() >= prefix.size()) {
      buffer += header;
      written = true;
    } else {
      buffer += line;
    }
    if (buffer.size() >= 60 * 1024) flush();
  }
  flush();
  char chunk[65536];
  size_t n;
  while (ok && (n = std::fread(chunk, 1, sizeof chunk, in)) > 0) ok = out.Write(chunk, n);
  if (ok && std::ferror(in)) ok = false;
  // With no blank line and no match, as in "From: a\r\nTo: b\r\n" or an empty file, the header is
  // added at the end.
  if (ok && !written) ok = out.Write(header.data(), header.size());
  input.Close();
  // Taken before Finish runs, so that the reported code belongs to the failed copy.
  const uint32_t writeError = ok ? 0 : ksp::GetLastError();
  if (!out.Finish()) ok = false;
  if (!ok) {
    out.Abandon();
    OutputError(writeError != 0 ? writeError : ksp::err::kWriteFault);
    return 1;
  }

  // A read-only message is left as it was.
  const uint32_t attributes = ksp::fs::GetFileAttributes(path);
  const ksp::fs::FileStatus* message = out.targetStatus();
  const bool readOnly =
      (attributes != ksp::fs::kInvalidAttributes && (attributes & ksp::fs::kAttrReadOnly) != 0) ||
      (message != nullptr && (message->mode & 0222) == 0);
  if (readOnly || !out.Commit()) {
    ConsoleWrite(
        "Could not remove original copy of message file. Check if file has readonly set or if "
        "there are permissions issues\r\n");
    out.Abandon();
  }
  return 1;
}

}  // namespace bayes
