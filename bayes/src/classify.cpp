// Classifier and message scoring.
#include "bayes/classify.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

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

using Comparison = int (*)(const TokenProbability&, const TokenProbability&);

// Sorts n entries ascending, keeping equal entries in their order (stable), by
// insertion: the arrays sorted whole here are short.
template <Comparison Cmp>
void InsertionSort(TokenProbability* p, int n) {
  for (int i = 1; i < n; ++i) {
    const TokenProbability v = p[i];
    int j = i;
    for (; j > 0 && Cmp(v, p[j - 1]) < 0; --j) p[j] = p[j - 1];
    p[j] = v;
  }
}

// Arranges the n entries so that positions [0, k) and [n - k, n) hold what a
// stable ascending sort by Cmp puts there; only those are folded. A stable sort
// orders by (key, bag position), a total order, so picking the k least and the
// k greatest entries under it gives exactly the sorted ends. The entries in
// between keep their bag order. Nothing is allocated. key(entry) is the double
// that Cmp compares with Compare.
template <Comparison Cmp, typename Key>
void SortEnds(TokenProbability* p, int n, int k, Key key) {
  if (n < 2 * k + 8) {
    InsertionSort<Cmp>(p, n);
    return;
  }
  if (n > kMaxBagTokens) {  // longer than any bag: no room below, sort it all
    std::stable_sort(p, p + n, [](const TokenProbability& a, const TokenProbability& b) {
      return Cmp(a, b) < 0;
    });
    return;
  }
  double keys[kMaxBagTokens];
  for (int i = 0; i < n; ++i) keys[i] = key(p[i]);
  // less(i, j): entry i comes before entry j in the stable order.
  const auto less = [&keys](int i, int j) {
    const int c = Compare(keys[i], keys[j]);
    return c < 0 || (c == 0 && i < j);
  };
  int low[kMaxBagTokens], high[kMaxBagTokens];  // ascending / descending
  int lows = 0, highs = 0;
  for (int i = 0; i < n; ++i) {
    if (lows < k || less(i, low[lows - 1])) {
      int j = lows < k ? lows++ : k - 1;
      for (; j > 0 && less(i, low[j - 1]); --j) low[j] = low[j - 1];
      low[j] = i;
    }
    if (highs < k || less(high[highs - 1], i)) {
      int j = highs < k ? highs++ : k - 1;
      for (; j > 0 && less(high[j - 1], i); --j) high[j] = high[j - 1];
      high[j] = i;
    }
  }
  bool picked[kMaxBagTokens] = {};
  TokenProbability out[kMaxBagTokens];
  for (int j = 0; j < k; ++j) {
    out[j] = p[low[j]];
    out[n - 1 - j] = p[high[j]];
    picked[low[j]] = picked[high[j]] = true;
  }
  int m = k;
  for (int i = 0; i < n; ++i) {
    if (!picked[i]) out[m++] = p[i];
  }
  std::copy(out, out + n, p);
}

double ProbabilityKey(const TokenProbability& t) { return t.probability; }
// Counts are int32 and convert to double exactly, so they compare alike.
double CountKey(const TokenProbability& t) { return static_cast<double>(t.count); }
double WeightKey(const TokenProbability& t) { return static_cast<double>(t.count) * t.probability; }

}  // namespace

int CompareByProbability(const TokenProbability& a, const TokenProbability& b) {
  return Compare(ProbabilityKey(a), ProbabilityKey(b));
}
int CompareByCount(const TokenProbability& a, const TokenProbability& b) {
  return a.count > b.count ? 1 : (a.count == b.count ? 0 : -1);
}
int CompareByWeight(const TokenProbability& a, const TokenProbability& b) {
  return Compare(WeightKey(a), WeightKey(b));
}

int CombineExtremes(TokenProbability* p, int n, ScoreResult& r) {
  int k = n;
  if (n >= 8) {
    SortEnds<CompareByProbability>(p, n, 8, ProbabilityKey);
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
    SortEnds<CompareByCount>(p, n, 8, CountKey);
    k = 8;
  }
  for (int i = n - 1; i >= n - k; --i) Fold(r, p[i].probability, true);
  Finish(r);
  return 1;
}

int CombineWeightedExtremes(TokenProbability* p, int n, ScoreResult& r) {
  int k = n;
  if (n >= 7) {
    SortEnds<CompareByWeight>(p, n, 7, WeightKey);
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
  // The tokens' hashes first, starting the loads of their table entries, so
  // that the look-ups below wait on memory together rather than one by one.
  uint32_t hashes[kMaxBagTokens];
  uint8_t lengths[kMaxBagTokens];
  for (int i = 0; i < n; ++i) {
    const TokenCount& e = message.bag[i];
    const size_t len = ::strnlen(e.token, sizeof e.token);
    lengths[i] = static_cast<uint8_t>(len);
    hashes[i] = TokenIndex::Hash(std::string_view(e.token, len));
    dict.index.Prefetch(hashes[i]);
  }
  for (int i = 0; i < n; ++i) {
    const TokenCount& e = message.bag[i];
    probs[i].count = e.hamCount;
    const int32_t slot = dict.index.FindSlot(std::string_view(e.token, lengths[i]), hashes[i]);
    if (slot >= 0 && slot < kDictionarySlots) {
      const int32_t w = dict.slots[slot].hamCount;
      const int32_t b = dict.slots[slot].spamCount;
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
  std::snprintf(result, size,
                "<RESULT><WC>%ld</WC><WF>%ld</WF><SV>%f</SV><CV>%f</CV><SP>%f</SP></RESULT>",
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
