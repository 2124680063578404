/*
 * Checks that a sleep on the fake clock moves wall and monotonic time by the same amount, and that
 * two draws from the system's random source differ.
 */
#include "src/base/clock.hpp"
#include "src/base/random.hpp"

#include <gtest/gtest.h>

namespace tolva::base {
namespace {

TEST(FakeClock, SleepAdvancesBothClocksWithoutWaiting) {
  FakeClock clock;
  const auto wall = clock.wall_now();
  const auto mono = clock.monotonic_now();
  clock.sleep_for(std::chrono::seconds(900));
  EXPECT_EQ(clock.wall_now() - wall, std::chrono::seconds(900));
  EXPECT_EQ(clock.monotonic_now() - mono, std::chrono::seconds(900));
  // Also pins the default start: 1'800'000'000 plus the 900 seconds slept.
  EXPECT_EQ(clock.unix_seconds(), 1'800'000'900);
}

TEST(SystemRandom, DrawsDistinctBytes) {
  auto a = system_random().bytes(32);
  auto b = system_random().bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tolva::base
