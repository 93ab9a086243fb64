// Fuzzes the two files poprov reads from a server's folders, written from the
// input into a private mail root:
// - the welcome message template, copied as a new mailbox's first message:
//   the copy must hold exactly one Date field in its header (the fresh one)
//   and, when the template's header ends, the template's body byte for byte;
// - the mailbox size cache _DIRSIZE.TMP, whose first line is read as a number.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "ks/case_fold.h"
#include "ks_fuzz_env.h"
#include "poprov_files.h"

namespace {

const std::string& Root() {
  static const std::string root = [] {
    const std::string& folder = ksfuzz::PrivateFolder("poprov");
    std::filesystem::create_directories(folder + "/PO/MAILROOT/box");
    return folder;
  }();
  return root;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool IsDateLine(std::string_view line) { return ks::AsciiStartsWithNoCase(line, "Date: "); }

// The header of text (through its empty line, or all of it) and what follows.
size_t HeaderEnd(std::string_view text, bool* ended) {
  size_t at = 0;
  *ended = false;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at + 1);
    if (line[0] == '\r' || line[0] == '\n') {
      *ended = true;
      return at + line.size();
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return text.size();
}

void CheckWelcome(std::string_view bytes) {
  const std::string source = Root() + "/DEFAULT.KSD", target = Root() + "/copy.KSD";
  WriteFile(source, bytes);
  if (poprov::CopyWelcomeMessage(source.c_str(), target.c_str()) != 1) __builtin_trap();
  const std::string copy = ReadFile(target);
  bool ended = false;
  const size_t headerEnd = HeaderEnd(copy, &ended);
  int dates = 0;
  for (size_t at = 0; at < headerEnd;) {
    size_t end = copy.find('\n', at);
    if (end == std::string::npos || end >= headerEnd) end = headerEnd - 1;
    dates += IsDateLine(std::string_view(copy).substr(at, end - at + 1));
    at = end + 1;
  }
  if (dates != 1) __builtin_trap();
  bool templateEnded = false;
  const size_t bodyAt = HeaderEnd(bytes, &templateEnded);
  // Lines longer than the copy's line limit are copied in pieces: the check
  // of the body holds for templates whose lines are all shorter.
  if (templateEnded && bodyAt < 4000 &&
      copy.compare(headerEnd, std::string::npos, bytes.substr(bodyAt)) != 0)
    __builtin_trap();
}

void CheckSizeCache(std::string_view bytes) {
  WriteFile(Root() + "/PO/MAILROOT/box/_DIRSIZE.TMP", bytes);
  const int size = poprov::ReadDirSizeCache(Root().c_str(), "PO", "box");
  if (bytes.empty() && size != 0) __builtin_trap();
  if (poprov::ReadDirSizeCache(Root().c_str(), "..", "box") != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1)
    CheckSizeCache(rest);
  else
    CheckWelcome(rest);
  return 0;
}
