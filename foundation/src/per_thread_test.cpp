#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ks/module.h"

namespace {

std::atomic<int> g_made{0};
std::atomic<int> g_destroyed{0};

struct Counted {
  Counted() { ++g_made; }
  ~Counted() { ++g_destroyed; }
  int value = 0;
};

TEST(PerThread, EachThreadOwnsItsOwnUntilReleased) {
  g_made = g_destroyed = 0;
  ks::PerThread<Counted> slot;
  EXPECT_EQ(slot.Get(), nullptr);  // no slot taken yet
  ASSERT_TRUE(slot.Allocate());
  EXPECT_EQ(slot.Find(), nullptr);
  Counted* mine = slot.Get();
  ASSERT_NE(mine, nullptr);
  mine->value = 7;
  EXPECT_EQ(slot.Get(), mine);  // made once per thread

  std::thread other([&] {
    Counted* theirs = slot.Get();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(theirs->value, 0);
    slot.Release();  // the thread's detach
    EXPECT_EQ(slot.Find(), nullptr);
  });
  other.join();
  EXPECT_EQ(g_made, 2);
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(slot.Find()->value, 7);

  slot.Free();  // unload: this thread's goes, and so does the slot
  EXPECT_EQ(g_destroyed, 2);
  EXPECT_EQ(slot.Get(), nullptr);
  slot.Release();  // nothing left to release
  EXPECT_EQ(g_destroyed, 2);
}

}  // namespace
