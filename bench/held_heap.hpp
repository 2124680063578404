#pragma once
// The heap held by the measuring thread: every allocation through operator new while `counting` is set
// (other threads, such as the fake House answering on its own, are not counted), the most it held at once
// and how many allocations it made. It replaces the program's operator new: one source of a benchmark
// program includes it.
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
thread_local bool counting = false;
thread_local std::int64_t held = 0;
thread_local std::int64_t most_held = 0;
thread_local std::int64_t allocations = 0;

void* counted_new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  if (counting) {
    held += static_cast<std::int64_t>(::malloc_usable_size(block));
    most_held = std::max(most_held, held);
    ++allocations;
  }
  return block;
}

void counted_delete(void* block) noexcept {
  if (block == nullptr) return;
  if (counting) held -= static_cast<std::int64_t>(::malloc_usable_size(block));
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* block) noexcept { counted_delete(block); }
void operator delete[](void* block) noexcept { counted_delete(block); }
void operator delete(void* block, std::size_t) noexcept { counted_delete(block); }
void operator delete[](void* block, std::size_t) noexcept { counted_delete(block); }
