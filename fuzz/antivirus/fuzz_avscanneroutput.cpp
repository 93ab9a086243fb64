// The scanner-output rules: a "Parse Result Mask" and an "Exit Codes" list
// (the first two lines of the input) applied to a scanner's output (the rest).
#include <cstdint>
#include <string>
#include <string_view>

#include "avscan/avscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t a = in.find('\n');
  const std::string_view mask = in.substr(0, a);
  std::string_view rest = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
  const size_t b = rest.find('\n');
  const std::string codes(rest.substr(0, b));
  const std::string_view output =
      b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);
  std::string prefix, suffix;
  av::SplitResultMask(mask, &prefix, &suffix);
  const std::string name = av::VirusNameFromOutput(output, prefix, suffix);
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20)
      __builtin_trap();  // names never carry control characters
  }
  for (int code : {0, 1, 2, 255}) {
    av::ExitCodeVerdict(code, &codes, true);
    av::ExitCodeVerdict(code, &codes, false);
  }
  std::string line(output.substr(0, 300));
  av::ReplaceAllBounded(&line, "[FILENAME]", codes, 1023);
  return 0;
}
