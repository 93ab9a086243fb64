#include "bayes/dictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bayes/dictionary_files.h"
#include "test_support.h"

namespace bayes {
namespace {

using test::Count;
using Dictionary = test::DictionaryFixture;

TEST_F(Dictionary, TokenZUsesTheRootNode) {
  dict->trainMode = 1;
  ASSERT_EQ(AddToken(*dict, Count("Z", 2, 0)), 1);
  EXPECT_EQ(FindTokenSlot(*dict, "Z"), 0);
  EXPECT_EQ(dict->index.NodeCount(), 1u);
  EXPECT_EQ(dict->usedSlots, 1);
}

TEST_F(Dictionary, HamAndSpamShareOneSlotAndLookupSurvivesPurge) {
  dict->trainMode = 1;
  AddToken(*dict, Count("token", 1, 0));
  dict->trainMode = 0;
  AddToken(*dict, Count("token", 0, 1));
  AddToken(*dict, Count("other", 0, 5));
  EXPECT_EQ(dict->usedSlots, 2);
  TokenCount q = Count("token", 9, 9);
  ASSERT_EQ(LookupToken(*dict, q), 1);
  EXPECT_EQ(q.hamCount, 1);
  EXPECT_EQ(q.spamCount, 1);

  dict->hamMessages = 10;
  dict->spamMessages = 10;
  Engine().minimumTokenCount = 3;
  PurgeDictionary(*dict);
  EXPECT_EQ(dict->slots[0].inUse, 0);  // 1 + 1 < 3
  EXPECT_EQ(dict->slots[1].inUse, 1);
  q = Count("token", 0, 0);
  ASSERT_EQ(LookupToken(*dict, q), 1);  // purged tokens still answer
  EXPECT_EQ(q.spamCount, 1);
  q = Count("missing", 4, 4);
  EXPECT_EQ(LookupToken(*dict, q), 0);
  EXPECT_EQ(q.hamCount + q.spamCount, 0);
  EXPECT_NE(console.text().find("Purged 1 items (Total Sum < 3)\n"), std::string::npos);
}

TEST_F(Dictionary, SignificancePurgeAndZeroTotals) {
  // h = 5/10, s = 5/10: no difference, purged; with no ham messages the
  // frequency is infinite and nothing is purged.
  AddLoadedToken(*dict, "even", 4, 5, 5);
  AddLoadedToken(*dict, "spammy", 6, 0, 9);
  dict->hamMessages = 10;
  dict->spamMessages = 10;
  Engine().minimumTokenCount = 0;
  PurgeDictionary(*dict);
  EXPECT_EQ(dict->slots[0].inUse, 0);
  EXPECT_EQ(dict->slots[1].inUse, 1);
  EXPECT_NE(console.text().find("Purged 1 items (Significance < 0.000500)\n"), std::string::npos);
  dict->slots[0].inUse = 1;
  dict->hamMessages = 0;
  dict->spamMessages = 0;
  PurgeDictionary(*dict);
  EXPECT_EQ(dict->slots[0].inUse, 1);
  EXPECT_EQ(dict->slots[1].inUse, 1);
}

// The pre-order walk must print the tree that inserting the tokens one after
// the other builds; compared with a plain linked tree on random tokens.
TEST_F(Dictionary, ReleaseWalksTheInsertionTreeInPreOrder) {
  struct Node {
    std::string text;
    std::unique_ptr<Node> left, right;
  };
  Node root{"Z", nullptr, nullptr};
  std::mt19937 rng(7);
  std::vector<std::string> tokens;
  for (int i = 0; i < 300; ++i) {
    std::string t;
    for (int k = 0; k < 1 + static_cast<int>(rng() % 6); ++k) t.push_back("ZYabcz"[rng() % 6]);
    tokens.push_back(t);
  }
  dict->trainMode = 0;
  for (const std::string& t : tokens) {
    if (t.size() > 30) continue;
    AddToken(*dict, Count(t.c_str(), 0, 1));
    Node* n = &root;
    for (;;) {
      const int c = std::strcmp(n->text.c_str(), t.c_str());
      if (c == 0) break;
      std::unique_ptr<Node>& next = c < 0 ? n->right : n->left;
      if (!next) {
        next = std::make_unique<Node>(Node{t, nullptr, nullptr});
        break;
      }
      n = next.get();
    }
  }
  std::string expected;
  std::vector<const Node*> stack{&root};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    expected += "Element: " + n->text + "\n";
    if (n->right) stack.push_back(n->right.get());
    if (n->left) stack.push_back(n->left.get());
  }
  console.clear();
  ReleaseDictionary(*dict);
  EXPECT_EQ(console.text(), "Releasing Dictionary...\n" + expected + "Dictionary Released.\n");
  // Released: texts gone, counts and totals kept; a lookup finds nothing and
  // adding again works on an empty index.
  EXPECT_EQ(dict->slots[0].token, nullptr);
  TokenCount q = Count(tokens[0].c_str(), 0, 0);
  EXPECT_EQ(LookupToken(*dict, q), 0);
  EXPECT_EQ(AddToken(*dict, Count("after", 0, 1)), 1);
}

TEST_F(Dictionary, SortedTableOfAllSlotsLoadsAndReleasesQuickly) {
  const auto start = std::chrono::steady_clock::now();
  char tok[16];
  for (int i = 0; i < kDictionarySlots; ++i) {
    std::snprintf(tok, sizeof tok, "t%07d", i);
    ASSERT_EQ(AddLoadedToken(*dict, tok, std::strlen(tok), 1, 1), 1);
  }
  EXPECT_EQ(AddLoadedToken(*dict, "one-too-many", 12, 1, 1), 0);
  EXPECT_EQ(AddLoadedToken(*dict, "t0000005", 8, 1, 1), 1);  // present: nothing to add
  EXPECT_EQ(FindTokenSlot(*dict, "t0199999"), kDictionarySlots - 1);
  console.clear();
  ReleaseDictionary(*dict);
  EXPECT_EQ(test::CountOf(console.text(), "Element: "), static_cast<size_t>(kDictionarySlots) + 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Texts that share long prefixes, differ only in their last byte or only in
// length, across the sizes where the hash reads whole words, overlapping
// words and single bytes: each finds its own slot, and near misses find none.
TEST_F(Dictionary, IndexTellsApartTextsOfEveryLength) {
  dict->trainMode = 1;
  std::vector<std::string> texts;
  for (size_t len = 1; len <= 40; ++len) {
    for (char last : {'a', 'b', '\0'}) {
      std::string t(len, 'x');
      t.back() = last == '\0' ? 'x' : last;
      if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
    }
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(AddLoadedToken(*dict, texts[i].data(), texts[i].size(), static_cast<int32_t>(i), 0),
              1);
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    TokenCount q{};
    if (texts[i].size() > kMaxBagToken) continue;
    std::memcpy(q.token, texts[i].c_str(), texts[i].size() + 1);
    ASSERT_EQ(LookupToken(*dict, q), 1) << texts[i];
    EXPECT_EQ(q.hamCount, static_cast<int32_t>(i)) << texts[i];
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(dict->index.FindSlot(texts[i]), static_cast<int32_t>(i));
    EXPECT_EQ(dict->index.FindSlot(texts[i] + "c"), -1);
    EXPECT_EQ(dict->index.FindSlot("c" + texts[i]), -1);
  }
}

}  // namespace
}  // namespace bayes
