// Tokenizers: the extracted text is cut into words or phrases of 4 to 31
// characters at line breaks, blanks and angle brackets (training also at TAB),
// and each message collects its distinct tokens of 3 to 30 characters with
// their occurrence counts in a bag of at most 400 entries. Only the characters
// at positions 0 to 4096 of the text are examined.
// Thread safety: per message, except the dictionary's phrase state, which is
// read and written atomically.
#pragma once
#include <cstdint>

#include "bayes/dictionary.h"
#include "bayes/message.h"

namespace bayes {

struct ScoreResult {
  double spamProduct = 0;    // S
  double hamProduct = 0;     // H
  double probability = 0.4;  // P
  double spamFrequency = 0;
  double hamFrequency = 0;
  int32_t wordCount = 0;
  int32_t wordsFound = 0;
};

inline constexpr int kTokenizerWindow = 4096;  // last index examined
inline constexpr int kMaxPhrase = 31;

// Empties the bag, sets the result's products to 0 and countAsHam to 1, and
// counts every emitted phrase in wordCount. Returns 1.
int TokenizeForScoring(MessageTokens& message, BayesDictionary& dict, ScoreResult& result);
// The caller has emptied the bag and set countAsHam. Returns 1.
int TokenizeForTraining(MessageTokens& message, BayesDictionary& dict);
// 0 when the token's length is outside 3 to 30, else 1 (also when the bag was full).
int AddTokenToMessage(MessageTokens& message, const char* token);
int FreeMessageTokens(MessageTokens& message);

}  // namespace bayes
