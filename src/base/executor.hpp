#pragma once

// Command bodies run on a few worker threads; each body hands its file, network and child-process work to
// a growable pool of blocking threads as one job and waits for it. A job that throws comes back as a
// JoinError value, so an exception never crosses from a job into the code that waits for it. A worker
// that hands in a job parks and serves as that pool thread itself: the job needs no hand-off. So does a
// thread that runs a body itself because it only waits for the answer (run_here).
//
// A body that waits for its job does not count against the workers: while it waits another worker takes
// the next body, so bodies whose jobs are slow (a peer that does not answer) never hold up the others.
// At most `workers` bodies handed in through spawn run at once outside such waits. Bodies run through
// run_here are not counted at all: they run on their callers' threads, as many at once as there are
// callers (the bridge's call threads, which it bounds).
//
// Threads are started when needed and kept. A thread that cannot be started (the process is at its task
// limit) is never fatal: the work waits for the threads that exist, or, with none at all, comes back
// refused (spawn false, a job's JoinError).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/base/thread.hpp"
#include "src/base/write_gate.hpp"

namespace tolva::base {

// A job that threw or was cancelled (the executor was stopping).
struct JoinError {
  std::string message;
};

class Executor {
 public:
  // Worker threads grow with the bodies that wait for jobs, up to `max_blocking` of them.
  explicit Executor(std::size_t workers = 4, std::size_t max_blocking = 512);
  // Drains: every body and job already handed in runs to its end before the threads are joined.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs a command body on one of the worker threads. A body that throws is a programming fault: the
  // exception is not swallowed (std::terminate). False, with the body dropped unrun, when there is no
  // worker and none can be started (the process is at its task limit).
  bool spawn(std::function<void()> body);

  // Runs a command body on the calling thread, which has nothing else to do until the body ends (a
  // connection's own thread waiting for its answer). Its jobs run inline as a parked worker's do: the
  // thread serves as the pool thread, and the call needs no hand-off at all. `admit`, when given, is
  // asked before each job of the body starts; false: that job does not start and comes back as
  // JoinError (the program is quitting and the call had not begun).
  void run_here(const std::function<void()>& body, const std::function<bool()>& admit = {});

  // Which run of run_beside's `work` this is. Only the caller's own run is sure to happen, so work split
  // by role (e.g. taking from opposite ends of a list) asks this rather than comparing thread ids, which
  // say nothing once the caller itself is a pool thread.
  enum class BesideRun { Caller, Helper };

  // Runs `work` on the calling thread and, at the same time, on up to `helpers` threads of the blocking
  // pool (kept from earlier jobs, so nothing is started per call), and returns once every run that began
  // has ended. A helper run not yet begun when the caller's own run ends never begins: `work` must share
  // what it does among its runs (a list they take from), so that the caller's run alone can do it all.
  // Each run is told its role. An exception of any run is thrown here, after every run that began has ended.
  void run_beside(std::size_t helpers, const std::function<void(BesideRun)>& work);

  // Runs `job` as one job on the blocking pool and waits for its result (callable from any thread,
  // including a worker). A job that throws comes back as JoinError; nothing else is caught.
  // When all `max_blocking` threads are busy the job queues; a job that itself waits for another job can
  // therefore deadlock a full pool, so jobs should not nest. A thread that cannot be started (the process
  // is at its task limit) also leaves the job queued for the busy ones; with no pool thread at all the job
  // does not run and comes back as JoinError.
  template <class F>
  std::expected<std::invoke_result_t<F>, JoinError> run_blocking(F&& job);

  // Threads of the blocking pool started so far (they stay for reuse).
  std::size_t blocking_threads() const;
  // Worker threads started so far (they stay for reuse).
  std::size_t worker_threads() const;

 private:
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::optional<JoinError> failure;
  };

  // Queues `task` on the blocking pool, starting another thread when none is idle and the pool may grow.
  // False when the executor is stopping, or when no pool thread exists and none can be started.
  bool submit_blocking(std::move_only_function<void()> task);
  static void wait_for(Outcome& outcome);
  // Around a job run inline by the thread of its body: a worker's body stops counting as running (and a
  // worker is started when queued bodies have none to take them); a body of run_here counts nowhere.
  enum class Host { None, Worker, Caller };
  Host park();
  void unpark(Host host);
  // Under mutex_. False when the thread could not be started.
  bool start_worker();
  static bool add_thread(std::vector<Thread>& threads, std::string_view name, std::function<void()> loop);
  static JoinError describe_current_exception();
  // Whether the body on this thread may start a job (run_here's `admit`).
  static bool admitted();
  void worker_loop();
  void blocking_loop();

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable blocking_ready_;
  std::deque<std::function<void()>> bodies_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<Thread> workers_;
  std::vector<Thread> blocking_;
  std::size_t idle_blocking_ = 0;
  std::size_t max_blocking_;
  std::size_t target_workers_;
  std::size_t running_bodies_ = 0;  // bodies running and not waiting for a job
  std::size_t idle_workers_ = 0;
  bool stopping_ = false;       // workers finish the queued bodies and end
  bool pool_stopping_ = false;  // set once the workers are joined: the pool drains and ends
};

// The application's executor.
Executor& global_executor();

template <class F>
std::expected<std::invoke_result_t<F>, JoinError> Executor::run_blocking(F&& job) {
  using R = std::invoke_result_t<F>;
  // The result lives beside the outcome; void jobs need none.
  using Slot = std::conditional_t<std::is_void_v<R>, char, std::optional<R>>;
  // The one place where any exception is caught: it becomes the JoinError the waiter answers.
  auto run = [](auto& fn, Slot& slot) -> std::optional<JoinError> {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        slot.emplace(fn());
      }
    } catch (...) {
      return describe_current_exception();
    }
    return std::nullopt;
  };
  auto answer = [](std::optional<JoinError>& failure, Slot& slot) -> std::expected<R, JoinError> {
    if (failure) return std::unexpected(std::move(*failure));
    if constexpr (std::is_void_v<R>) {
      return {};
    } else {
      return std::move(*slot);
    }
  };
  if (!admitted()) return std::unexpected(JoinError{"job not started: the program is quitting"});
  // A worker parks and runs the job itself: parked, it counts as a pool thread, not as a worker, exactly
  // as if it waited for one, and a command spares the two thread hand-offs to a pool thread and back.
  if (Host host = park(); host != Host::None) {
    Slot slot{};
    auto failure = run(job, slot);
    unpark(host);
    return answer(failure, slot);
  }
  auto outcome = std::make_shared<Outcome>();
  auto slot = std::make_shared<Slot>();
  // The job changes stores for the same call as its caller: it keeps the caller's write gate, which
  // outlives it (the caller waits for it below).
  auto task = [outcome, slot, run, gate = current_write_gate(), fn = std::forward<F>(job)]() mutable {
    WriteGateScope scope(gate);
    auto failure = run(fn, *slot);
    std::lock_guard<std::mutex> hold(outcome->mutex);
    outcome->failure = std::move(failure);
    outcome->done = true;
    outcome->done_signal.notify_all();
  };
  if (!submit_blocking(std::move(task))) return std::unexpected(JoinError{"job cancelled: no thread can run it"});
  wait_for(*outcome);
  return answer(outcome->failure, *slot);
}

}  // namespace tolva::base
