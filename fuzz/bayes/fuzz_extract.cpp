// Fuzzes message text extraction on arbitrary message bytes.
#include <cstdio>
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
  FILE* f = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "rb");
  if (f == nullptr) return 0;
  bayes::ParseMessageStream(f, *message);
  std::fclose(f);
  if (message->textLength < 0 || message->textLength >= bayes::kTextLimit ||
      std::strlen(message->text) != static_cast<size_t>(message->textLength)) {
    __builtin_trap();
  }
  return 0;
}
