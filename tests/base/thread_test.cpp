// The one thread start: a thread runs its body under the name and stack it was given, a handle joins
// what it still holds, and a refusal at the task limit is a value whose body is gone unrun.

#include "src/base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/task_limit.hpp"

namespace tolva::base {
namespace {

std::string own_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

std::size_t own_stack_bytes() {
  pthread_attr_t attributes;
  std::size_t bytes = 0;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return 0;
  ::pthread_attr_getstacksize(&attributes, &bytes);
  ::pthread_attr_destroy(&attributes);
  return bytes;
}

TEST(StartThread, RunsTheBodyUnderItsNameWithTheStackAsked) {
  struct Case {
    const char* name;
    std::string given;
    std::size_t stack;
    std::string seen;  // what the kernel keeps of the name
  };
  const Case kCases[] = {
      {"short name, default stack", "bridge-watch", 0, "bridge-watch"},
      {"name past 15 bytes", "a-name-longer-than-fifteen", 0, "a-name-longer-t"},
      {"8 MiB stack", "tolva-context", 8 * 1024 * 1024, "tolva-context"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string name;
    std::size_t stack = 0;
    auto started = start_thread(c.given, [&] {
      name = own_name();
      stack = own_stack_bytes();
    }, c.stack);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(started->joinable());
    started->join();
    EXPECT_FALSE(started->joinable());
    EXPECT_EQ(name, c.seen);
    if (c.stack != 0) {
      EXPECT_GE(stack, c.stack);
    }
  }
}

// A handle that goes while its thread runs waits for it: the thread never outlives what its body uses.
TEST(StartThread, AHandleStillJoinableJoinsWhenItGoesOrIsReplaced) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> ended{0};
  auto body = [&, released] {
    released.wait();
    ++ended;
  };
  std::thread releaser;
  {
    auto first = start_thread("first", body);
    auto second = start_thread("second", body);
    ASSERT_TRUE(first && second);
    releaser = std::thread([&] { release.set_value(); });
    *first = std::move(*second);  // waits for the first thread
    EXPECT_GE(ended.load(), 1);
  }  // and here for the second
  EXPECT_EQ(ended.load(), 2);
  releaser.join();

  std::promise<int> detached_result;
  auto detached = start_thread("detached", [&] { detached_result.set_value(7); });
  ASSERT_TRUE(detached);
  detached->detach();
  EXPECT_FALSE(detached->joinable());
  EXPECT_EQ(detached_result.get_future().get(), 7);
}

// What ARefusedThreadIsAValueAndItsBodyIsGoneUnrun checks, in a copy of this program at its task limit.
void check_refused_start() {
  testing::TaskLimit limit;
  limit.hold(0);
  struct Held {
    std::thread::id* released_on;
    ~Held() { *released_on = std::this_thread::get_id(); }
  };
  std::thread::id released_on;
  bool ran = false;
  auto refused = start_thread("refused", [&ran, held = std::make_shared<Held>(&released_on)] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot start a thread: Resource temporarily unavailable");
  EXPECT_FALSE(ran);
  EXPECT_EQ(released_on, std::this_thread::get_id()) << "what the body held is released by the return";
}

TEST(StartThread, ARefusedThreadIsAValueAndItsBodyIsGoneUnrun) {
  if (testing::in_task_limited_copy()) {
    check_refused_start();
    return;
  }
  testing::run_in_task_limited_copy("StartThread.ARefusedThreadIsAValueAndItsBodyIsGoneUnrun");
}

}  // namespace
}  // namespace tolva::base
