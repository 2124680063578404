#pragma once

// Locks that keep two writers of one store apart: one try, or tries within a bounded wait.

#include <chrono>
#include <functional>

#include "src/base/clock.hpp"
#include "src/base/private_fs.hpp"

namespace tolva::base {

// Advisory whole-file locks (flock, never fcntl locks, so they do not vanish when another descriptor of
// the same file is closed in this process).
//
// Tries LOCK_EX|LOCK_NB, and while the lock is held elsewhere (or the try was interrupted) waits
// `interval` on `clock` and tries again until `wait` has passed on `clock`: then Busy. `before_try`, when
// given, runs before every try (a custody re-check) and its failure ends the wait at once. A FakeClock
// makes the wait instant in tests.
FsResult<void> lock_exclusive_with_wait(int fd, const Clock& clock, std::chrono::nanoseconds wait,
                                        const std::function<FsResult<void>()>& before_try = {},
                                        std::chrono::nanoseconds interval = std::chrono::milliseconds(10));
// One non-blocking try: Busy when held elsewhere.
FsResult<void> try_lock_exclusive(int fd);
FsResult<void> unlock(int fd);

}  // namespace tolva::base
