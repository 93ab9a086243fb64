// Fuzzes the Windows-path checker and resolver: arbitrary bytes as a path,
// resolved inside a small private folder tree. Checks the invariants every
// caller relies on: no crash, checker and resolver agree, and a resolved path
// is a clean native path.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "ks_fuzz_env.h"
#include "ksp/error.h"
#include "ksp/files.h"

namespace {

std::filesystem::path& Root() {
  static std::filesystem::path root;
  return root;
}

// A small tree with names that differ only in case, so the resolver's scans run.
void MakeTree() {
  static bool done = false;
  if (done) return;
  done = true;
  std::filesystem::path& root = Root();
  root = ksfuzz::PrivateFolder("paths");
  for (const char* d : {"Data/Sub", "data", "MAILROOT/Postoffices/Sales"}) {
    std::filesystem::create_directories(root / d);
  }
  for (const char* f : {"Data/File.TXT", "Data/file.txt", "MAILROOT/POSTOFFICE.TAB"}) {
    FILE* fp = fopen((root / f).c_str(), "w");
    if (fp) fclose(fp);
  }
  if (chdir(root.c_str()) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MakeTree();
  if (size == 0) return 0;
  const bool wildcards = data[0] & 1;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Absolute paths, as every real message path is, are taken inside the
  // private tree; ".." may climb out of it (the resolver only reads).
  const bool absolute = !input.empty() && (input[0] == '/' || input[0] == '\\');
  if (absolute) input = Root().string() + input;
  const std::string_view path(input);

  const bool valid = ksp::fs::IsValidPath(path, wildcards);
  const uint32_t validError = valid ? 0 : ksp::GetLastError();
  if (!valid && validError != 123 && validError != 206 && validError != 3) std::abort();

  std::string native;
  const bool resolved = ksp::fs::ToNativePath(path, &native);
  const bool plainValid = ksp::fs::IsValidPath(path, false);
  if (resolved != plainValid) std::abort();
  if (resolved) {
    if (native.empty()) std::abort();
    if (native.find('\\') != std::string::npos) std::abort();
    if (native.find("//") != std::string::npos) std::abort();
    if (native.find('\0') != std::string::npos) std::abort();
    // "." and ".." are reduced before the file system is asked.
    if (absolute &&
        (native.find("/../") != std::string::npos || native.find("/./") != std::string::npos ||
         native.ends_with("/..") || native.ends_with("/."))) {
      std::abort();
    }
  }
  if (wildcards) {
    ksp::fs::Find find;
    ksp::fs::FindData fd;
    if (find.First(path, &fd)) {
      int n = 0;
      do {
        if (fd.name.empty() || fd.name.find('/') != std::string::npos) std::abort();
      } while (++n < 64 && find.Next(&fd));
    } else if (valid && ksp::GetLastError() == 123) {
      std::abort();  // a valid pattern is never refused as a bad name
    }
  }
  return 0;
}
