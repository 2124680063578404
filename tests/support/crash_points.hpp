#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tolva::testing {

// Reports, from inside the child, that a step finished and was acknowledged to its caller. The parent
// receives the reports in order after the child ends (through a pipe, outside the file-system seam).
using Acknowledge = std::function<void(const std::string& step)>;

struct CrashPoint {
  std::uint64_t call = 0;          // the seam call at which the child was stopped (1-based)
  std::vector<std::string> acked;  // what the child acknowledged before it was stopped
  bool finished = false;           // the sequence ran to its end: no call left to stop at
};

// Runs `sequence` in a forked child that sends itself SIGKILL at seam call n (src/base/fs_seam), for
// n = 1, 2, ... until a child finishes the sequence without being stopped; after every child,
// `check` runs in this process with what the child left. A child that ends any other way (an exit status
// other than 0, another signal) fails the current test and ends the loop, as does passing `max_calls`.
// Answers the number of crash points tried (the stopped children).
std::uint64_t run_crash_points(const std::function<bool(const Acknowledge&)>& sequence,
                               const std::function<void(const CrashPoint&)>& check,
                               std::uint64_t max_calls = 10000);

}  // namespace tolva::testing
