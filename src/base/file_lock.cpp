/*
 * Turns flock into results without blocking in the kernel for a held lock: waiting is a loop of
 * non-blocking tries paced by the caller's clock.
 */
#include "src/base/file_lock.hpp"

#include "src/base/private_fs_internal.hpp"

#include <sys/file.h>

#include <cerrno>

namespace tolva::base {

using fs_internal::fail_errno;
using fs_internal::fail_kind;

FsResult<void> try_lock_exclusive(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno == EWOULDBLOCK) return fail_kind(FsFailure::Busy);
  return fail_errno(errno);
}

FsResult<void> lock_exclusive_with_wait(int fd, const Clock& clock, std::chrono::nanoseconds wait,
                                        const std::function<FsResult<void>()>& before_try,
                                        std::chrono::nanoseconds interval) {
  const auto deadline = clock.monotonic_now() + wait;
  for (;;) {
    if (before_try) {
      if (auto ok = before_try(); !ok) return ok;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    int error_number = errno;
    if (error_number != EWOULDBLOCK && error_number != EINTR) return fail_errno(error_number);
    // Checked after the try, so a zero wait still gets one. Sleeps are not shortened: a 25 ms wait
    // at 10 ms steps tries at about 0, 10, 20 and 30 ms, then answers Busy.
    if (clock.monotonic_now() >= deadline) return fail_kind(FsFailure::Busy);
    clock.sleep_for(interval);
  }
}

FsResult<void> unlock(int fd) {
  while (::flock(fd, LOCK_UN) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return {};
}

}  // namespace tolva::base
