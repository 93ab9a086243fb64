// Fuzzes the text-mode stream reader and writer against a plain reference:
// bytes written through a binary stream, read back through a text stream
// (CR LF -> LF, lone CR kept, Ctrl-Z ends), in chunk sizes chosen by the input;
// and text written through a text stream must land as LF -> CR LF.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ksp/files.h"

namespace {

std::string Path() {
  static std::string path = [] {
    std::string dir = std::filesystem::exists("/dev/shm")
                          ? "/dev/shm"
                          : std::filesystem::temp_directory_path().string();
    return dir + "/ksfuzz-text-" + std::to_string(getpid());
  }();
  static bool cleanup = [] { return std::atexit([] { unlink(path.c_str()); }) == 0; }();
  (void)cleanup;
  return path;
}

std::string ReferenceRead(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == 0x1A) break;
    if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
      out += '\n';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string ReadAll(FILE* f, size_t chunk) {
  std::string out, buf(chunk, '\0');
  size_t n;
  while ((n = fread(buf.data(), 1, chunk, f)) > 0) out.append(buf.data(), n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + data[0] % 97 + (data[1] & 0x80 ? 70000 : 0);
  std::string raw(reinterpret_cast<const char*>(data) + 2, size - 2);
  // Repeat short inputs past the 64 KiB read-ahead now and then, so a CR can
  // land on its boundary.
  if (data[1] & 1) {
    std::string big;
    while (big.size() < 70000 && !raw.empty()) big += raw;
    raw = big;
  }
  const std::string path = Path();

  FILE* f = fopen(path.c_str(), "wb");
  if (!f) std::abort();
  fwrite(raw.data(), 1, raw.size(), f);
  fclose(f);

  f = ksp::fs::OpenStream(path, "r");
  if (!f) std::abort();
  std::string got = ReadAll(f, chunk);
  if (ferror(f) || fclose(f) != 0) std::abort();
  if (got != ReferenceRead(raw)) std::abort();

  f = ksp::fs::OpenStream(path, "w");
  if (!f) std::abort();
  fwrite(raw.data(), 1, raw.size(), f);
  if (fclose(f) != 0) std::abort();
  f = fopen(path.c_str(), "rb");
  std::string disk = ReadAll(f, 4096);
  fclose(f);
  std::string expected;
  for (char c : raw) {
    if (c == '\n') expected += '\r';
    expected += c;
  }
  if (disk != expected) std::abort();
  return 0;
}
