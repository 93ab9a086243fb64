// Classifier and message scoring.
#include "bayes/classify.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

#include "bayes/console.h"
#include "bayes/extract.h"
#include "bayes/settings.h"
#include "ks/mutex.h"

namespace bayes {
namespace {

// Folds a probability into S and H. Narrowed folding rounds H to single
// precision before it is multiplied; S is never narrowed.
void Fold(ScoreResult& r, double p, bool narrow) {
  if (r.spamProduct != 0.0) {
    r.spamProduct = r.spamProduct * p;
    const double h = narrow ? static_cast<double>(static_cast<float>(r.hamProduct)) : r.hamProduct;
    r.hamProduct = h * (1.0 - p);
  } else {
    r.spamProduct = p;
    r.hamProduct = 1.0 - p;
  }
}

void Finish(ScoreResult& r) {
  if (r.wordsFound != 0) {
    r.probability = r.spamProduct / (r.spamProduct + r.hamProduct);
  } else {
    r.probability = kNoTokenProbability;
  }
}

int Compare(double a, double b) {
  // A total order: an undefined value is the lowest of all.
  const bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
  return a > b ? 1 : (a == b ? 0 : -1);
}

template <int (*Cmp)(const TokenProbability&, const TokenProbability&)>
void SortAscending(TokenProbability* p, int n) {
  std::stable_sort(p, p + n,
                   [](const TokenProbability& a, const TokenProbability& b) { return Cmp(a, b) < 0; });
}

}  // namespace

int CompareByProbability(const TokenProbability& a, const TokenProbability& b) {
  return Compare(a.probability, b.probability);
}
int CompareByCount(const TokenProbability& a, const TokenProbability& b) {
  return a.count > b.count ? 1 : (a.count == b.count ? 0 : -1);
}
int CompareByWeight(const TokenProbability& a, const TokenProbability& b) {
  return Compare(static_cast<double>(a.count) * a.probability,
                 static_cast<double>(b.count) * b.probability);
}

int CombineExtremes(TokenProbability* p, int n, ScoreResult& r) {
  int k = n;
  if (n >= 8) {
    SortAscending<CompareByProbability>(p, n);
    k = 8;
  }
  for (int i = 0; i < k; ++i) Fold(r, p[i].probability, false);
  if (n > 8) {
    for (int i = n - 1; i >= n - k; --i) Fold(r, p[i].probability, true);
  }
  Finish(r);
  return 1;
}

int CombineMostFrequent(TokenProbability* p, int n, ScoreResult& r) {
  int k = n;
  if (n >= 8) {
    SortAscending<CompareByCount>(p, n);
    k = 8;
  }
  for (int i = n - 1; i >= n - k; --i) Fold(r, p[i].probability, true);
  Finish(r);
  return 1;
}

int CombineWeightedExtremes(TokenProbability* p, int n, ScoreResult& r) {
  int k = n;
  if (n >= 7) {
    SortAscending<CompareByWeight>(p, n);
    k = 7;
  }
  for (int i = 0; i < k; ++i) Fold(r, p[i].probability, false);
  if (n > 7) {
    for (int i = n - 1; i >= n - k; --i) Fold(r, p[i].probability, true);
  }
  Finish(r);
  return 1;
}

int CombineAll(TokenProbability* p, int n, ScoreResult& r) {
  for (int i = 0; i < n; ++i) Fold(r, p[i].probability, true);
  Finish(r);
  return 1;
}

int ComputeSpamProbability(const BayesDictionary& dict, MessageTokens& message, ScoreResult& r) {
  TokenProbability probs[kMaxBagTokens];
  const int n = std::min<int>(message.bagLength, kMaxBagTokens);
  for (int i = 0; i < n; ++i) {
    TokenCount query = message.bag[i];
    probs[i].count = message.bag[i].hamCount;
    if (LookupToken(dict, query)) {
      const int32_t w = query.hamCount;
      const int32_t b = query.spamCount;
      if (b > 0 && w > 0) {
        r.hamFrequency = 1.0 * w / dict.hamMessages;
        r.spamFrequency = static_cast<double>(b) / dict.spamMessages;
        probs[i].probability = r.spamFrequency / (r.hamFrequency + r.spamFrequency);
      } else if (b <= 0) {
        probs[i].probability = kHamOnlyProbability;
      } else {
        probs[i].probability = kSpamOnlyProbability;
      }
      r.wordsFound = SaturatingAdd(r.wordsFound, probs[i].count);
    } else {
      probs[i].probability = kUnknownTokenProbability;
    }
  }
  const int mode = Engine().calculationMode.load();
  if (mode == 0) {
    CombineExtremes(probs, n, r);
    ConsolePrintf("R: %f\n", r.probability);
  } else if (mode == 1) {
    CombineMostFrequent(probs, n, r);
    ConsolePrintf(" F: %f\n", r.probability);
  } else {
    CombineWeightedExtremes(probs, n, r);
    ConsolePrintf(" W: %f\n", r.probability);
  }
  return 1;
}

bool PrepareMessageScore(BayesDictionary& dict, const char* path, MessageTokens& message,
                         ScoreResult& score) {
  score = ScoreResult();
  if (!message.SetPath(path)) return false;
  if (ParseMessageFile(message) == 0) return false;
  TokenizeForScoring(message, dict, score);
  return true;
}

void ClassifyMessage(BayesDictionary& dict, MessageTokens& message, ScoreResult& score) {
  // Without an update mutex (spamtrain) the lock takes nothing and the work runs unlocked.
  MutexLock lock(dict.updateMutex, INFINITE, dict.updateMutex != nullptr);
  if (dict.loaded.load() == 1) ComputeSpamProbability(dict, message, score);
}

void FormatScoreResult(const ScoreResult& r, char* result, size_t size) {
  if (result == nullptr || size == 0) return;
  std::snprintf(result, size, "<RESULT><WC>%ld</WC><WF>%ld</WF><SV>%f</SV><CV>%f</CV><SP>%f</SP></RESULT>",
                static_cast<long>(r.wordCount), static_cast<long>(r.wordsFound),
                static_cast<double>(static_cast<float>(r.spamFrequency)),
                static_cast<double>(static_cast<float>(r.hamFrequency)),
                static_cast<double>(static_cast<float>(r.probability * 100.0)));
}

int ScoreMessageFile(BayesDictionary& dict, const char* path, char* result, size_t size) {
  if (result != nullptr && size > 0) std::snprintf(result, size, "%s", kFailResult);
  std::unique_ptr<MessageTokens> message(new (std::nothrow) MessageTokens);
  if (!message) return 1;
  ScoreResult score;
  if (!PrepareMessageScore(dict, path, *message, score)) return 1;
  ClassifyMessage(dict, *message, score);
  FormatScoreResult(score, result, size);
  FreeMessageTokens(*message);
  return 1;
}

}  // namespace bayes
