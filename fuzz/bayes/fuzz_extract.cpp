// Fuzzes message text extraction on arbitrary message bytes, through the
// production read path: the message is a file, opened in text mode as the
// filter opens it (CR LF folding included; a Ctrl-Z and a NUL are data). Inputs above 16,000
// bytes of text reach the cut-off (run the campaign with -max_len=65536).
#include <cstring>
#include <memory>

#include "bayes/extract.h"
#include "bayes/settings.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bayes::fuzz::QuietConsole();
  static auto message = std::make_unique<bayes::MessageTokens>();
  if (size == 0) return 0;
  // The first byte chooses whether HTML parts are reduced.
  bayes::Engine().processHtml = (data[0] & 1) ? 1 : 0;
  const std::string path = bayes::fuzz::WriteInput("message.eml", data + 1, size - 1);
  message->SetPath(path.c_str());
  if (bayes::ParseMessageFile(*message) != 1) __builtin_trap();
  if (message->textLength < 0 || message->textLength >= bayes::kTextLimit ||
      message->text[message->textLength] != '\0') {
    __builtin_trap();
  }
  // A NUL of the file is text like any other byte; decoding makes none (a
  // decoded line ends at its first NUL), so the text holds no more than the file.
  const auto nuls = [](const char* p, size_t n) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) k += p[i] == '\0' ? 1 : 0;
    return k;
  };
  if (nuls(message->text, static_cast<size_t>(message->textLength)) >
      nuls(reinterpret_cast<const char*>(data + 1), size - 1)) {
    __builtin_trap();
  }
  return 0;
}
