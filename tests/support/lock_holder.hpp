#pragma once

#include <sys/types.h>

#include <filesystem>

namespace tolva::testing {

// A child process holding an exclusive flock on `path` (created 0600 when missing) until release() or
// destruction. A lock the child could not take fails the current test and shows in holding().
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& path);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool holding() const { return holding_; }
  // Lets the child go and reaps it; idempotent.
  void release();

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

}  // namespace tolva::testing
