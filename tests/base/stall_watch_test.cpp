#include "src/base/stall_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace tolva::base {
namespace {

using namespace std::chrono_literals;

// The stall rule on given times: an exchange ends at exactly the limit without a byte moved in either
// direction since the connection was ready or since the last byte, and never earlier.
TEST(StallWatch, AnExchangeEndsAtTheLimitWithoutAByteMovedAndNotBefore) {
  struct Look {
    std::chrono::milliseconds at;  // since the connection was ready
    std::uint64_t moved;           // bytes sent and received so far
    bool stalled;
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool started;
    std::vector<Look> looks;
  };
  const Case kCases[] = {
      {"silent from the start", 8s, true, {{1s, 0, false}, {7999ms, 0, false}, {8s, 0, true}}},
      {"a request sent, then silence", 8s, true, {{0ms, 120, false}, {7999ms, 120, false}, {8s, 120, true}}},
      {"bytes sent restart the clock", 8s, true, {{5s, 64, false}, {12999ms, 64, false}, {13s, 64, true}}},
      {"bytes received restart the clock", 8s, true,
       {{0ms, 100, false}, {7s, 900, false}, {14s, 4000, false}, {21999ms, 4000, false}, {22s, 4000, true}}},
      {"before the connection is ready", 8s, false, {{0ms, 0, false}, {60s, 0, false}}},
      {"no limit", 0ms, true, {{0ms, 0, false}, {3600s, 0, false}}},
  };
  const auto ready = std::chrono::steady_clock::time_point{} + 1000s;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StallWatch watch(c.limit);
    if (c.started) watch.start(ready);
    for (const auto& look : c.looks) {
      SCOPED_TRACE(look.at.count());
      EXPECT_EQ(watch.stalled(ready + look.at, look.moved), look.stalled);
    }
  }
}

// A move the watch learns of late (it looks about once a second) counts from when it happened, so the
// limit holds from the last byte and not from the look that saw it; a time given outside the watch's own
// span (before the clock started, after now) counts from the nearer end.
TEST(StallWatch, AMoveSeenLateCountsFromWhenItHappened) {
  struct Look {
    std::chrono::milliseconds at;
    std::uint64_t moved;
    std::chrono::milliseconds moved_at;
    bool stalled;
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  };
  const Case kCases[] = {
      {"seen a second late", {{1s, 100, 40ms, false}, {8039ms, 100, 40ms, false}, {8040ms, 100, 40ms, true}}},
      {"said to be before the start", {{1s, 100, -5s, false}, {7999ms, 100, -5s, false}, {8s, 100, -5s, true}}},
      {"said to be after now", {{1s, 100, 3s, false}, {8999ms, 100, 3s, false}, {9s, 100, 3s, true}}},
  };
  const auto ready = std::chrono::steady_clock::time_point{} + 1000s;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StallWatch watch(8s);
    watch.start(ready);
    for (const auto& look : c.looks) {
      SCOPED_TRACE(look.at.count());
      EXPECT_EQ(watch.stalled(ready + look.at, look.moved, ready + look.moved_at), look.stalled);
    }
  }
}

}  // namespace
}  // namespace tolva::base
