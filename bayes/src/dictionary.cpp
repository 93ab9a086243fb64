// The dictionary's slot table and token index.
#include "bayes/dictionary.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "bayes/console.h"
#include "bayes/dictionary_files.h"
#include "bayes/settings.h"

namespace bayes {
namespace {

// Copies longer than a quarter block (65536 bytes with the terminator) get a block of their own,
// so one long token never leaves most of a shared block unused.
constexpr size_t kTextBlock = 256 * 1024;

// Both loads go through memcpy, so the text needs no alignment; the words take the host byte
// order, and hash values follow it.
uint64_t Load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
uint64_t Load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}
uint64_t Mix(uint64_t h) {
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}
}  // namespace

// Eight bytes at a time, each word mixed in by a multiply and a shift. The
// last word overlaps the one before it (short texts combine overlapping
// pieces), and the length goes in first, so the same bytes at another length
// hash differently.
uint32_t TokenIndex::Hash(std::string_view text) {
  const char* s = text.data();
  size_t n = text.size();
  // Seeding with the length keeps texts of different lengths apart even when their loaded words
  // come out equal.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  if (n <= 8) {
    uint64_t w = 0;
    if (n >= 4) {
      // For 4 to 8 bytes, the first and last four bytes are loaded; they overlap below 8, e.g. n =
      // 5 loads bytes 0-3 and 1-4.
      w = Load32(s) | (Load32(s + n - 4) << 32);
    } else if (n > 0) {
      // For 1 to 3 bytes, the first, middle and last bytes are used; with n = 1 all three are the
      // same byte, with n = 2 the middle is s[1].
      w = (static_cast<uint64_t>(static_cast<unsigned char>(s[0])) << 16) |
          (static_cast<uint64_t>(static_cast<unsigned char>(s[n / 2])) << 8) |
          static_cast<unsigned char>(s[n - 1]);
    }
    h = Mix(h ^ w);
  } else {
    for (; n > 8; s += 8, n -= 8) h = Mix(h ^ Load64(s));
    h = Mix(h ^ Load64(s + n - 8));
  }
  // A final multiply, then the high half is folded into the low half, so every input bit can reach
  // the 32-bit result.
  h *= 0xFF51AFD7ED558CCDull;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

namespace {

// Byte-wise comparison as strcmp makes it.
int CompareText(const char* a, uint32_t alen, const char* b, uint32_t blen) {
  // memcmp orders bytes as unsigned char; on a tie over the shared prefix, the shorter text comes
  // first, e.g. "ab" before "abc".
  const int c = std::memcmp(a, b, std::min(alen, blen));
  if (c != 0) return c;
  return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

void InsufficientMemory() { ConsoleWrite("Insufficient memory available\n"); }

}  // namespace

// --- TextStore -------------------------------------------------------------------

char* TextStore::Copy(std::string_view text) {
  // Every copy ends in a NUL. Blocks are separately allocated arrays, so growing blocks_ never
  // moves text, and pointers stay valid until Clear.
  const size_t need = text.size() + 1;
  if (need > kTextBlock / 4) {
    blocks_.emplace_back(new char[need]);
    char* p = blocks_.back().get();
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    // Keep filling the previous block: swap the big one behind it.
    if (blocks_.size() >= 2) std::swap(blocks_[blocks_.size() - 1], blocks_[blocks_.size() - 2]);
    return p;
  }
  // A fresh block is opened when the copy does not fit; whatever is left at the end of the old
  // block stays unused.
  if (used_ + need > capacity_) {
    blocks_.emplace_back(new char[kTextBlock]);
    used_ = 0;
    capacity_ = kTextBlock;
  }
  char* p = blocks_.back().get() + used_;
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  used_ += need;
  return p;
}

// Frees all blocks, so every pointer Copy returned is left dangling, including those held by index
// nodes and dictionary slots.
void TextStore::Clear() {
  blocks_.clear();
  blocks_.shrink_to_fit();
  used_ = 0;
  capacity_ = 0;
}

// --- TokenIndex ------------------------------------------------------------------

namespace {
const char kRootText[] = "Z";
}

// The table size is a power of two so that hash & (size - 1) picks a bucket. Bucket node numbers
// are 1-based so that 0 marks an empty bucket; the root "Z" is node 0, stored as 1.
void TokenIndex::InitRoot() {
  nodes_.clear();
  table_.assign(64, Bucket{0, 0});
  Node root{kRootText, 1, Hash(kRootText), -1};
  nodes_.push_back(root);
  table_[root.hash & (table_.size() - 1)] = Bucket{root.hash, 1};
}

void TokenIndex::Clear() {
  nodes_.clear();
  nodes_.shrink_to_fit();
  table_.clear();
  table_.shrink_to_fit();
}

int32_t TokenIndex::FindNode(std::string_view token, uint32_t h) const {
  if (table_.empty()) return -1;
  const size_t mask = table_.size() - 1;
  // Linear probing ends at an empty bucket; one always exists because FindOrAddNode keeps the
  // table at most half full. The stored hash is checked before any text comparison.
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Bucket b = table_[i];
    if (b.node == 0) return -1;
    if (b.hash != h) continue;
    const Node& n = nodes_[static_cast<size_t>(b.node - 1)];
    if (n.length == token.size() && std::memcmp(n.text, token.data(), n.length) == 0) {
      return b.node - 1;
    }
  }
}

int32_t TokenIndex::FindNode(std::string_view token) const {
  if (table_.empty()) return -1;
  return FindNode(token, Hash(token));
}

// A node found with slot -1 is in the index but has no dictionary slot, and it gives -1 just as a
// missing token does.
int32_t TokenIndex::FindSlot(std::string_view token, uint32_t hash) const {
  const int32_t n = FindNode(token, hash);
  return n < 0 ? -1 : nodes_[static_cast<size_t>(n)].slot;
}

int32_t TokenIndex::FindSlot(std::string_view token) const {
  const int32_t n = FindNode(token);
  return n < 0 ? -1 : nodes_[static_cast<size_t>(n)].slot;
}

// Only touches the bucket a later lookup of this hash will start at; nothing is read or changed.
void TokenIndex::Prefetch(uint32_t hash) const {
  if (!table_.empty()) __builtin_prefetch(&table_[hash & (table_.size() - 1)]);
}

// capacity must be a power of two. Node numbers are unchanged, so the slot each node holds stays
// valid.
void TokenIndex::Rehash(size_t capacity) {
  std::vector<Bucket> table(capacity, Bucket{0, 0});
  const size_t mask = capacity - 1;
  for (size_t n = 0; n < nodes_.size(); ++n) {
    size_t i = nodes_[n].hash & mask;
    while (table[i].node != 0) i = (i + 1) & mask;
    table[i] = Bucket{nodes_[n].hash, static_cast<int32_t>(n + 1)};
  }
  table_.swap(table);
}

// Returns the 0-based node index, or -1 after an allocation failure. *added is true only when a
// new node was made.
int32_t TokenIndex::FindOrAddNode(std::string_view token, TextStore& store, bool* added) {
  if (added != nullptr) *added = false;
  try {
    if (!HasRoot()) InitRoot();
    const int32_t found = FindNode(token);
    if (found >= 0) return found;
    // Growth keeps the table at most half full: with 64 buckets, the 32nd node fits (32 * 2 = 64),
    // and the 33rd doubles it to 128 first.
    if ((nodes_.size() + 1) * 2 > table_.size()) Rehash(table_.size() * 2);
    Node node{store.Copy(token), static_cast<uint32_t>(token.size()), Hash(token), -1};
    nodes_.push_back(node);
    const size_t mask = table_.size() - 1;
    size_t i = node.hash & mask;
    while (table_[i].node != 0) i = (i + 1) & mask;
    table_[i] = Bucket{node.hash, static_cast<int32_t>(nodes_.size())};
    if (added != nullptr) *added = true;
    return static_cast<int32_t>(nodes_.size() - 1);
  } catch (const std::bad_alloc&) {
    InsufficientMemory();
    return -1;
  }
}

// The tree that inserting the nodes one after the other builds is the one
// whose root is the earliest node and whose subtrees hold the smaller and the
// larger texts, each built the same way: a Cartesian tree over the sorted texts
// with the insertion order as priority. Built with a stack in one sorted pass,
// so its depth costs nothing.
std::vector<int32_t> TokenIndex::PreOrder() const {
  const size_t m = nodes_.size();
  std::vector<int32_t> out;
  if (m == 0) return out;
  std::vector<int32_t> sorted(m);
  for (size_t i = 0; i < m; ++i) sorted[i] = static_cast<int32_t>(i);
  std::sort(sorted.begin(), sorted.end(), [this](int32_t a, int32_t b) {
    const Node& x = nodes_[static_cast<size_t>(a)];
    const Node& y = nodes_[static_cast<size_t>(b)];
    return CompareText(x.text, x.length, y.text, y.length) < 0;
  });
  std::vector<int32_t> left(m, -1), right(m, -1), stack;
  stack.reserve(64);
  for (int32_t idx : sorted) {
    int32_t last = -1;
    // The stack holds the right spine of the tree built so far. Entries inserted after idx are
    // popped, and the last one popped becomes idx's left subtree; the earlier entry left on top
    // takes idx as its right child.
    while (!stack.empty() && stack.back() > idx) {
      last = stack.back();
      stack.pop_back();
    }
    left[static_cast<size_t>(idx)] = last;
    if (!stack.empty()) right[static_cast<size_t>(stack.back())] = idx;
    stack.push_back(idx);
  }
  // The bottom of the stack is the earliest node. E.g. Z(0), b(1), a(2), c(3) sort as Z, a, b, c
  // and give Z with right child b, whose children are a and c, so the pre-order is Z, b, a, c.
  const int32_t root = stack.front();
  out.reserve(m);
  stack.clear();
  stack.push_back(root);
  while (!stack.empty()) {
    const int32_t n = stack.back();
    stack.pop_back();
    out.push_back(n);
    // The right child is pushed first so that the left subtree is emitted before it.
    if (right[static_cast<size_t>(n)] >= 0) stack.push_back(right[static_cast<size_t>(n)]);
    if (left[static_cast<size_t>(n)] >= 0) stack.push_back(left[static_cast<size_t>(n)]);
  }
  return out;
}

// --- BayesDictionary -------------------------------------------------------------

BayesDictionary::BayesDictionary() : slots(new DictionaryEntry[kDictionarySlots]) {
  std::memset(slots.get(), 0, sizeof(DictionaryEntry) * kDictionarySlots);
}

BayesDictionary::~BayesDictionary() = default;

int InitTokenIndexRoot(BayesDictionary& dict) {
  dict.index.InitRoot();
  return 1;
}

int32_t FindTokenSlot(const BayesDictionary& dict, const char* token) {
  if (token == nullptr) return -1;
  return dict.index.FindSlot(token);
}

namespace {
// Lines are sent in chunks of about 60 KiB, so the buffer stays near its reserved size however
// large the index is.
void PrintElements(const TokenIndex& index) {
  std::string out;
  out.reserve(64 * 1024);
  index.WalkPreOrder([&out](const char* text) {
    out += "Element: ";
    out += text;
    out += '\n';
    if (out.size() >= 60 * 1024) {
      ConsoleWrite(out);
      out.clear();
    }
  });
  ConsoleWrite(out);
}
}  // namespace

// Every element is printed before the index is cleared. The texts stay in dict.texts, so the
// slots' token pointers remain readable.
int FreeTokenIndex(BayesDictionary& dict) {
  PrintElements(dict.index);
  dict.index.Clear();
  return 1;
}

int PrintTokenIndex(const BayesDictionary& dict) {
  PrintElements(dict.index);
  return 1;
}

int IndexContainsNode(const BayesDictionary& dict, const char* text) {
  return text != nullptr && dict.index.Contains(text) ? 1 : 0;
}

// Returns 1 only when a new node was made; it returns 0 for a null text, a text already present,
// or an allocation failure.
int IndexInsertNode(BayesDictionary& dict, const char* text) {
  if (text == nullptr) return 0;
  bool added = false;
  dict.index.FindOrAddNode(text, dict.texts, &added);
  return added ? 1 : 0;
}

// Slot tokens are cleared before texts.Clear() because they point into the store it frees.
// trainMode is kept here; ClearDictionary resets it.
int ResetDictionaryHeader(BayesDictionary& dict) {
  // Texts of an index that was not freed first are dropped with it; slots
  // hold texts only below usedSlots.
  for (int32_t i = 0; i < dict.usedSlots && i < kDictionarySlots; ++i)
    dict.slots[i].token = nullptr;
  dict.spamMessages = 0;
  dict.usedSlots = 0;
  dict.cleanseCount = 0;
  dict.hamMessages = 0;
  dict.loadFailed = false;
  dict.loadFailedReadable = false;
  dict.texts.Clear();
  dict.index.InitRoot();
  return 1;
}

// Slots are zeroed first, so the loop at the start of the reset finds usedSlots at 0 and does
// nothing.
int ClearDictionary(BayesDictionary& dict) {
  dict.usedSlots = 0;
  dict.trainMode = 0;
  dict.hamMessages = 0;
  dict.spamMessages = 0;
  std::memset(dict.slots.get(), 0, sizeof(DictionaryEntry) * kDictionarySlots);
  return ResetDictionaryHeader(dict);
}

int AddToken(BayesDictionary& dict, const TokenCount& entry) {
  // One slot is always kept spare. When none is left, CleanseDictionary gets one try to make room;
  // if it cannot, the token is dropped with 0.
  if (dict.usedSlots + 1 >= kDictionarySlots) {
    ConsoleWrite("*");
    CleanseDictionary(dict);
    if (dict.usedSlots + 1 >= kDictionarySlots) return 0;
  }
  bool added = false;
  const int32_t node = dict.index.FindOrAddNode(entry.token, dict.texts, &added);
  if (node < 0) return 0;
  int32_t& slotRef = dict.index.SlotOf(node);
  // A node without a slot gets the next free slot. A new entry starts with counts for the training
  // side only: ham in mode 1, spam otherwise.
  if (slotRef == -1) {
    const int32_t slot = dict.usedSlots++;
    slotRef = slot;
    DictionaryEntry& e = dict.slots[slot];
    e.token = const_cast<char*>(dict.index.TextOf(node));
    e.inUse = 1;
    if (dict.trainMode == 1) {
      e.hamCount = entry.hamCount;
      e.spamCount = 0;
    } else {
      e.hamCount = 0;
      e.spamCount = entry.spamCount;
    }
    return 1;
  }
  if (slotRef < 0 || slotRef >= kDictionarySlots) return 0;
  DictionaryEntry& e = dict.slots[slotRef];
  if (dict.trainMode == 0) {
    e.spamCount = SaturatingAdd(e.spamCount, entry.spamCount);
  } else {
    e.hamCount = SaturatingAdd(e.hamCount, entry.hamCount);
  }
  return 1;
}

int AddMessageTokens(const MessageTokens& message, BayesDictionary& dict) {
  for (int32_t i = 0; i < message.bagLength; ++i) {
    if (message.bag[i].inUse) AddToken(dict, message.bag[i]);
  }
  return 1;
}

// Returns 0 only when every slot is used. Duplicates, null tokens and allocation failures all
// return 1. Unlike AddToken, this can fill the last slot.
int AddLoadedToken(BayesDictionary& dict, const char* token, size_t length, int32_t hamCount,
                   int32_t spamCount) {
  if (token == nullptr) return 1;
  const std::string_view text(token, length);
  // A token already present keeps its first counts; only new ones need room.
  if (dict.index.HasRoot() && dict.index.FindSlot(text) != -1) return 1;
  if (dict.usedSlots >= kDictionarySlots) return 0;
  bool added = false;
  const int32_t node = dict.index.FindOrAddNode(text, dict.texts, &added);
  if (node < 0) return 1;
  int32_t& slotRef = dict.index.SlotOf(node);
  // Reached with a slot only when the index had no root at the check above.
  if (slotRef != -1) return 1;
  const int32_t slot = dict.usedSlots++;
  slotRef = slot;
  DictionaryEntry& e = dict.slots[slot];
  e.token = const_cast<char*>(dict.index.TextOf(node));
  e.spamCount = spamCount;
  e.hamCount = hamCount;
  e.inUse = 1;
  return 1;
}

// An unknown token comes back with both counts zero and a return of 0.
int LookupToken(const BayesDictionary& dict, TokenCount& query) {
  const int32_t slot = dict.index.FindSlot(query.token);
  if (slot < 0 || slot >= kDictionarySlots) {
    query.hamCount = 0;
    query.spamCount = 0;
    return 0;
  }
  query.hamCount = dict.slots[slot].hamCount;
  query.spamCount = dict.slots[slot].spamCount;
  return 1;
}

// Entries are only marked unused; their slots and index nodes stay. An entry dropped by the first
// pass is counted again in the second if it also falls below the significance.
int PurgeDictionary(BayesDictionary& dict) {
  const int minimum = Engine().minimumTokenCount.load();
  const double significance = Engine().purgeSignificance.load();
  long purged = 0;
  for (int32_t i = 0; i < dict.usedSlots; ++i) {
    DictionaryEntry& e = dict.slots[i];
    // The sum is taken in 64 bits so that two large counts cannot overflow.
    if (static_cast<int64_t>(e.hamCount) + e.spamCount < minimum) {
      e.inUse = 0;
      ++purged;
    }
  }
  ConsolePrintf("Purged %ld items (Total Sum < %ld)\n", purged, static_cast<long>(minimum));
  purged = 0;
  const float hamTotal = static_cast<float>(dict.hamMessages);
  const float spamTotal = static_cast<float>(dict.spamMessages);
  for (int32_t i = 0; i < dict.usedSlots; ++i) {
    DictionaryEntry& e = dict.slots[i];
    // E.g. ham 10 of 100 messages and spam 12 of 100 give d = 0.02, which is purged when
    // significance is above 0.02.
    const float h = std::fabs(static_cast<float>(e.hamCount) / hamTotal);
    const float s = std::fabs(static_cast<float>(e.spamCount) / spamTotal);
    const float d = std::fabs(h - s);
    // With a zero total the difference is infinite or undefined and never purges.
    if (significance > static_cast<double>(d)) {
      e.inUse = 0;
      ++purged;
    }
  }
  ConsolePrintf("Purged %ld items (Significance < %f)\n", purged, significance);
  return 1;
}

// Matches tokens by scanning the slots and stores text without touching the index, so LookupToken
// and FindTokenSlot never find entries added here.
int AddTokenLinear(BayesDictionary& dict, const TokenCount& entry) {
  for (int32_t i = 0; i < dict.usedSlots; ++i) {
    DictionaryEntry& e = dict.slots[i];
    if (e.token != nullptr && std::strcmp(e.token, entry.token) == 0) {
      if (dict.trainMode == 0) {
        e.spamCount = SaturatingAdd(e.spamCount, entry.spamCount);
      } else {
        e.hamCount = SaturatingAdd(e.hamCount, entry.hamCount);
      }
      return 1;
    }
  }
  if (dict.usedSlots + 1 >= kDictionarySlots) return 0;
  try {
    DictionaryEntry& e = dict.slots[dict.usedSlots++];
    e.token = dict.texts.Copy(entry.token);
    e.inUse = 1;
    e.hamCount = dict.trainMode == 1 ? entry.hamCount : 0;
    e.spamCount = dict.trainMode == 1 ? 0 : entry.spamCount;
  } catch (const std::bad_alloc&) {
    InsufficientMemory();
    return 0;
  }
  return 1;
}

int LookupTokenLinear(const BayesDictionary& dict, TokenCount& query) {
  for (int32_t i = 0; i < dict.usedSlots; ++i) {
    const DictionaryEntry& e = dict.slots[i];
    if (e.token == nullptr) {
      // Each slot without a token prints "ND" and is skipped.
      ConsoleWrite("ND\n");
      continue;
    }
    if (std::strcmp(e.token, query.token) == 0) {
      query.hamCount = e.hamCount;
      query.spamCount = e.spamCount;
      return 1;
    }
  }
  query.hamCount = 0;
  query.spamCount = 0;
  return 0;
}

// Prints every slot below usedSlots with its ham count only, including slots that a purge marked
// unused.
int DumpDictionary(const BayesDictionary& dict) {
  for (int32_t i = 0; i < dict.usedSlots; ++i) {
    const DictionaryEntry& e = dict.slots[i];
    ConsolePrintf("%s [%ld]\n", e.token != nullptr ? e.token : "", static_cast<long>(e.hamCount));
  }
  return 1;
}

}  // namespace bayes
