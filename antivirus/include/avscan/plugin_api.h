// The interface of antivirus plug-in libraries, for their authors.
//
// A plug-in is a shared library in the application directory (the 64-bit
// flavour's folder has "64" appended) named by the agent's "Antivirus Agent
// Plugin Provider". The filter loads each named library once, never unloads it,
// and calls only PluginScanFile, from any of the MTA's threads at once:
//
//   extern "C" int PluginScanFile(char16_t* path);
//
// path is a length-prefixed UTF-16 text (the 32-bit byte count stands just
// before the first character; the text is NUL-terminated) owned by the filter
// and freed after the call. The result: 1 infected, 0 clean; any other non-zero
// value counts as infected for deleting and quarantining but as clean for
// cleaning. PluginInitialize and PluginCleanFile are looked up but never
// called, so a plug-in initialises itself on its first scan.
#pragma once
#include <cstdint>
#include <string>

namespace avplugin {

// The path as the file system's bytes: the characters map back through the
// Windows-1252 code page the filter converted them with.
inline std::string PathFromWide(const char16_t* wide) {
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  for (; wide && *wide; ++wide) {
    char16_t c = *wide;
    if (c < 0x80 || (c >= 0xA0 && c < 0x100)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char byte = '?';
    for (int i = 0; i < 32; ++i) {
      if (kHigh[i] == c || (kHigh[i] == 0 && c == 0x80 + i)) byte = static_cast<char>(0x80 + i);
    }
    out.push_back(byte);
  }
  return out;
}

}  // namespace avplugin
