#include "tests/support/allocation_limit/allocation_limit.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace tolva::testing {
namespace {

// The limit of this thread, or null; constant-initialised, so reading it never allocates.
thread_local AllocationLimit* t_limit = nullptr;

using NewFunction = void* (*)(std::size_t);

// The `operator new` this program would call without the replacement below: the sanitizer's or the
// standard library's.
NewFunction next_new() {
  static const NewFunction next = reinterpret_cast<NewFunction>(::dlsym(RTLD_NEXT, "_Znwm"));
  if (next == nullptr) std::abort();
  return next;
}

}  // namespace

AllocationLimit::AllocationLimit(std::size_t most) : most_(most), outer_(t_limit) { t_limit = this; }

AllocationLimit::~AllocationLimit() { t_limit = outer_; }

void* limited_new(std::size_t size) {
  if (AllocationLimit* limit = t_limit) {
    limit->largest_ = std::max(limit->largest_, size);
    if (size > limit->most_) {
      ++limit->refused_;
      throw std::bad_alloc();
    }
  }
  return next_new()(size);
}

}  // namespace tolva::testing

void* operator new(std::size_t size) { return tolva::testing::limited_new(size); }
