#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_child.hpp"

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
// The children are forked, so this process must have no other thread running (tests/support/lone_fork):
// with one, this fails the test and tries nothing. A fake server the sequence talks to runs in a process
// of its own.
std::uint64_t run_crash_points(const std::function<bool(const Acknowledge&)>& sequence,
                               const std::function<void(const CrashPoint&)>& check,
                               std::uint64_t max_calls = 10000);

// The same, for a test process that has threads running (a fake server the sequence talks to): each child
// is a fresh exec of this test program running only `child_test` (tests/support/test_child), with
// `environment` added to its own. That test calls run_crash_point_child with the sequence, built from what
// the environment hands over.
std::uint64_t run_crash_points_in_exec(const std::string& child_test, const ChildEnvironment& environment,
                                       const std::function<void(const CrashPoint&)>& check,
                                       std::uint64_t max_calls = 10000);

// In the child test of run_crash_points_in_exec: runs `sequence` with the stop the parent asked for and
// ends the process. Outside such a child it fails the test and returns.
void run_crash_point_child(const std::function<bool(const Acknowledge&)>& sequence);

}  // namespace tolva::testing
