#include "src/base/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolva::base {
namespace {

TEST(Guarded, LockGivesTheValueAndStaysHealthy) {
  Guarded<std::vector<int>> g(3, 7);
  {
    auto lock = g.lock();
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ((*lock)->size(), 3u);
    (*lock)->push_back(9);
  }
  auto again = g.lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((**again).back(), 9);
  EXPECT_FALSE(g.is_poisoned());
}

// The fault this catches: a value left half-updated by a throw being handed out as if it were sound.
TEST(Guarded, ExceptionEscapingWhileHeldPoisonsForTheNextLocker) {
  Guarded<std::string> g("before");
  try {
    auto lock = g.lock();
    ASSERT_TRUE(lock.has_value());
    **lock = "half";
    throw std::runtime_error("update failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.is_poisoned());
  auto next = g.lock();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), LockFailure::Poisoned);
  // The mutex itself was released: try_lock sees the poison, not a held lock.
  auto tried = g.try_lock();
  ASSERT_FALSE(tried.has_value());
  EXPECT_EQ(tried.error(), LockFailure::Poisoned);
  // Recovery paths may still look.
  auto recovery = g.lock_ignoring_poison();
  EXPECT_EQ(*recovery, "half");
}

// The fault this catches: a poisoned value refused to every locker for the rest of the process, where the
// lock step that reports it is meant to report it once.
TEST(Guarded, LockClearingPoisonRefusesOnceAndThenGivesTheValue) {
  Guarded<int> g(1);
  try {
    auto lock = g.lock();
    throw std::runtime_error("update failed");
  } catch (const std::runtime_error&) {
  }
  auto refused = g.lock_clearing_poison();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), LockFailure::Poisoned);
  EXPECT_FALSE(g.is_poisoned());
  auto next = g.lock_clearing_poison();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(**next, 1);
}

TEST(Guarded, ExceptionCaughtInsideTheScopeDoesNotPoison) {
  Guarded<int> g(1);
  {
    auto lock = g.lock();
    ASSERT_TRUE(lock.has_value());
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
    **lock = 2;
  }
  EXPECT_FALSE(g.is_poisoned());
}

// A lock taken and released during unwinding (in a destructor) is not what failed.
TEST(Guarded, LockTakenDuringUnwindingDoesNotPoison) {
  Guarded<int> g(0);
  struct TouchOnUnwind {
    Guarded<int>* g;
    ~TouchOnUnwind() {
      auto lock = g->lock();
      if (lock) **lock += 1;
    }
  };
  try {
    TouchOnUnwind touch{&g};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(g.is_poisoned());
  EXPECT_EQ(*g.lock_ignoring_poison(), 1);
}

TEST(Guarded, TryLockWouldBlockWhileHeldElsewhere) {
  Guarded<int> g(5);
  auto held = g.lock();
  ASSERT_TRUE(held.has_value());
  LockFailure seen = LockFailure::Poisoned;
  std::thread other([&] {
    auto tried = g.try_lock();
    if (!tried) seen = tried.error();
  });
  other.join();
  EXPECT_EQ(seen, LockFailure::WouldBlock);
  held->unlock();
  EXPECT_TRUE(g.try_lock().has_value());
}

TEST(Guarded, MovedLockReleasesOnce) {
  Guarded<int> g(0);
  {
    auto first = g.lock();
    ASSERT_TRUE(first.has_value());
    auto moved = std::move(*first);
    *moved = 4;
  }
  auto again = g.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, 4);
}

TEST(Guarded, ClearPoisonAfterRepair) {
  Guarded<int> g(0);
  try {
    auto lock = g.lock();
    throw std::logic_error("x");
  } catch (const std::logic_error&) {
  }
  ASSERT_TRUE(g.is_poisoned());
  *g.lock_ignoring_poison() = 0;
  g.clear_poison();
  EXPECT_TRUE(g.lock().has_value());
}

TEST(Guarded, ConcurrentIncrementsAreSerialised) {
  Guarded<long> g(0L);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto lock = g.lock();
        if (lock) ++**lock;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*g.lock_ignoring_poison(), 8000L);
}

}  // namespace
}  // namespace tolva::base
