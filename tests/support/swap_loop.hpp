#pragma once

// A file swapped for another and back, by an atomic exchange of the two names, over and over on a thread of
// its own until the object goes away: what someone who can write a folder does between a program's check
// of a file and its use. Either file keeps one link throughout.

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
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
    thread_ = std::thread([this] {
      // Each pass puts the other file in place and then the original back.
      while (!stop_.load()) {
        if (exchange() && exchange()) swaps_.fetch_add(1);
      }
    });
  }
  ~SwapLoop() {
    stop_.store(true);
    thread_.join();
    std::filesystem::remove(other_);
  }
  SwapLoop(const SwapLoop&) = delete;
  SwapLoop& operator=(const SwapLoop&) = delete;

  unsigned long swaps() const { return swaps_.load(); }

 private:
  bool exchange() { return ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE) == 0; }

  std::filesystem::path path_, other_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned long> swaps_{0};
  std::thread thread_;
};

}  // namespace tolva::testing
