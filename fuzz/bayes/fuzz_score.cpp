// Fuzzes the classifier: a dictionary with arbitrary message totals (zero,
// negative, huge) and token counts, a message whose tokens meet it, each
// calculation mode, and the result text. Also folds arbitrary probabilities
// (NaN, infinities, out of range) with each combiner. Checks that nothing
// crashes and that the result text stays a bounded <RESULT> element.
#include <cstring>
#include <memory>
#include <string>

#include "bayes/classify.h"
#include "bayes/dictionary.h"
#include "bayes/settings.h"
#include "bayes/tokenize.h"
#include "fuzz_common.h"

namespace {

// Takes n bytes from the input as a value; zero bytes when it runs out.
template <class T>
T Take(const uint8_t*& data, size_t& size) {
  T v{};
  const size_t n = size < sizeof v ? size : sizeof v;
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

const char* const kWords[] = {"money", "offer", "meeting", "report",
                              "click", "free",  "hello",   "invoice"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bayes::fuzz::QuietConsole();
  static auto dict = [] {
    auto d = std::make_unique<bayes::BayesDictionary>();
    bayes::InitTokenIndexRoot(*d);
    return d;
  }();
  static auto message = std::make_unique<bayes::MessageTokens>();
  if (size < 2) return 0;
  const uint8_t mode = Take<uint8_t>(data, size);
  bayes::Engine().calculationMode = mode % 3;

  bayes::ClearDictionary(*dict);
  dict->hamMessages = Take<int32_t>(data, size);
  dict->spamMessages = Take<int32_t>(data, size);
  std::string text;
  for (const char* w : kWords) {
    const int32_t ham = Take<int32_t>(data, size);
    const int32_t spam = Take<int32_t>(data, size);
    bayes::AddLoadedToken(*dict, w, std::strlen(w), ham, spam);
    text.append(w).append(" ");
  }
  text.append(reinterpret_cast<const char*>(data), size < 2000 ? size : 2000);
  const size_t n = std::min(text.size(), static_cast<size_t>(bayes::kTextLimit - 1));
  std::memcpy(message->text, text.data(), n);
  message->text[n] = '\0';
  message->textLength = static_cast<int32_t>(std::strlen(message->text));
  message->ClearBag();

  bayes::ScoreResult score;
  bayes::TokenizeForScoring(*message, *dict, score);
  bayes::ComputeSpamProbability(*dict, *message, score);
  char result[512];
  bayes::FormatScoreResult(score, result, sizeof result);
  if (std::strlen(result) >= sizeof result || std::strncmp(result, "<RESULT>", 8) != 0)
    __builtin_trap();

  // The combiners on arbitrary probabilities and counts.
  bayes::TokenProbability probs[64];
  int count = 0;
  while (size >= sizeof(double) + sizeof(int32_t) && count < 64) {
    probs[count].probability = Take<double>(data, size);
    probs[count].count = Take<int32_t>(data, size);
    ++count;
  }
  for (auto* combine : {&bayes::CombineExtremes, &bayes::CombineMostFrequent,
                        &bayes::CombineWeightedExtremes, &bayes::CombineAll}) {
    bayes::TokenProbability copy[64];
    std::memcpy(copy, probs, sizeof(bayes::TokenProbability) * count);
    bayes::ScoreResult r;
    combine(copy, count, r);
    bayes::FormatScoreResult(r, result, sizeof result);
    if (std::strlen(result) >= sizeof result) __builtin_trap();
  }
  return 0;
}
