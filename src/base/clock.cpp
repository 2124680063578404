/*
 * Supplies time and descriptor waits, either from the operating system or from two stored times
 * that a test moves. Both clocks wait on descriptors through one poll helper that blocks in real
 * time; they differ in how their own time passes when nothing arrives. The fake clock guards its
 * wall and monotonic times with one mutex, and sleeping moves both.
 */
#include "src/base/clock.hpp"

#include <poll.h>

#include <cerrno>
#include <thread>

namespace tolva::base {

std::int64_t Clock::unix_seconds() const {
  return std::chrono::floor<std::chrono::seconds>(wall_now().time_since_epoch()).count();
}

std::int64_t Clock::unix_millis() const {
  return std::chrono::floor<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
}

namespace {

// poll(2) on one descriptor for at most `d` of real time; true when it is readable or hung up.
bool poll_readable(int fd, std::chrono::nanoseconds d) {
  // Rounds up, so a wait of 1 ns becomes 1 ms; rounding down would give 0 and turn a caller's
  // polling loop into a busy one.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(ms));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

bool Clock::wait_readable(int fd, std::chrono::nanoseconds d) const {
  if (poll_readable(fd, std::chrono::nanoseconds::zero())) return true;
  // Data that arrives during this sleep is reported by the next call, not by this one.
  sleep_for(d);
  return false;
}

std::chrono::system_clock::time_point SystemClock::wall_now() const { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point SystemClock::monotonic_now() const { return std::chrono::steady_clock::now(); }

void SystemClock::sleep_for(std::chrono::nanoseconds d) const { std::this_thread::sleep_for(d); }

bool SystemClock::wait_readable(int fd, std::chrono::nanoseconds d) const { return poll_readable(fd, d); }

const Clock& system_clock() {
  // Never destroyed: jobs still running on the (also never destroyed) executor at exit may read it.
  static const SystemClock* clock = new SystemClock;
  return *clock;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point wall) : wall_(wall), mono_(std::chrono::steady_clock::time_point{}) {}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

void FakeClock::sleep_for(std::chrono::nanoseconds d) const {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  mono_ += d;
}

bool FakeClock::wait_readable(int fd, std::chrono::nanoseconds d) const {
  // The mutex is not held while polling, so other threads can read or move the clock meanwhile.
  if (poll_readable(fd, d)) return true;
  sleep_for(d);
  return false;
}

void FakeClock::advance(std::chrono::nanoseconds d) { sleep_for(d); }

// Monotonic time stays put, so a test can make the wall clock jump without disturbing deadlines.
void FakeClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

}  // namespace tolva::base
