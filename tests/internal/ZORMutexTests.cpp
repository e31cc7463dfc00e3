// What a Mutex knows of its holder in a build with assertions: AssertHeld passes for the thread
// that holds this very mutex, through every way a Lock lets it go and takes it again, and fails
// for another mutex, another thread, or a mutex let go.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "ZORMutex.h"

namespace {

using namespace std::chrono_literals;

#if defined(NDEBUG)
#define ZOR_SKIP_WITHOUT_ASSERTIONS() GTEST_SKIP() << "AssertHeld checks only with assertions"
#else
#define ZOR_SKIP_WITHOUT_ASSERTIONS() static_cast<void>(0)
#endif

TEST(ZORMutex, AssertHeldPassesForTheHolderThroughEveryRelease) {
  ZOR_SKIP_WITHOUT_ASSERTIONS();
  zor::Mutex mu;
  std::condition_variable cv;
  zor::Lock lock(mu);
  mu.AssertHeld();
  lock.Unlock();
  lock.Relock();
  mu.AssertHeld();
  // Held while the predicate runs, and again once the wait returns, however it ends.
  int looks = 0;
  EXPECT_FALSE(lock.WaitFor(cv, 1ms, [&]() ZOR_REQUIRES(mu) {
    mu.AssertHeld();
    return ++looks > 1000000;
  }));
  mu.AssertHeld();
  EXPECT_TRUE(lock.WaitUntil(cv, std::chrono::steady_clock::now() + 1ms, [&]() ZOR_REQUIRES(mu) {
    mu.AssertHeld();
    return true;
  }));
  lock.WaitUntil(cv, std::chrono::steady_clock::now() + 1ms);
  mu.AssertHeld();
  // unlock and lock on the mutex itself, under a Lock that still holds it (as a join does).
  mu.unlock();
  mu.lock();
  mu.AssertHeld();
}

TEST(ZORMutexDeathTest, AssertHeldFailsWhereTheMutexIsNotHeldByThisThread) {
  ZOR_SKIP_WITHOUT_ASSERTIONS();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  zor::Mutex mu;
  zor::Mutex other;
  EXPECT_DEATH(mu.AssertHeld(), "does not hold");
  EXPECT_DEATH(
      {
        zor::Lock lock(other);
        mu.AssertHeld();  // another object under the same name
      },
      "does not hold");
  EXPECT_DEATH(
      {
        zor::Lock lock(mu);
        lock.Unlock();
        mu.AssertHeld();
      },
      "does not hold");
  EXPECT_DEATH(
      {
        zor::Lock lock(mu);
        std::thread([&] { mu.AssertHeld(); }).join();
      },
      "does not hold");
}

}  // namespace
