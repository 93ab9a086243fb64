/*
 * Tests the tokenizer through a helper that copies a string into a fresh MessageTokens, runs
 * either the scoring or the training tokenizer against a dictionary the caller keeps, and reads
 * the bag back in bag order. Scoring records each token's occurrences in hamCount. Training first
 * clears the bag and sets countAsHam to 0, so its counts land in spamCount. The cases check the
 * single-word rules, phrase joining after phraseWords is reset, the 4096-position window and the
 * 400-entry bag.
 */
#include "bayes/tokenize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace bayes {
namespace {

// Snapshot of one tokenizer run; tokens and counts are parallel, one entry per bag slot.
struct Tokenized {
  std::vector<std::string> tokens;  // bag order
  std::vector<int> counts;
  // Taken from the ScoreResult, which only the scoring path fills, so the tests check it only for
  // scoring runs.
  int wordCount;
};

Tokenized Tokens(const std::string& text, bool scoring, BayesDictionary& dict) {
  auto m = std::make_unique<MessageTokens>();
  // The copy and the terminator are not bounds-checked, so callers must keep the text shorter than
  // the text buffer.
  std::memcpy(m->text, text.data(), text.size());
  m->text[text.size()] = '\0';
  m->textLength = static_cast<int32_t>(text.size());
  ScoreResult r;
  if (scoring) {
    TokenizeForScoring(*m, dict, r);
  } else {
    m->ClearBag();
    m->countAsHam = 0;
    TokenizeForTraining(*m, dict);
  }
  Tokenized out{{}, {}, r.wordCount};
  for (int i = 0; i < m->bagLength; ++i) {
    out.tokens.push_back(m->bag[i].token);
    out.counts.push_back(scoring ? m->bag[i].hamCount : m->bag[i].spamCount);
  }
  return out;
}

using V = std::vector<std::string>;

// As the cases expect, three-letter words give neither a token nor a word count, a tab joins words
// when scoring but splits them when training, and the 35-character word is counted in wordCount
// but not bagged while the 30-character one is kept.
TEST(Tokenize, SingleWordRules) {
  BayesDictionary dict;
  struct Case {
    std::string text;
    bool scoring;
    V tokens;
    int wordCount;
  } cases[] = {
      {"Buy cheap pills now", true, {"cheap", "pills"}, 2},
      {"Cheap cheap Cheap", true, {"Cheap", "cheap"}, 3},
      {"<b>cheap</b>", true, {"cheap"}, 1},
      {"cheap\tpills", true, {"cheap\tpills"}, 1},
      {"cheap\tpills", false, {"cheap", "pills"}, 0},
      {std::string(35, 'x') + " " + std::string(30, 'y'), true, {std::string(30, 'y')}, 2},
      {"line\r\nbreaks\nhere", true, {"line", "breaks", "here"}, 3},
  };
  for (const Case& c : cases) {
    const Tokenized t = Tokens(c.text, c.scoring, dict);
    EXPECT_EQ(t.tokens, c.tokens) << c.text;
    if (c.scoring) {
      EXPECT_EQ(t.wordCount, c.wordCount) << c.text;
    }
  }
  // Tokens are case-sensitive and kept in first-seen order, so "Cheap" (seen twice) comes before
  // "cheap" (seen once), giving counts 2 and 1.
  const Tokenized t = Tokens("Cheap cheap Cheap", true, dict);
  EXPECT_EQ(t.counts, (std::vector<int>{2, 1}));
}

TEST(Tokenize, FirstPhraseAfterAResetJoinsTwoWords) {
  BayesDictionary dict;
  dict.wordsPerToken = 1;
  dict.phraseWords = 0;
  EXPECT_EQ(Tokens("hello world foo", true, dict).tokens, V{"hello world"});
  EXPECT_EQ(Tokens("again single words", true, dict).tokens, (V{"again", "single", "words"}));
  // A first word of 31 characters leaves no room for the joining blank: it is
  // handed on (and rejected by the bag) and the walk goes on normally.
  dict.phraseWords = 0;
  // The 31-character word still counts as a word, so "next" and "words" bring wordCount to 3.
  const Tokenized t = Tokens(std::string(31, 'a') + " next words", true, dict);
  EXPECT_EQ(t.tokens, (V{"next", "words"}));
  EXPECT_EQ(t.wordCount, 3);
}

TEST(Tokenize, WindowAndBagLimits) {
  BayesDictionary dict;
  // Only positions 0 to 4096 are examined.
  std::string text = std::string(4090, ' ') + "abcdef ghijkl";
  EXPECT_EQ(Tokens(text, true, dict).tokens, V{"abcdef"});
  text = std::string(4091, ' ') + "abcdef";  // its last character is at 4096: no delimiter seen
  EXPECT_TRUE(Tokens(text, true, dict).tokens.empty());
  // The 401st distinct token is dropped; earlier ones are still counted.
  text.clear();
  // 401 distinct words "tok1000" to "tok1400", each 8 bytes with its blank, then "tok1000" again:
  // 3215 bytes, well inside the window, so only the bag limit applies.
  for (int i = 0; i < 401; ++i) text += "tok" + std::to_string(1000 + i) + " ";
  text += "tok1000";
  ASSERT_LT(text.size(), 4096u);
  const Tokenized t = Tokens(text, true, dict);
  // "tok1400" is dropped, yet the repeated "tok1000" still raises its count to 2, and all 402
  // words are counted.
  ASSERT_EQ(t.tokens.size(), 400u);
  EXPECT_EQ(t.tokens.back(), "tok1399");
  EXPECT_EQ(t.counts[0], 2);
  EXPECT_EQ(t.wordCount, 402);
}

}  // namespace
}  // namespace bayes
