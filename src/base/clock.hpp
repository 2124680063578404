#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace tolva::base {

// Wall and monotonic time behind one interface so deadlines, ages and expiries are testable
// without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  // Waits for `d` of this clock's time. A fake clock advances itself instead of sleeping.
  virtual void sleep_for(std::chrono::nanoseconds d) const = 0;
  // Waits up to `d` of this clock's time for `fd` to be readable (or hung up); true when it is. A real
  // child writes in real time, so every clock waits on the descriptor itself rather than a bare pause:
  // an answer is taken as soon as it comes, however slow the machine.
  virtual bool wait_readable(int fd, std::chrono::nanoseconds d) const;

  // Whole seconds since the Unix epoch (floor), and milliseconds.
  std::int64_t unix_seconds() const;
  std::int64_t unix_millis() const;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point monotonic_now() const override;
  void sleep_for(std::chrono::nanoseconds d) const override;
  bool wait_readable(int fd, std::chrono::nanoseconds d) const override;
};

// The process-wide real clock.
const Clock& system_clock();

// A clock for tests: time moves only when told to (or by sleep_for). Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{
                         std::chrono::seconds{1'800'000'000}});
  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point monotonic_now() const override;
  void sleep_for(std::chrono::nanoseconds d) const override;
  // Waits in real time for the descriptor; only a wait that saw nothing moves this clock on by `d`.
  bool wait_readable(int fd, std::chrono::nanoseconds d) const override;

  void advance(std::chrono::nanoseconds d);
  void set_wall(std::chrono::system_clock::time_point wall);

 private:
  mutable std::mutex mutex_;
  mutable std::chrono::system_clock::time_point wall_;
  mutable std::chrono::steady_clock::time_point mono_;
};

}  // namespace tolva::base
