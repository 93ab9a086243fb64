// The per-message work record: the text extracted from a message file and the
// bag of its distinct tokens with their occurrence counts.
// A plain record of about 30 KB (allocate it, do not put it on a small stack);
// no shared state: one record per message and thread.
#pragma once
#include <cstdint>
#include <cstring>

namespace bayes {

inline constexpr int kMaxBagTokens = 400;
inline constexpr int kTextCapacity = 16192;
inline constexpr int kTextLimit = 16000;  // the text grows only while below this
inline constexpr int kMinBagToken = 3;    // tokens of 3 to 30 characters enter the bag
inline constexpr int kMaxBagToken = 30;
inline constexpr int kMessagePathSize = 1024;

// One distinct token of a message. The text is held in place (a token has at
// most 30 characters).
struct TokenCount {
  char token[kMaxBagToken + 2];
  int32_t hamCount;
  int32_t spamCount;
  int32_t inUse;
};

struct MessageTokens {
  char text[kTextCapacity];
  int32_t textLength = 0;
  TokenCount bag[kMaxBagTokens];
  int32_t bagLength = 0;
  int32_t distinctTokens = 0;
  char path[kMessagePathSize];
  int32_t countAsHam = 0;
  // Hash index over the bag (slot -> entry + 1, 0 = empty), rebuilt with the bag.
  int16_t bagIndex[1024];

  MessageTokens() {
    text[0] = '\0';
    path[0] = '\0';
    ClearBag();
  }
  // Empties the bag (bagLength and distinctTokens 0).
  void ClearBag() {
    bagLength = 0;
    distinctTokens = 0;
    std::memset(bagIndex, 0, sizeof bagIndex);
  }
  // Stores the message path; false (path left empty) when it does not fit.
  bool SetPath(const char* p) {
    const size_t n = p ? std::strlen(p) : 0;
    if (p == nullptr || n >= sizeof path) {
      path[0] = '\0';
      return false;
    }
    std::memcpy(path, p, n + 1);
    return true;
  }
};

}  // namespace bayes
