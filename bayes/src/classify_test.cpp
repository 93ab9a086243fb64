#include "bayes/classify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bayes/dictionary_files.h"
#include "test_support.h"

namespace bayes {
namespace {

class Classify : public ::testing::Test {
 protected:
  Classify() : dict(std::make_unique<BayesDictionary>()) {
    ResetDictionaryHeader(*dict);
    dict->hamMessages = 10;
    dict->spamMessages = 10;
    AddLoadedToken(*dict, "cheap", 5, 1, 9);
    AddLoadedToken(*dict, "meeting", 7, 8, 2);
    AddLoadedToken(*dict, "viagra", 6, 0, 5);
    dict->loaded = 1;
  }
  std::string Score(const std::string& body) {
    const std::string path = env.path("m.eml");
    kstest::WriteFile(path, "Subject: \r\n\r\n" + body);
    char result[1024];
    ScoreMessageFile(*dict, path.c_str(), result, sizeof result);
    return result;
  }
  kstest::TestEnv env;
  test::EngineDefaults defaults;
  test::ConsoleCapture console;
  std::unique_ptr<BayesDictionary> dict;
};

TEST_F(Classify, WorkedExampleModeTwo) {
  EXPECT_EQ(
      Score("cheap meeting offer viagra viagra\r\n"),
      "<RESULT><WC>5</WC><WF>4</WF><SV>0.200000</SV><CV>0.800000</CV><SP>99.331100</SP></RESULT>");
  EXPECT_EQ(console.text(), " W: 0.993311\n");
}

// Ten tokens whose probabilities are 0.1 to 0.9 and 0.99, the n-th of them
// written n times (counts 1 to 10), for the modes that select among more than
// eight tokens.
class ClassifyTenTokens : public Classify {
 protected:
  ClassifyTenTokens() {
    const struct {
      const char* token;
      int32_t ham, spam;  // probability spam / (ham + spam) of ten messages each
    } tokens[] = {{"alpha", 1, 9}, {"bravo", 8, 2},   {"charlie", 0, 5}, {"delta", 3, 7},
                  {"echo", 6, 4},  {"foxtrot", 9, 1}, {"golf", 5, 5},    {"hotel", 2, 8},
                  {"india", 4, 6}, {"juliet", 7, 3}};
    for (int n = 0; n < 10; ++n) {
      AddLoadedToken(*dict, tokens[n].token, std::strlen(tokens[n].token), tokens[n].ham,
                     tokens[n].spam);
      for (int i = 0; i <= n; ++i) message += std::string(tokens[n].token) + " ";
    }
    message += "\r\n";
  }
  std::string message;
};

// Mode 0 folds the 8 lowest probabilities (0.1 ... 0.8), then the 8 highest
// from the top (0.99 charlie, 0.9, 0.8 ... 0.3). In S / H the middle factors
// cancel: (0.1 / 0.9) * (0.99 * 0.9 * 0.8) / (0.01 * 0.1 * 0.2) = 396, so the
// probability is 396 / 397 = 0.997481. SV and CV are the frequencies of the
// last two-sided token (juliet: 3 and 7 of 10).
TEST_F(ClassifyTenTokens, WorkedExampleModeZero) {
  Engine().calculationMode = 0;
  EXPECT_EQ(Score(message),
            "<RESULT><WC>55</WC><WF>55</WF><SV>0.300000</SV><CV>0.700000</CV><SP>99.748108</SP>"
            "</RESULT>");
  EXPECT_EQ(console.text(), "R: 0.997481\n");
}

// Mode 1 folds the 8 most frequent tokens from the most frequent down: juliet
// 0.3, india 0.6, hotel 0.8, golf 0.5, foxtrot 0.1, echo 0.4, delta 0.7,
// charlie 0.99. S / H = (0.8 * 0.1 * 0.99) / (0.2 * 0.9 * 0.01) = 44, so the
// probability is 44 / 45 = 0.977778.
TEST_F(ClassifyTenTokens, WorkedExampleModeOne) {
  Engine().calculationMode = 1;
  EXPECT_EQ(Score(message),
            "<RESULT><WC>55</WC><WF>55</WF><SV>0.300000</SV><CV>0.700000</CV><SP>97.777779</SP>"
            "</RESULT>");
  EXPECT_EQ(console.text(), " F: 0.977778\n");
}

TEST_F(Classify, UnknownTokensNoDictionaryAndUnreadableMessages) {
  for (int mode : {0, 1, 2}) {
    Engine().calculationMode = mode;
    EXPECT_NE(Score("nothing known here\r\n")
                  .find("<WF>0</WF><SV>0.000000</SV><CV>0.000000</CV><SP>40.000000</SP>"),
              std::string::npos);
  }
  dict->loaded = 0;
  EXPECT_EQ(
      Score("cheap meeting\r\n"),
      "<RESULT><WC>2</WC><WF>0</WF><SV>0.000000</SV><CV>0.000000</CV><SP>40.000000</SP></RESULT>");
  char result[1024];
  ScoreMessageFile(*dict, env.path("missing.eml").c_str(), result, sizeof result);
  EXPECT_STREQ(result, "<RESULT>FAIL</RESULT>");
  EXPECT_EQ(std::strlen(result), 21u);
}

TEST_F(Classify, OneSidedTokens) {
  EXPECT_NE(Score("viagra\r\n").find("<SP>99.000000</SP>"), std::string::npos);
  ResetDictionaryHeader(*dict);
  dict->hamMessages = 10;
  dict->spamMessages = 10;
  AddLoadedToken(*dict, "hello", 5, 1000, 0);
  EXPECT_NE(Score("hello\r\n").find("<SP>1.000000</SP>"), std::string::npos);
}

// The selections of the three modes, folded as the modes define them, over
// probabilities given directly. (The fold itself is pinned by the worked
// examples above, whose results are worked out by hand.)
double Fold(const std::vector<double>& p, const std::vector<std::pair<int, bool>>& order) {
  double s = 0, h = 0;
  for (auto [i, narrow] : order) {
    if (s != 0) {
      s *= p[i];
      h = (narrow ? static_cast<double>(static_cast<float>(h)) : h) * (1.0 - p[i]);
    } else {
      s = p[i];
      h = 1.0 - p[i];
    }
  }
  return s / (s + h);
}

TEST(Combine, SelectionsOfTheModes) {
  std::vector<double> p = {0.31, 0.97, 0.02, 0.55, 0.73, 0.12, 0.88, 0.45, 0.66};  // n = 9
  std::vector<double> sorted = p;
  std::sort(sorted.begin(), sorted.end());
  std::vector<TokenProbability> probs;
  for (size_t i = 0; i < p.size(); ++i) probs.push_back({p[i], static_cast<int32_t>(i + 1)});

  // Mode 0: the 8 lowest, then the 8 highest from the top, seven of them twice.
  std::vector<std::pair<int, bool>> order;
  for (int i = 0; i < 8; ++i) order.push_back({i, false});
  for (int i = 8; i >= 1; --i) order.push_back({i, true});
  ScoreResult r;
  r.wordsFound = 1;
  auto work = probs;
  CombineExtremes(work.data(), 9, r);
  EXPECT_DOUBLE_EQ(r.probability, Fold(sorted, order));

  // Exactly 8: all once, sorted.
  order.clear();
  for (int i = 0; i < 8; ++i) order.push_back({i, false});
  std::vector<double> eight(p.begin(), p.begin() + 8);
  std::vector<double> eightSorted = eight;
  std::sort(eightSorted.begin(), eightSorted.end());
  r = ScoreResult();
  r.wordsFound = 1;
  work.assign(probs.begin(), probs.begin() + 8);
  CombineExtremes(work.data(), 8, r);
  EXPECT_DOUBLE_EQ(r.probability, Fold(eightSorted, order));

  // Mode 1 with fewer than 8: every entry from the last to the first, narrowed.
  order.clear();
  for (int i = 4; i >= 0; --i) order.push_back({i, true});
  r = ScoreResult();
  r.wordsFound = 1;
  work.assign(probs.begin(), probs.begin() + 5);
  CombineMostFrequent(work.data(), 5, r);
  EXPECT_DOUBLE_EQ(r.probability, Fold(p, order));

  // Mode 2 with 9: sorted by count times probability, 7 lowest then 7 highest.
  std::vector<std::pair<double, double>> byWeight;
  for (size_t i = 0; i < p.size(); ++i)
    byWeight.push_back({p[i] * static_cast<double>(i + 1), p[i]});
  std::sort(byWeight.begin(), byWeight.end());
  std::vector<double> weighted;
  for (auto& w : byWeight) weighted.push_back(w.second);
  order.clear();
  for (int i = 0; i < 7; ++i) order.push_back({i, false});
  for (int i = 8; i >= 2; --i) order.push_back({i, true});
  r = ScoreResult();
  r.wordsFound = 1;
  work = probs;
  CombineWeightedExtremes(work.data(), 9, r);
  EXPECT_DOUBLE_EQ(r.probability, Fold(weighted, order));
}

// The modes pick their ends without sorting the whole bag; what they fold must
// be what a stable sort of the bag gives, to the last bit, whatever the ties
// and undefined values. Bags of every size around the selection sizes and up
// to the full 400, with few distinct probabilities and counts.
TEST(Combine, SelectionsMatchAStableSortOfTheWholeBag) {
  struct Mode {
    int (*combine)(TokenProbability*, int, ScoreResult&);
    int (*compare)(const TokenProbability&, const TokenProbability&);
    int k;
    bool low;  // folds the lowest entries before the highest
  };
  const Mode modes[] = {{CombineExtremes, CompareByProbability, 8, true},
                        {CombineMostFrequent, CompareByCount, 8, false},
                        {CombineWeightedExtremes, CompareByWeight, 7, true}};
  const double values[] = {0.01, 0.2, 0.4, 0.4, 0.5, 0.9, 0.99, std::nan("")};
  std::mt19937 rng(7);
  for (const Mode& mode : modes) {
    for (int n : {0, 1, 6, 7, 8, 9, 14, 15, 16, 21, 22, 23, 24, 31, 40, 100, 399, 400}) {
      for (int round = 0; round < 20; ++round) {
        std::vector<TokenProbability> bag(static_cast<size_t>(n));
        for (auto& t : bag) {
          t.probability = values[rng() % (round % 2 ? 8 : 7)];
          t.count = static_cast<int32_t>(1 + rng() % 4);
        }
        // The reference: a stable sort of the whole bag, folded as the mode says.
        std::vector<TokenProbability> sorted = bag;
        int k = n;
        if (n >= mode.k) {
          std::stable_sort(sorted.begin(), sorted.end(),
                           [&](const auto& a, const auto& b) { return mode.compare(a, b) < 0; });
          k = mode.k;
        }
        ScoreResult want;
        want.wordsFound = 1;
        std::vector<TokenProbability> fold;
        if (mode.low) fold.assign(sorted.begin(), sorted.begin() + k);
        if (!mode.low || n > mode.k) {
          for (int i = n - 1; i >= n - k; --i) fold.push_back(sorted[static_cast<size_t>(i)]);
        }
        double s = 0, h = 0;
        for (size_t i = 0; i < fold.size(); ++i) {
          const double p = fold[i].probability;
          const bool narrow = !mode.low || static_cast<int>(i) >= k;  // the high end
          if (s != 0) {
            s *= p;
            h = (narrow ? static_cast<double>(static_cast<float>(h)) : h) * (1.0 - p);
          } else {
            s = p;
            h = 1.0 - p;
          }
        }
        ScoreResult got;
        got.wordsFound = 1;
        mode.combine(bag.data(), n, got);
        const double expected = s / (s + h);
        EXPECT_EQ(std::memcmp(&got.probability, &expected, sizeof expected), 0)
            << "k " << mode.k << " n " << n << ": " << got.probability << " != " << expected;
        EXPECT_EQ(std::memcmp(&got.spamProduct, &s, sizeof s), 0) << "k " << mode.k << " n " << n;
      }
    }
  }
}

TEST_F(Classify, ZeroTotalsGiveUndefinedValuesWithoutHarm) {
  dict->hamMessages = 0;
  dict->spamMessages = 0;
  std::string body;
  for (int i = 0; i < 12; ++i) body += "cheap meeting viagra word" + std::to_string(1000 + i) + " ";
  for (int mode : {0, 1, 2}) {
    Engine().calculationMode = mode;
    const std::string r = Score(body + "\r\n");
    EXPECT_NE(r.find("nan"), std::string::npos) << r;
  }
}

}  // namespace
}  // namespace bayes
