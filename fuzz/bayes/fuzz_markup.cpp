// Fuzzes header markup on hostile messages, through the production path: the
// message is a file that SetMessageHeader rewrites through a copy in its
// folder. Checks what a mail system relies on: the body (from the line that
// ends the headers on) comes out byte for byte, the message keeps its mode, a
// read-only message is left alone, and no temporary file stays behind.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bayes/markup.h"
#include "fuzz_common.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes from the first line that starts with CR or LF (the end of the
// headers) to the end; npos-free: an empty view when there is none.
bool BodyOf(const std::string& message, std::string* body) {
  size_t at = 0;
  while (at < message.size()) {
    if (message[at] == '\r' || message[at] == '\n') {
      *body = message.substr(at);
      return true;
    }
    const size_t nl = message.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bayes::fuzz::QuietConsole();
  if (size == 0) return 0;
  static const mode_t kModes[] = {0600, 0644, 0640, 0444};
  const mode_t mode = kModes[data[0] & 3];
  const std::string original(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string folder = bayes::fuzz::PrivateFolder() + "/markup";
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directory(folder);
  const std::string path = folder + "/message.eml";
  bayes::fuzz::WriteInput("markup/message.eml", data + 1, size - 1);
  if (chmod(path.c_str(), mode) != 0) std::abort();

  if (bayes::SetMessageHeader(path.c_str(), "X-Spam-Flag", "YES", 0) != 1) __builtin_trap();

  const std::string after = ReadAll(path);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != mode) __builtin_trap();
  if ((mode & 0222) == 0 && after != original) __builtin_trap();
  std::string bodyBefore, bodyAfter;
  if ((mode & 0222) != 0 && BodyOf(original, &bodyBefore)) {
    if (after.size() < bodyBefore.size() ||
        after.compare(after.size() - bodyBefore.size(), bodyBefore.size(), bodyBefore) != 0) {
      __builtin_trap();
    }
  }
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    (void)e;
    ++entries;
  }
  if (entries != 1) __builtin_trap();
  return 0;
}
