#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "core/poison_lock.hpp"

namespace pebblet {
namespace {

TEST(PoisonLock, GuardGivesTheValueAndReleases) {
  PoisonLock<int> lock("cfg lock poisoned", 1);
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
  }
  auto again = lock.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 2);
}

TEST(PoisonLock, AnExceptionThroughTheGuardBreaksTheLockForGood) {
  PoisonLock<int> lock("db lock poisoned", 0);
  EXPECT_THROW(
      {
        auto guard = lock.lock();
        **guard = 42;  // a half-done update the lock must never hand out again
        throw std::runtime_error("fault while holding the lock");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.poisoned());
  for (int i = 0; i < 2; ++i) {
    auto guard = lock.lock();
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().display(), "db lock poisoned");
  }
}

TEST(PoisonLock, AnExceptionHandledInsideTheHolderDoesNotBreakIt) {
  PoisonLock<int> lock("tts lock poisoned", 0);
  {
    auto guard = lock.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_TRUE(lock.lock());
}

TEST(PoisonLock, TakingTheLockDuringUnrelatedUnwindingDoesNotBreakIt) {
  // A guard made and released while an exception is already in flight (in a destructor during
  // unwinding) must not count that exception as its own.
  PoisonLock<int> lock("cfg lock poisoned", 0);
  struct UsesLockOnUnwind {
    PoisonLock<int>& lock;
    ~UsesLockOnUnwind() {
      auto guard = lock.lock();
      if (guard) **guard += 1;
    }
  };
  EXPECT_THROW(
      {
        UsesLockOnUnwind user{lock};
        throw std::runtime_error("elsewhere");
      },
      std::runtime_error);
  EXPECT_FALSE(lock.poisoned());
}

TEST(PoisonLock, SerialisesConcurrentHolders) {
  PoisonLock<long> lock("cfg lock poisoned", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) **lock.lock() += 1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**lock.lock(), 40000);
}

}  // namespace
}  // namespace pebblet
