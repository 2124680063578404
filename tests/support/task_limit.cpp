/*
 * Runs one test again through the shell under another user id, with an environment variable
 * telling the copy what it is. There a TaskLimit saves the limits, hold() lowers the soft one, and
 * the destructor restores both.
 */
#include "tests/support/task_limit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>

#include "tests/support/run_command.hpp"

namespace tolva::testing {

namespace {
constexpr const char* kCopyVariable = "TOLVA_AT_TASK_LIMIT";
}  // namespace

bool in_task_limited_copy() { return std::getenv(kCopyVariable) != nullptr; }

void run_in_task_limited_copy(const std::string& test) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a copy of this program as a user of its own";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Process 1234567 gets id 3134567; pids that differ by a multiple of 100000 share one.
  const std::string uid = std::to_string(3100000 + ::getpid() % 100000);
  // The copy runs this one test whole, not a shard of its own.
  const auto run = run_command("env -u GTEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS " + std::string(kCopyVariable) +
                               "=1 setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups -- '" + self +
                               "' --gtest_filter=" + test + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
  // Status 0 is not enough: a skipped test also exits with 0, but is not counted as passed.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << run.out;
}

TaskLimit::TaskLimit() { EXPECT_EQ(::getrlimit(RLIMIT_NPROC, &old_), 0); }

TaskLimit::~TaskLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NPROC, &old_), 0); }

void TaskLimit::hold(unsigned room) {
  const auto tasks = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                       std::filesystem::directory_iterator()));
  // The hard limit stays, so the destructor can raise the soft one again without privilege. Five
  // tasks with room 2 give 7.
  rlimit held{tasks + room, old_.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &held), 0);
}

}  // namespace tolva::testing
