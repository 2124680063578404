#pragma once

// What a run of calls keeps allocated, read so that the figure is what the program keeps, in every build.
//
// Two things besides the program's own allocations move the allocator's count of what is in use:
// - Freed blocks kept for reuse. glibc's malloc keeps some in a cache per thread and counts them as in use,
//   and GLib's slice allocator keeps some per thread in magazines of blocks it took from malloc. Both fill
//   over thousands of calls, as block sizes that are seldom asked for get freed once (a few to tens of bytes a
//   call still after 2,000 keyring calls). A process started with `kAllocatorCachesOff` has neither, and
//   `bytes_kept` refuses to measure in one without it.
// - Work on its way when a count is read (a D-Bus message a keyring call set off, answered during the next
//   call), which comes and goes: a count is the lowest of those read after each of `kFloorCalls` calls. What
//   each call leaves for the next one can also stay in every count for many calls in a row (on a busy
//   machine): it is bounded, so a run long enough makes it small against what a call keeps.
//
// The sanitizer build counts through its own allocator, which stands in for malloc's and counts what it holds
// back from reuse as freed; GLib's magazines sit on top of it, so the environment applies there too.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "src/base/result.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/support/test_child.hpp"

namespace tolva::testing {

// The environment that starts a process without the allocators' caches.
inline const ChildEnvironment kAllocatorCachesOff = {{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0"},
                                                     {"G_SLICE", "always-malloc"}};

// Whether this process was started with `kAllocatorCachesOff` (both are read once, at its start).
bool allocator_caches_off();

// The calls whose lowest count makes one reading.
inline constexpr int kFloorCalls = 20;

// What `calls` calls of `call` keep, counted by `bytes_in_use`: the lowest count over the `kFloorCalls` calls after them less the lowest
// over the `kFloorCalls` calls before them. A failed call's error is the answer, and so is a process with
// the caches on.
std::expected<std::int64_t, std::string> bytes_kept(int calls, const std::function<Status()>& call);

}  // namespace tolva::testing
