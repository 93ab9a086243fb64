// The metabase reader fed arbitrary bytes: parse, bind and read properties.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "setupaid/metabase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setupaid::Metabase metabase;
  // Input the parser rejects ends the run here, so binding and reading only ever see a parsed
  // metabase.
  if (!metabase.Parse(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  std::string value;
  // The third path differs in case and ends in a slash.
  for (const char* path :
       {"IIS://localhost/W3SVC", "IIS://localhost/W3SVC/Filters", "IIS://LOCALHOST/"}) {
    metabase.Bind(path);
    // Every read reuses one string.
    metabase.Read(path, "FilterLoadOrder", &value);
    metabase.Read(path, "IIs5IsolationModeEnabled", &value);
  }
  return 0;
}
