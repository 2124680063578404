#pragma once

// A child process that runs one test of this test program from a fresh exec, for a test whose process has
// threads running when it needs a child (a fake server on its own thread, a worker pool): a forked child of
// such a process could hang on a lock another thread held at the fork, while an exec starts from one thread.
//
// The child's part is a disabled test of the same program ("Suite.DISABLED_Name"), so it never runs on its
// own; it reads what it needs from the environment the parent hands over and ends the process itself.
//
//   TEST(EngineCrashChild, DISABLED_Life) { ... test_child_parameter("TOLVA_ENGINE_DIR") ... ::_exit(0); }
//   auto child = spawn_test_child("EngineCrashChild.DISABLED_Life", {{"TOLVA_ENGINE_DIR", dir}});

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/child_process.hpp"

namespace tolva::testing {

using ChildEnvironment = std::vector<std::pair<std::string, std::string>>;

// Starts this program (/proc/self/exe) running only `test` (disabled tests included), with this process's
// environment less GoogleTest's sharding and output settings, plus `environment`. `passed_fd`, when given,
// is the child's descriptor 3. Its standard output is dropped; its standard error is this process's.
base::ChildResult<base::ChildProcess> spawn_test_child(const std::string& test, const ChildEnvironment& environment,
                                                       int passed_fd = -1);

// A value the parent handed over, in the child's test.
std::optional<std::string> test_child_parameter(const char* name);

}  // namespace tolva::testing
