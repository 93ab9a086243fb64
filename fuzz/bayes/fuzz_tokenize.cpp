// Fuzzes both tokenizers and the message bag on arbitrary extracted text.
#include <cstring>
#include <memory>

#include "bayes/tokenize.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bayes::fuzz::QuietConsole();
  static auto dict = std::make_unique<bayes::BayesDictionary>();
  static auto message = std::make_unique<bayes::MessageTokens>();
  if (size < 1) return 0;
  // Byte 0 holds the flags and the rest is text, capped so the NUL at text[n] still fits; five
  // input bytes give four text bytes.
  const size_t n = std::min(size - 1, static_cast<size_t>(bayes::kTextLimit - 1));
  std::memcpy(message->text, data + 1, n);
  message->text[n] = '\0';
  // Length comes from strlen, so an embedded NUL ends the text early.
  message->textLength = static_cast<int32_t>(std::strlen(message->text));
  // Bit 0 of byte 0 sets wordsPerToken, bit 1 sets phraseWords.
  dict->wordsPerToken = data[0] & 1;
  dict->phraseWords = (data[0] >> 1) & 1;
  bayes::ScoreResult score;
  bayes::TokenizeForScoring(*message, *dict, score);
  for (int i = 0; i < message->bagLength; ++i) {
    const size_t len = std::strlen(message->bag[i].token);
    if (len < 3 || len > 30) __builtin_trap();
  }
  // The bag from scoring is cleared before the training pass runs on the same text.
  message->ClearBag();
  message->countAsHam = 0;
  bayes::TokenizeForTraining(*message, *dict);
  if (message->bagLength > bayes::kMaxBagTokens) __builtin_trap();
  return 0;
}
