// The queue command file as both readers take it: written to a file and read
// back through the platform's text-mode stream.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "avscan/avscan.h"
#include "ksp/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("ks-fuzz-avcommand-" + std::to_string(getpid())))
          .string();
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return 0;
  std::fwrite(data, 1, size, out);
  std::fclose(out);
  if (std::FILE* in = ksp::fs::OpenStream(path, "r", ksp::fs::CtrlZ::kIsData)) {
    av::CommandRecord record;
    av::ParseCommandFile(in, &record);
    std::fclose(in);
  }
  if (std::FILE* in = ksp::fs::OpenStream(path, "r", ksp::fs::CtrlZ::kIsData)) {
    av::Origin origin;
    av::ParseOrigin(in, &origin);
    std::fclose(in);
  }
  std::remove(path.c_str());
  return 0;
}
