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

#include "src/base/clock.hpp"
#include "src/house_client/house_client.hpp"
#include "src/house_client/house_error.hpp"
#include "tests/support/lock_holder.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::house {

// gtest prints House errors by their display text.
inline void PrintTo(const HouseError& error, std::ostream* os) { *os << error.display(); }

}  // namespace tolva::house

namespace tolva::house::testing {

// What the client answers for a private record that is not its own plain 0600 file.
inline constexpr const char* kRecordRules = "private record must be a current-UID owned, single-link, regular mode-0600 file";

// Opens a client that the test needs; a failure ends the test (gtest reports the exception).
inline Desktop open_ok(const std::filesystem::path& folder, DesktopEnv env = {}) {
  auto desktop = Desktop::open(folder, env);
  if (!desktop) throw std::runtime_error("Desktop::open failed: " + desktop.error().display());
  return std::move(*desktop);
}

using tolva::testing::LockHolder;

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

using tolva::testing::mode_of;
using tolva::testing::names_in;

inline bool any_temp_file(const std::filesystem::path& dir) {
  auto names = names_in(dir);
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.starts_with(".tolva-private-"); });
}

}  // namespace tolva::house::testing
