#pragma once

// A file swapped for another and back, by an atomic exchange of the two names, on a thread of its own: what
// someone who can write a folder does between a program's check of a file and its use. Either file keeps one
// link throughout.
//
// One pass per call of `arm()`: the test arms before each attempt, and the thread puts the other file in
// place at a random moment within the time one attempt took before and the original back at a later random
// moment. So across attempts the other file sits under the name during every part of an attempt (its check,
// the step between the check and the use, the use), on a fast or a slow machine alike. Swapping without a
// pause instead would change the original's status so often that every check refuses, and a test that also
// needs some attempts to get through would then depend on the machine's speed.

#include <fcntl.h>
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace tolva::testing {

class SwapLoop {
 public:
  // `path` holds the original; `other` is written with `bytes` and `mode` (on the same file system,
  // outside any folder a check lists) and takes its place in turns.
  SwapLoop(const std::filesystem::path& path, const std::filesystem::path& other, const std::string& bytes,
           unsigned mode)
      : path_(path), other_(other) {
    write_file(other_, bytes, mode);
    thread_ = std::thread([this] { run(); });
  }
  ~SwapLoop() {
    {
      std::lock_guard hold(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    std::filesystem::remove(other_);
  }
  SwapLoop(const SwapLoop&) = delete;
  SwapLoop& operator=(const SwapLoop&) = delete;

  // Lets the thread make one more pass, spread over about as long as the time since the last call.
  void arm() {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard hold(mutex_);
      if (armed_ != 0) period_ = now - last_arm_;
      last_arm_ = now;
      ++armed_;
    }
    changed_.notify_all();
  }

  // Passes completed: the other file was in place and the original is back.
  unsigned long swaps() const {
    std::lock_guard hold(mutex_);
    return swaps_;
  }

 private:
  void run() {
    std::minstd_rand random(std::random_device{}());
    std::unique_lock hold(mutex_);
    for (;;) {
      changed_.wait(hold, [&] { return stop_ || used_ < armed_; });
      if (stop_) return;
      ++used_;
      const auto period = std::chrono::duration_cast<std::chrono::microseconds>(period_).count();
      std::uniform_int_distribution<long long> pick(0, std::max<long long>(period, 0));
      long long first = pick(random), second = pick(random);
      if (first > second) std::swap(first, second);
      // The pauses end early when the test is done; the original always goes back.
      changed_.wait_for(hold, std::chrono::microseconds(first), [&] { return stop_; });
      if (!exchange()) continue;
      changed_.wait_for(hold, std::chrono::microseconds(second - first), [&] { return stop_; });
      if (exchange()) ++swaps_;
    }
  }

  bool exchange() { return ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE) == 0; }

  std::filesystem::path path_, other_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  unsigned long armed_ = 0, used_ = 0, swaps_ = 0;
  std::chrono::steady_clock::time_point last_arm_;
  std::chrono::steady_clock::duration period_{};
  std::thread thread_;
};

}  // namespace tolva::testing
