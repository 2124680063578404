#pragma once

// What this process holds in memory, for tests and benchmarks of what a long run of work keeps.

#include <cstddef>
#include <cstdint>

namespace tolva::testing {

// The bytes the process holds allocated, in every arena: the sanitizer's own count where its allocator
// stands in for malloc's (the blocks' bytes, without their redzones; what its quarantine holds back from
// reuse counts as freed), else malloc's (the blocks in use in its arenas and those it mapped on their own).
std::int64_t bytes_in_use();

// The process's resident size (VmRSS), in bytes; 0 when it cannot be read.
std::size_t resident_bytes();

}  // namespace tolva::testing
