#pragma once

// A test's stand-in for a machine out of memory, on one thread: while an AllocationLimit lives, every
// `operator new` of the thread that made it asking for more than `most` bytes throws std::bad_alloc, as an
// allocation the system cannot serve does. Every other allocation goes on to the program's own allocator
// (the sanitizer's, in a sanitized build), so nothing else changes. It also keeps the largest size asked.
//
// The refusal replaces the program's `operator new`, so it is linked only into the test programs that
// name it (CMakeLists.txt), never into the support library that every test program links.

#include <cstddef>

namespace tolva::testing {

class AllocationLimit {
 public:
  explicit AllocationLimit(std::size_t most);
  ~AllocationLimit();
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;

  // The largest allocation this thread asked for while the limit lived, refused or not.
  std::size_t largest_asked() const { return largest_; }
  // How many allocations were refused.
  std::size_t refused() const { return refused_; }

 private:
  friend void* limited_new(std::size_t size);
  std::size_t most_;
  std::size_t largest_ = 0;
  std::size_t refused_ = 0;
  AllocationLimit* outer_;
};

}  // namespace tolva::testing
