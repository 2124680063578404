#include "tests/support/lone_fork.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/test_child.hpp"

namespace tolva::testing {
namespace {

// A child that runs our code must come from a process with one thread: with another thread running, the
// fork is refused and the test fails, rather than the child hanging now and then on a lock that thread held.
// The case runs in a fresh exec of this program, which starts with one thread: this process may already
// run the shared pool's threads for an earlier test, and those live for the rest of it.
TEST(ForkSingleThreaded, RefusesWhileAnotherThreadRunsAndForksOnceItEnded) {
  auto child = spawn_test_child("ForkSingleThreadedChild.DISABLED_RefusesWhileAnotherThreadRunsAndForksOnceItEnded", {});
  ASSERT_TRUE(child) << child.error().message();
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->success()) << "the case failed in the fresh process (wait status " << status->raw << ")";
}

TEST(ForkSingleThreadedChild, DISABLED_RefusesWhileAnotherThreadRunsAndForksOnceItEnded) {
  ASSERT_EQ(thread_count(), 1u);
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false, stop = false;
  std::thread other([&] {
    std::unique_lock hold(mutex);
    started = true;
    changed.notify_all();
    changed.wait(hold, [&] { return stop; });
  });
  {
    std::unique_lock hold(mutex);
    changed.wait(hold, [&] { return started; });
  }
  EXPECT_EQ(thread_count(), 2u);
  pid_t refused = 0;
  EXPECT_NONFATAL_FAILURE(refused = fork_single_threaded(std::chrono::milliseconds(50)), "fork refused: this process runs 2 threads (");
  EXPECT_EQ(refused, -1);
  {
    std::lock_guard hold(mutex);
    stop = true;
  }
  changed.notify_all();
  other.join();

  const pid_t child = fork_single_threaded();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(7);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

}  // namespace
}  // namespace tolva::testing
