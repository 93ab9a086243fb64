#include "ks/mutex.h"

#include <gtest/gtest.h>

#include <thread>

#include "ks_test_env.h"
#include "ksp/handle.h"

namespace {

// The state another thread's lock ends in; that lock is released at its scope's end.
int32_t StateFromOtherThread(Mutex& m, DWORD ms) {
  int32_t state = 99;
  std::thread([&] {
    MutexLock lock(m, ms, true);
    state = lock.State();
  }).join();
  return state;
}

TEST(MutexLock, LocksAndReleasesAtScopeEnd) {
  Mutex m("test", nullptr);
  ASSERT_NE(m.GetHandle(), nullptr);
  {
    MutexLock lock(m, INFINITE, true);
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_EQ(lock.State(), 1);
    EXPECT_TRUE(lock.Lock());  // already held: no second wait
    EXPECT_EQ(StateFromOtherThread(m, 0), 2);
  }
  EXPECT_EQ(StateFromOtherThread(m, 0), 1);

  MutexLock deferred(m, INFINITE, false);
  EXPECT_EQ(deferred.State(), -1);
  EXPECT_FALSE(deferred.IsLocked());
  EXPECT_TRUE(deferred.Lock());
  EXPECT_TRUE(deferred.Unlock());
  EXPECT_EQ(deferred.State(), -2);
}

TEST(MutexLock, TimeOutHoldsNothing) {
  Mutex m("test", nullptr);
  MutexLock holder(m, INFINITE, true);
  int32_t state = 99;
  bool locked = true, lockAgain = true;
  std::thread([&] {
    MutexLock lock(m, 0, true);
    state = lock.State();
    locked = lock.IsLocked();
    lockAgain = lock.Lock();  // from state 2 a new wait is made
  }).join();
  EXPECT_EQ(state, 2);
  EXPECT_FALSE(locked);
  EXPECT_FALSE(lockAgain);
  EXPECT_TRUE(holder.IsLocked());
}

TEST(MutexLock, UnlockTwiceReleasesOnce) {
  Mutex m("test", nullptr);
  MutexLock outer(m, INFINITE, true);
  {
    MutexLock inner(m, INFINITE, true);  // recursive on the owning thread
    ASSERT_TRUE(inner.IsLocked());
    EXPECT_TRUE(inner.Unlock());
    EXPECT_TRUE(inner.Unlock());
    EXPECT_EQ(inner.State(), -2);
  }
  EXPECT_EQ(StateFromOtherThread(m, 0), 2);  // outer still holds its level
  EXPECT_TRUE(outer.Unlock());
  EXPECT_EQ(StateFromOtherThread(m, 0), 1);
}

TEST(MutexLock, NoHandleFailsEveryLock) {
  MutexLock lock(static_cast<HANDLE>(nullptr), INFINITE, true);
  EXPECT_EQ(lock.State(), 0);
  EXPECT_FALSE(lock.Lock());
  EXPECT_EQ(lock.State(), 0);
  EXPECT_TRUE(lock.Unlock());
}

TEST(MutexLock, AbandonedCountsAsHeldAndIsReleased) {
  Mutex m("test", nullptr);
  // A thread that ends while holding the mutex.
  std::thread([&] {
    ASSERT_EQ(ksp::WaitForSingleObject(m.GetHandle(), INFINITE), ksp::WaitResult::kObject0);
  }).join();
  {
    MutexLock lock(m, INFINITE, true);
    EXPECT_EQ(lock.State(), 3);
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_EQ(StateFromOtherThread(m, 0), 2);
  }
  // The new holder released it, so a third waiter gets it.
  EXPECT_EQ(StateFromOtherThread(m, 0), 1);
}

TEST(Mutex, NamedMutexIsOpenedOrCreated) {
  kstest::TestEnv env;
  Mutex first("first", "ksFoundationTest");
  Mutex second("second", "ksFoundationTest");
  ASSERT_NE(first.GetHandle(), nullptr);
  ASSERT_NE(second.GetHandle(), nullptr);
  MutexLock holder(first, INFINITE, true);
  ASSERT_TRUE(holder.IsLocked());
  EXPECT_EQ(StateFromOtherThread(second, 0), 2);
  holder.Unlock();
  EXPECT_EQ(StateFromOtherThread(second, 0), 1);
}

}  // namespace
