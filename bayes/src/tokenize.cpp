// Tokenizers and the message token bag.
#include "bayes/tokenize.h"

#include <cstring>

namespace bayes {
namespace {

uint32_t BagHash(const char* s, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(s[i]);
    h *= 16777619u;
  }
  return h;
}

constexpr size_t kBagIndexMask = sizeof(MessageTokens::bagIndex) / sizeof(int16_t) - 1;

// Walks the text; emit(phrase) is called for each phrase handed on.
template <typename Emit>
void Walk(const MessageTokens& message, BayesDictionary& dict, bool splitAtTab, Emit emit) {
  char phrase[kMaxPhrase + 2];
  int p = 0;
  const int n = message.textLength;
  for (int i = 0; i <= n; ++i) {
    const unsigned char c = i < n ? static_cast<unsigned char>(message.text[i]) : '\0';
    const bool delimiter = c == '\0' || c == '\r' || c == '\n' || c == ' ' || c == '<' ||
                           c == '>' || (splitAtTab && c == '\t');
    if (!delimiter) {
      if (p < kMaxPhrase) phrase[p++] = static_cast<char>(c);
    } else if (p <= 3) {
      p = 0;
    } else if (p <= kMaxPhrase) {
      // The joining blank is added only while the phrase has room for it, so a
      // phrase never outgrows 31 characters and the walk never gets stuck.
      if (p < kMaxPhrase && dict.phraseWords.load() < dict.wordsPerToken.load()) {
        phrase[p++] = ' ';
        dict.phraseWords.fetch_add(1);
      } else {
        phrase[p] = '\0';
        emit(phrase);
        // Stored only when it changes: the scanning threads all read this
        // counter, and storing the value it already holds would still take its
        // cache line away from every one of them.
        if (dict.phraseWords.load() != 1) dict.phraseWords.store(1);
        p = 0;
      }
    }
    if (i >= kTokenizerWindow) break;
  }
}

}  // namespace

int AddTokenToMessage(MessageTokens& message, const char* token) {
  const size_t len = std::strlen(token);
  if (len < static_cast<size_t>(kMinBagToken) || len > static_cast<size_t>(kMaxBagToken)) return 0;
  const uint32_t h = BagHash(token, len);
  size_t i = h & kBagIndexMask;
  for (; message.bagIndex[i] != 0; i = (i + 1) & kBagIndexMask) {
    TokenCount& e = message.bag[message.bagIndex[i] - 1];
    if (e.inUse && std::strcmp(e.token, token) == 0) {
      if (message.countAsHam == 1) {
        ++e.hamCount;
      } else {
        ++e.spamCount;
      }
      return 1;
    }
  }
  if (message.bagLength >= kMaxBagTokens) return 1;  // a full bag drops new tokens
  const int32_t slot = message.bagLength++;
  ++message.distinctTokens;
  TokenCount& e = message.bag[slot];
  std::memcpy(e.token, token, len + 1);
  e.hamCount = message.countAsHam == 1 ? 1 : 0;
  e.spamCount = message.countAsHam == 1 ? 0 : 1;
  e.inUse = 1;
  message.bagIndex[i] = static_cast<int16_t>(slot + 1);
  return 1;
}

int TokenizeForScoring(MessageTokens& message, BayesDictionary& dict, ScoreResult& result) {
  message.ClearBag();
  result.spamProduct = 0;
  result.hamProduct = 0;
  message.countAsHam = 1;
  Walk(message, dict, false, [&](const char* phrase) {
    AddTokenToMessage(message, phrase);
    ++result.wordCount;
  });
  return 1;
}

int TokenizeForTraining(MessageTokens& message, BayesDictionary& dict) {
  Walk(message, dict, true, [&](const char* phrase) { AddTokenToMessage(message, phrase); });
  return 1;
}

int FreeMessageTokens(MessageTokens& message) {
  for (int32_t i = 0; i < message.bagLength; ++i) message.bag[i].inUse = 0;
  message.ClearBag();
  return 1;
}

}  // namespace bayes
