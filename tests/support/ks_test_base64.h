// MIME body text for test and benchmark messages: base64 (the foundation's
// coder) in lines of 76 characters, each ended by CR LF.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>

#include "ks/base64.h"

namespace kstest {

inline std::string MimeBase64(const std::string& bytes) {
  constexpr size_t kLineBytes = 57;  // 76 characters
  std::string out;
  char line[80];
  for (size_t at = 0; at < bytes.size(); at += kLineBytes) {
    const int n = Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                               std::min(kLineBytes, bytes.size() - at), line, sizeof line);
    out.append(line, static_cast<size_t>(n)).append("\r\n");
  }
  return out;
}

}  // namespace kstest
