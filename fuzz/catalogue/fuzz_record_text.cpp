// Fuzzes the catalogue's record text (TYPE{Field=Value;...}) as kshost scripts
// and ksadmind's journal use it: whatever parses prints back to text that
// parses again to the same bytes, and a quoted value read on its own prints
// back to a value that reads the same.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kscat/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kscat::RecordType* type = nullptr;
  std::vector<unsigned char> bytes;
  std::string error;
  if (kscat::ParseRecord(text, &type, &bytes, &error)) {
    const std::string printed = kscat::FormatRecord(*type, bytes.data());
    const kscat::RecordType* again = nullptr;
    std::vector<unsigned char> reread;
    if (!kscat::ParseRecord(printed, &again, &reread, &error) || again != type || reread != bytes)
      __builtin_trap();
  }
  std::string value;
  size_t used = 0;
  if (kscat::ParseValue(text, ";", &value, &used, &error)) {
    if (used > text.size()) __builtin_trap();
    const std::string printed = kscat::FormatText(value);
    std::string reread;
    size_t rereadUsed = 0;
    if (!kscat::ParseValue(printed, ";", &reread, &rereadUsed, &error) || reread != value ||
        rereadUsed != printed.size())
      __builtin_trap();
  }
  return 0;
}
