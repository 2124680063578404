#pragma once

// fork() for a child that runs our own code (allocates, takes locks, opens stores) before it ends.
//
// A forked child has only the thread that forked; a lock any other thread held at that moment (the
// allocator's, a logger's, a server's) stays held in the child for ever, and the child's next call that
// needs it blocks for good (under AddressSanitizer, its allocator lock). So such a child may only come from
// a process with one thread. A child of a process with other threads may run only async-signal-safe calls
// until it execs or ends (open, flock, read, write, _exit): those call ::fork() directly.

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace tolva::testing {

// The threads of this process right now (its entries in /proc/self/task); 0 when that cannot be read.
std::size_t thread_count();

// Forks when this process has one thread (waiting up to `wait` for threads that are ending). Otherwise forks
// nothing, fails the current test with the count, and answers -1: a test that starts threads ends them
// first, or runs its child from a fresh exec (tests/support/test_child).
pid_t fork_single_threaded(std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace tolva::testing
