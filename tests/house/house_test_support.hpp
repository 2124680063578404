#pragma once

// Helpers shared by the House client suites: a second process holding a flock, a clock that counts its
// waits, and folder listings.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <ostream>
#include <stdexcept>

#include "base/clock.hpp"
#include "house-client/src/lib.hpp"

namespace tolva::house {

// gtest prints House errors by their display text.
inline void PrintTo(const HouseError& error, std::ostream* os) { *os << error.display(); }

}  // namespace tolva::house

namespace tolva::house::testing {

// Opens a client that the test needs; a failure ends the test (gtest reports the exception).
inline Desktop open_ok(const std::filesystem::path& folder, DesktopEnv env = {}) {
  auto desktop = Desktop::open(folder, env);
  if (!desktop) throw std::runtime_error("Desktop::open failed: " + desktop.error().display());
  return std::move(*desktop);
}

// A child process that holds an exclusive flock on `path` (created 0600 when missing) until it is
// destroyed.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& path) {
    int ready[2];
    if (::pipe(ready) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    if (::read(ready[0], &ok, 1) != 1 || ok != '1') ADD_FAILURE() << "lock holder did not take the lock";
    ::close(ready[0]);
  }
  ~LockHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  pid_t pid_ = -1;
};

// A fake clock that records every wait it is asked for.
class CountingClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { return inner_.wall_now(); }
  std::chrono::steady_clock::time_point monotonic_now() const override { return inner_.monotonic_now(); }
  void sleep_for(std::chrono::nanoseconds d) const override {
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(d);
    }
    inner_.sleep_for(d);
  }
  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  base::FakeClock inner_;
  mutable std::mutex mutex_;
  mutable std::vector<std::chrono::nanoseconds> waits_;
};

// The names in a folder.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.insert(entry.path().filename());
  return names;
}

inline bool any_temp_file(const std::filesystem::path& dir) {
  auto names = names_in(dir);
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.starts_with(".tolva-private-"); });
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace tolva::house::testing
