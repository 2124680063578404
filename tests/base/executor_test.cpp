#include "src/base/executor.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/task_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolva::base {
namespace {

TEST(Executor, RunBlockingAnswersTheJobsValue) {
  Executor ex(2, 8);
  auto r = ex.run_blocking([] { return std::string("done"); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "done");
  auto v = ex.run_blocking([] {});
  EXPECT_TRUE(v.has_value());
}

TEST(Executor, MoveOnlyJobsAndResults) {
  Executor ex(1, 4);
  auto owned = std::make_unique<int>(41);
  auto r = ex.run_blocking([p = std::move(owned)]() mutable { return std::make_unique<int>(*p + 1); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 42);
}

// The fault this catches: an exception in a job crossing into the waiter (or killing the process)
// instead of coming back as a join failure.
TEST(Executor, ThrowingJobIsAJoinFailure) {
  struct Case {
    const char* name;
    std::function<int()> job;
    std::string want_fragment;
  };
  const Case kCases[] = {
      {"std exception", [] () -> int { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"logic error", [] () -> int { throw std::out_of_range("index 9"); }, "index 9"},
      {"not a std exception", [] () -> int { throw 17; }, "unknown exception"},
  };
  Executor ex(2, 8);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = ex.run_blocking(c.job);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(c.want_fragment), std::string::npos) << r.error().message;
  }
  // The pool survives the failures.
  auto after = ex.run_blocking([] { return 3; });
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, 3);
}

TEST(Executor, VoidJobThatThrowsIsAJoinFailure) {
  Executor ex(1, 2);
  auto r = ex.run_blocking([] { throw std::runtime_error("void failed"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("void failed"), std::string::npos);
}

TEST(Executor, BodiesRunOnWorkersAndWaitForBlockingJobs) {
  Executor ex(3, 16);
  constexpr int kBodies = 12;
  std::vector<std::promise<int>> answers(kBodies);
  for (int i = 0; i < kBodies; ++i) {
    ex.spawn([&ex, &answers, i] {
      auto r = ex.run_blocking([i] { return i * i; });
      answers[i].set_value(r ? *r : -1);
    });
  }
  for (int i = 0; i < kBodies; ++i) EXPECT_EQ(answers[i].get_future().get(), i * i);
}

// Blocking jobs that wait on each other need as many threads as there are jobs: the pool grows.
TEST(Executor, BlockingPoolGrowsWhenAllThreadsAreBusy) {
  Executor ex(1, 64);
  constexpr int kJobs = 6;
  std::atomic<int> arrived{0};
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kJobs; ++i) {
    callers.emplace_back([&] {
      auto r = ex.run_blocking([&] {
        ++arrived;
        // Every job waits until all of them run at once.
        while (arrived.load() < kJobs) std::this_thread::yield();
        return true;
      });
      if (r && *r) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), kJobs);
  EXPECT_GE(ex.blocking_threads(), static_cast<std::size_t>(kJobs));
}

TEST(Executor, PoolIsCappedAndQueuesBeyondIt) {
  Executor ex(1, 2);
  std::vector<std::thread> callers;
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    callers.emplace_back([&] {
      if (ex.run_blocking([] { return 1; })) ++done;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(done.load(), 10);
  EXPECT_LE(ex.blocking_threads(), 2u);
}

TEST(Executor, DestructionDrainsQueuedBodies) {
  std::atomic<int> ran{0};
  {
    Executor ex(2, 4);
    for (int i = 0; i < 20; ++i) {
      ex.spawn([&] {
        auto r = ex.run_blocking([] { return 1; });
        if (r) ran += *r;
      });
    }
  }
  EXPECT_EQ(ran.load(), 20);
}

// The fault this catches: every worker held by a body that waits for a slow job (a peer that does not
// answer), so that a body with quick work waits as long as the slowest peer.
TEST(Executor, BodiesWaitingForSlowJobsDoNotHoldUpOthers) {
  Executor ex(4, 64);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  std::atomic<int> finished{0};
  constexpr int kSlow = 6;  // more than the workers
  for (int i = 0; i < kSlow; ++i) {
    ex.spawn([&] {
      auto r = ex.run_blocking([&] {
        ++waiting;
        released.wait();
      });
      if (r) ++finished;
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return waiting.load() == kSlow; })) << "each slow body got a worker";
  std::promise<int> quick;
  ex.spawn([&] {
    auto r = ex.run_blocking([] { return 7; });
    quick.set_value(r ? *r : -1);
  });
  auto answer = quick.get_future();
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
  EXPECT_EQ(answer.get(), 7);
  // The slow bodies still use this test's locals until they finish.
  EXPECT_TRUE(testing::eventually([&] { return finished.load() == kSlow; }));
}

// Outside waits for jobs, no more bodies run at once than there are workers.
TEST(Executor, RunningBodiesStayWithinTheWorkerCount) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  {
    Executor ex(3, 64);
    for (int i = 0; i < 40; ++i) {
      ex.spawn([&] {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
        // Then a wait for a job: the body leaves the count while it waits.
        (void)ex.run_blocking([] { return 1; });
      });
    }
  }
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), 3);
}

// The fault this catches: a worker that runs its body's job itself counting as parked twice when that job
// waits for another job, so that no other body may start until the inner job ends.
TEST(Executor, JobThatWaitsForAnotherJobLeavesRoomForBodies) {
  Executor ex(1, 8);
  std::promise<void> other_ran;
  auto other = other_ran.get_future().share();
  std::promise<int> outer;
  ex.spawn([&] {
    auto r = ex.run_blocking([&] {
      auto inner = ex.run_blocking([&] {
        ex.spawn([&] { other_ran.set_value(); });
        return other.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? 3 : -1;
      });
      return inner ? *inner : -2;
    });
    outer.set_value(r ? *r : -3);
  });
  EXPECT_EQ(outer.get_future().get(), 3);
}

// A body run by its caller's thread runs its jobs there too (no hand-off); a job that waits for another
// job still hands that one to the pool, a throwing job is still a JoinError, and once the body ends the
// thread hands its jobs to the pool again.
TEST(Executor, RunHereKeepsTheBodyAndItsJobsOnTheCallingThread) {
  Executor ex(1, 8);
  const auto caller = std::this_thread::get_id();
  std::thread::id body_thread, job_thread, inner_thread;
  std::optional<JoinError> thrown;
  ex.run_here([&] {
    body_thread = std::this_thread::get_id();
    auto outer = ex.run_blocking([&] {
      job_thread = std::this_thread::get_id();
      return ex.run_blocking([&] { inner_thread = std::this_thread::get_id(); }).has_value();
    });
    EXPECT_TRUE(outer && *outer);
    auto failed = ex.run_blocking([]() -> int { throw std::runtime_error("here failed"); });
    if (!failed) thrown = failed.error();
  });
  EXPECT_EQ(body_thread, caller);
  EXPECT_EQ(job_thread, caller);
  EXPECT_NE(inner_thread, caller);
  ASSERT_TRUE(thrown);
  EXPECT_NE(thrown->message.find("here failed"), std::string::npos);
  std::thread::id after;
  ASSERT_TRUE(ex.run_blocking([&] { after = std::this_thread::get_id(); }));
  EXPECT_NE(after, caller);
  // A body of another executor run here does not make this thread serve this one.
  Executor other(1, 2);
  other.run_here([&] {
    std::thread::id foreign;
    ASSERT_TRUE(ex.run_blocking([&] { foreign = std::this_thread::get_id(); }));
    EXPECT_NE(foreign, caller);
  });
}

// Work shared among runs: the helpers run on pool threads beside the caller, a failure of one is thrown
// to the caller, and a helper that cannot begin (the pool is full) is not waited for: the caller's own
// run does the work, and that helper never runs it later.
TEST(Executor, RunBesideSharesWorkWithPoolThreads) {
  {
    Executor ex(1, 8);
    const auto caller = std::this_thread::get_id();
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> left{64};
    std::promise<void> all_in;
    auto in = all_in.get_future().share();
    std::atomic<int> arrived{0};
    std::atomic<int> helper_runs{0};
    std::atomic<bool> caller_told_caller{false};
    ex.run_beside(2, [&](Executor::BesideRun run) {
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      // Each run is told its role: the caller's own on the caller's thread, the helpers elsewhere.
      if (run == Executor::BesideRun::Caller) {
        caller_told_caller = std::this_thread::get_id() == caller;
      } else {
        EXPECT_NE(std::this_thread::get_id(), caller);
        ++helper_runs;
      }
      // The three runs meet before taking work, so each is seen on its own thread.
      if (++arrived == 3) all_in.set_value();
      in.wait_for(std::chrono::seconds(30));
      while (left.fetch_sub(1) > 0) {
      }
    });
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_TRUE(threads.contains(std::this_thread::get_id()));
    EXPECT_TRUE(caller_told_caller.load());
    EXPECT_EQ(helper_runs.load(), 2);
    EXPECT_LE(left.load(), 0);
  }
  {
    Executor ex(1, 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> holding{false};
    std::thread holder([&] {
      (void)ex.run_blocking([&] {
        holding = true;
        released.wait();
      });
    });
    ASSERT_TRUE(testing::eventually([&] { return holding.load(); }));
    std::atomic<int> runs{0};
    ex.run_beside(1, [&](Executor::BesideRun) { ++runs; });
    EXPECT_EQ(runs.load(), 1) << "the caller's run alone";
    release.set_value();
    holder.join();
    // The queued helper has had the pool thread since; it found the work closed.
    EXPECT_TRUE(ex.run_blocking([] {}).has_value());
    EXPECT_EQ(runs.load(), 1);
  }
  {
    Executor ex(1, 4);
    std::atomic<bool> began{false};
    EXPECT_THROW(ex.run_beside(1,
                               [&](Executor::BesideRun run) {
                                 if (run == Executor::BesideRun::Caller) {
                                   EXPECT_TRUE(testing::eventually([&] { return began.load(); }));
                                   return;
                                 }
                                 began = true;
                                 throw std::runtime_error("helper failed");
                               }),
                 std::runtime_error);
  }
}

// What AThreadThatCannotBeStartedIsNeverFatal checks, in a copy of this program at its task limit.
void check_at_task_limit() {
  testing::TaskLimit limit;
  {
    SCOPED_TRACE("no thread can be started");
    limit.hold(0);
    Executor ex(2, 4);
    EXPECT_EQ(ex.worker_threads(), 0u);
    EXPECT_FALSE(ex.spawn([] { ADD_FAILURE() << "a body ran without a worker"; }));
    EXPECT_FALSE(ex.run_blocking([] { return 1; }).has_value());
    int runs = 0;
    ex.run_beside(2, [&](Executor::BesideRun) { ++runs; });
    EXPECT_EQ(runs, 1);
  }
  {
    SCOPED_TRACE("one thread can be started");
    limit.hold(1);
    Executor ex(4, 8);
    EXPECT_EQ(ex.worker_threads(), 1u);
    // The one worker runs a body and, parked, that body's job; a second body waits for it.
    std::promise<int> first;
    std::promise<int> second;
    EXPECT_TRUE(ex.spawn([&] {
      auto r = ex.run_blocking([] { return 2; });
      first.set_value(r ? *r : -1);
    }));
    EXPECT_TRUE(ex.spawn([&] { second.set_value(3); }));
    EXPECT_EQ(first.get_future().get(), 2);
    EXPECT_EQ(second.get_future().get(), 3);
    // A job from a thread that is no worker needs a pool thread, and none can be started.
    auto refused = ex.run_blocking([] { return 4; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message.find("no thread"), std::string::npos) << refused.error().message;
  }
}

// A process at its task limit (RLIMIT_NPROC, a cgroup's pids.max) cannot start a thread. The executor
// must go on with the threads it has and refuse what none can run, never end the program.
TEST(Executor, AThreadThatCannotBeStartedIsNeverFatal) {
  if (testing::in_task_limited_copy()) {
    check_at_task_limit();
    return;
  }
  testing::run_in_task_limited_copy("Executor.AThreadThatCannotBeStartedIsNeverFatal");
}

TEST(Executor, GlobalExecutorRunsJobs) {
  auto r = global_executor().run_blocking([] { return 5; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
}

}  // namespace
}  // namespace tolva::base
