/*
 * Measures how much memory a repeated call leaves in use, as the difference between two floors
 * taken before and after a run of calls. The first failing call ends the measurement with its
 * error.
 */
#include "tests/support/kept_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "tests/support/process_memory.hpp"

namespace tolva::testing {

bool allocator_caches_off() {
  for (const auto& [name, value] : kAllocatorCachesOff) {
    const char* set = std::getenv(name.c_str());
    // A substring match, so the variable may carry other options beside the needed one.
    if (set == nullptr || std::string_view(set).find(value) == std::string_view::npos) return false;
  }
  return true;
}

namespace {

// The lowest count read after each of `kFloorCalls` calls.
std::expected<std::int64_t, std::string> floor_over_calls(const std::function<Status()>& call) {
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
  for (int i = 0; i < kFloorCalls; ++i) {
    if (auto done = call(); !done) return std::unexpected(done.error());
    // The minimum drops passing peaks: readings of 900, 840 and 870 give 840.
    lowest = std::min(lowest, bytes_in_use());
  }
  return lowest;
}

}  // namespace

std::expected<std::int64_t, std::string> bytes_kept(int calls, const std::function<Status()>& call) {
  if (!allocator_caches_off()) {
    return std::unexpected("the allocators' caches are on in this process: start it with kAllocatorCachesOff");
  }
  auto before = floor_over_calls(call);
  if (!before) return before;
  for (int i = 0; i < calls; ++i) {
    if (auto done = call(); !done) return std::unexpected(done.error());
  }
  auto after = floor_over_calls(call);
  if (!after) return after;
  // A steady leak of 8 bytes per call shows as 8 * (kFloorCalls + calls), since each floor is then
  // its first reading; a shrinking heap gives a negative result.
  return *after - *before;
}

}  // namespace tolva::testing
