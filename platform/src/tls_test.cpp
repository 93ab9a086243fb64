/*
 * Checks that each thread sees a slot as null until it sets the slot itself, and that values set
 * in one thread do not leak into another. Freed, sentinel and never-allocated indexes fail with
 * kInvalidParameter. Allocating until exhaustion returns kTlsOutOfIndexes, and freeing every slot
 * makes allocation possible again.
 */
#include "ksp/tls.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ksp/error.h"

namespace {

TEST(Tls, SlotsStartNullAndArePerThread) {
  uint32_t slot = ksp::TlsAlloc();
  ASSERT_NE(slot, ksp::kTlsOutOfIndexes);
  EXPECT_EQ(ksp::TlsGetValue(slot), nullptr);
  int mine = 1, theirs = 2;
  ASSERT_TRUE(ksp::TlsSetValue(slot, &mine));
  // The new thread starts with null even though the main thread has set the slot.
  std::thread other([&] {
    EXPECT_EQ(ksp::TlsGetValue(slot), nullptr);
    EXPECT_TRUE(ksp::TlsSetValue(slot, &theirs));
    EXPECT_EQ(ksp::TlsGetValue(slot), &theirs);
  });
  other.join();
  EXPECT_EQ(ksp::TlsGetValue(slot), &mine);
  EXPECT_TRUE(ksp::TlsFree(slot));

  // A slot allocated again starts null, whatever the old slot held.
  uint32_t again = ksp::TlsAlloc();
  ASSERT_NE(again, ksp::kTlsOutOfIndexes);
  EXPECT_EQ(ksp::TlsGetValue(again), nullptr);
  EXPECT_TRUE(ksp::TlsFree(again));
}

TEST(Tls, InvalidIndexes) {
  uint32_t slot = ksp::TlsAlloc();
  ASSERT_TRUE(ksp::TlsFree(slot));
  // The cases are a freed slot, the sentinel value, and an index beyond any allocated key.
  for (uint32_t index : {slot, ksp::kTlsOutOfIndexes, 100000u}) {
    SCOPED_TRACE(index);
    // Clearing the error first proves that the failing TlsSetValue itself sets kInvalidParameter.
    ksp::SetLastError(0);
    EXPECT_FALSE(ksp::TlsSetValue(index, &slot));
    EXPECT_EQ(ksp::GetLastError(), ksp::err::kInvalidParameter);
    EXPECT_EQ(ksp::TlsGetValue(index), nullptr);
    EXPECT_FALSE(ksp::TlsFree(index));
  }
}

TEST(Tls, RunningOutOfSlotsAnswersOutOfIndexes) {
  std::vector<uint32_t> slots;
  for (;;) {
    uint32_t s = ksp::TlsAlloc();
    if (s == ksp::kTlsOutOfIndexes) break;
    slots.push_back(s);
    // Bounds the loop in case allocation never fails.
    ASSERT_LT(slots.size(), 100000u);
  }
  EXPECT_GT(slots.size(), 64u);
  for (uint32_t s : slots) EXPECT_TRUE(ksp::TlsFree(s));
  // Once the slots are released, allocation succeeds again.
  uint32_t s = ksp::TlsAlloc();
  EXPECT_NE(s, ksp::kTlsOutOfIndexes);
  ksp::TlsFree(s);
}

}  // namespace
