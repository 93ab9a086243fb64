// The dictionary: a fixed table of 200000 token slots with a ham and a spam
// count each, the numbers of ham and spam messages trained, and an index from
// token texts to slots. The index is a binary search tree in the order the
// tokens arrived (it is never rebalanced, and its pre-order walk is what a
// release prints); lookups go through a hash table beside it, so a dictionary
// file in sorted order loads as fast as any other.
// Results: 1 unless stated at the function (FindTokenSlot gives the slot or
// -1; the Add functions 0 for a full table). Nothing throws but
// std::bad_alloc; progress and failures are console texts.
// Thread safety: none inside; callers serialise every use (the filter holds its
// update mutex, spamtrain is single-threaded). wordsPerToken and phraseWords are
// atomics because tokenisers use them outside that lock.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "bayes/message.h"
#include "ks/mutex.h"

namespace bayes {

inline constexpr int32_t kDictionarySlots = 200000;
inline constexpr size_t kDictionaryPathSize = 1024;

struct DictionaryEntry {
  char* token;        // owned by the dictionary's text store; null when released
  int32_t hamCount;   // "W" in the files
  int32_t spamCount;  // "B" in the files
  int32_t inUse;      // 1 = live; 0 = purged (skipped by the savers)
};

// Texts of tokens, allocated in blocks and freed together.
class TextStore {
 public:
  char* Copy(std::string_view text);
  void Clear();

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

// The token index. Node 0 is the root, which carries "Z" after a reset.
class TokenIndex {
 public:
  // Empties the index and creates the root ("Z", slot -1).
  void InitRoot();
  // Frees every node and the root's text; the index is then empty (no root).
  void Clear();
  bool HasRoot() const { return !nodes_.empty(); }
  size_t NodeCount() const { return nodes_.size(); }

  // The slot of the node holding the token, else -1.
  int32_t FindSlot(std::string_view token) const;
  // The same with the token's Hash computed beforehand.
  int32_t FindSlot(std::string_view token, uint32_t hash) const;
  // Starts loading the table entry where a lookup of that hash begins.
  void Prefetch(uint32_t hash) const;
  static uint32_t Hash(std::string_view token);
  // The node of the token, created as a leaf (slot -1) when new; the root is
  // created first when there is none. -1 when memory runs out.
  int32_t FindOrAddNode(std::string_view token, TextStore& store, bool* added);
  bool Contains(std::string_view token) const { return FindNode(token) >= 0; }

  int32_t& SlotOf(int32_t node) { return nodes_[static_cast<size_t>(node)].slot; }
  const char* TextOf(int32_t node) const { return nodes_[static_cast<size_t>(node)].text; }

  // Calls visit(text) for every node in pre-order (node, smaller subtree,
  // larger subtree) of the tree the insertions built. Iterative: any shape.
  template <typename Visit>
  void WalkPreOrder(Visit visit) const;

 private:
  struct Node {
    const char* text;
    uint32_t length;
    uint32_t hash;
    int32_t slot;
  };
  // Table entry: the node's hash beside it, so that probing past other texts
  // reads only the table.
  struct Bucket {
    uint32_t hash;
    int32_t node;  // node + 1, 0 = empty
  };
  int32_t FindNode(std::string_view token) const;
  int32_t FindNode(std::string_view token, uint32_t hash) const;
  void Rehash(size_t capacity);
  std::vector<int32_t> PreOrder() const;

  std::vector<Node> nodes_;    // in insertion order
  std::vector<Bucket> table_;  // open addressing
};

class BayesDictionary {
 public:
  BayesDictionary();
  ~BayesDictionary();
  BayesDictionary(const BayesDictionary&) = delete;
  BayesDictionary& operator=(const BayesDictionary&) = delete;

  std::unique_ptr<DictionaryEntry[]> slots;  // kDictionarySlots entries
  int32_t usedSlots = 0;
  int32_t trainMode = 0;  // 1 = new counts are ham, 0 = spam
  char path[kDictionaryPathSize] = "";
  int32_t hamMessages = 0;
  int32_t spamMessages = 0;
  int32_t cleanseCount = 0;
  // Set by a load that found the file but could not read it whole
  // (unreadable, malformed, in an encoding that is not understood, more
  // tokens than the table holds): saving over the file is then refused. A missing file is not a
  // failure: it starts a new dictionary. Cleared by every reset of the header.
  bool loadFailed = false;
  // With loadFailed: the file was read, but is not (whole) in the format.
  bool loadFailedReadable = false;
  std::atomic<int32_t> wordsPerToken{0};
  std::atomic<int32_t> phraseWords{0};
  TokenIndex index;
  TextStore texts;

  // 1 after LoadDictionary, 0 after UnloadDictionary and during a reload.
  std::atomic<int> loaded{0};
  // The update mutex that guards classification, or null (no locking).
  HANDLE updateMutex = nullptr;
};

// --- Index functions ------------------------------------------------------------
int InitTokenIndexRoot(BayesDictionary& dict);
int32_t FindTokenSlot(const BayesDictionary& dict, const char* token);
// Frees every node (printing "Element: %s" for each, in pre-order) and the root's text.
int FreeTokenIndex(BayesDictionary& dict);
// Prints every node as FreeTokenIndex does, without freeing.
int PrintTokenIndex(const BayesDictionary& dict);
int IndexContainsNode(const BayesDictionary& dict, const char* text);
// Links a new node (slot -1) for text into the index; 0 when the text is present.
int IndexInsertNode(BayesDictionary& dict, const char* text);

// --- Dictionary functions ------------------------------------------------------
int ResetDictionaryHeader(BayesDictionary& dict);
int ClearDictionary(BayesDictionary& dict);
// 1 when the count was added, 0 when the table is full (after one cleanse).
int AddToken(BayesDictionary& dict, const TokenCount& entry);
int AddMessageTokens(const MessageTokens& message, BayesDictionary& dict);
// Adds a token read from a file unless it is present (the first occurrence
// wins). Returns 1; 0 when the table is full and the token was not added.
int AddLoadedToken(BayesDictionary& dict, const char* token, size_t length, int32_t hamCount,
                   int32_t spamCount);
// 1 with the slot's counts copied into the query, else 0 with both counts 0.
int LookupToken(const BayesDictionary& dict, TokenCount& query);
int PurgeDictionary(BayesDictionary& dict);

// Linear-search variants and dumps.
int AddTokenLinear(BayesDictionary& dict, const TokenCount& entry);
int LookupTokenLinear(const BayesDictionary& dict, TokenCount& query);
int DumpDictionary(const BayesDictionary& dict);

// Adds to a count without wrapping past the int32 range.
inline int32_t SaturatingAdd(int32_t a, int32_t b) {
  const int64_t s = static_cast<int64_t>(a) + b;
  if (s > INT32_MAX) return INT32_MAX;
  if (s < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(s);
}

// --- Walk -------------------------------------------------------------------------
template <typename Visit>
void TokenIndex::WalkPreOrder(Visit visit) const {
  for (int32_t n : PreOrder()) visit(nodes_[static_cast<size_t>(n)].text);
}

}  // namespace bayes
