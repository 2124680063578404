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

}  // namespace
}  // namespace tolva::base
