// Classifier and message scoring: each distinct token of a message gets a
// probability from its counts in the dictionary, a selection of them is folded
// together by the calculation mode, and the outcome is the result text
// "<RESULT><WC>..</WC><WF>..</WF><SV>..</SV><CV>..</CV><SP>..</SP></RESULT>".
// The arithmetic, selection sizes, sort orders and the narrowing of H to single
// precision decide the score to the printed digit.
// Results: ScoreMessageFile always returns 1; a message that cannot be read
// (or memory that cannot be had) leaves kFailResult as the result text, and a
// dictionary that is not loaded gives the text of an unscored message (WF 0,
// SP 40). Scores go to the console sink; nothing throws, nothing
// is written to the event log, no last error is promised.
// Thread safety: ScoreMessageFile and ClassifyMessage may run on many threads
// at once: they take the dictionary's update mutex around the dictionary reads.
// ComputeSpamProbability reads the dictionary unguarded, so its caller holds
// that mutex (or is the only user). The Combine and Compare functions work on
// the caller's arrays only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bayes/dictionary.h"
#include "bayes/message.h"
#include "bayes/tokenize.h"

namespace bayes {

struct TokenProbability {
  double probability;
  int32_t count;
};

inline constexpr double kUnknownTokenProbability = 0.4;
inline constexpr double kHamOnlyProbability = 0.01;
inline constexpr double kSpamOnlyProbability = 0.99;
inline constexpr double kNoTokenProbability = 0.4;
inline constexpr char kFailResult[] = "<RESULT>FAIL</RESULT>";

// Parses, tokenises (outside any lock) and classifies (holding the dictionary's
// update mutex, when it has one) the message, and writes the result text into
// result (at most size bytes). Returns 1.
int ScoreMessageFile(BayesDictionary& dict, const char* path, char* result, size_t size);

// The steps of ScoreMessageFile, for hosts that arrange the locking themselves.
// Parse and tokenise: false when the message cannot be opened.
bool PrepareMessageScore(BayesDictionary& dict, const char* path, MessageTokens& message,
                         ScoreResult& score);
// Classify under the update mutex (when the dictionary is loaded).
void ClassifyMessage(BayesDictionary& dict, MessageTokens& message, ScoreResult& score);
void FormatScoreResult(const ScoreResult& score, char* result, size_t size);

int ComputeSpamProbability(const BayesDictionary& dict, MessageTokens& message, ScoreResult& score);
int CombineExtremes(TokenProbability* p, int n, ScoreResult& score);          // mode 0, "R"
int CombineMostFrequent(TokenProbability* p, int n, ScoreResult& score);      // mode 1, "F"
int CombineWeightedExtremes(TokenProbability* p, int n, ScoreResult& score);  // mode 2, "W"
int CombineAll(TokenProbability* p, int n, ScoreResult& score);

// Ascending sort orders (-1, 0, 1); an undefined value sorts lowest.
int CompareByProbability(const TokenProbability& a, const TokenProbability& b);
int CompareByCount(const TokenProbability& a, const TokenProbability& b);
int CompareByWeight(const TokenProbability& a, const TokenProbability& b);

}  // namespace bayes
