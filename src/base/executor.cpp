#include "src/base/executor.hpp"

#include <typeinfo>
#include <utility>

namespace tolva::base {

namespace {
// The executor whose worker the current thread is, if any.
thread_local const Executor* current_worker_of = nullptr;
// The executor whose body the current thread runs through run_here, if any.
thread_local const Executor* current_caller_of = nullptr;
// The admission of that body's jobs, if it has one.
thread_local const std::function<bool()>* current_admission = nullptr;
}  // namespace

Executor::Executor(std::size_t workers, std::size_t max_blocking)
    : max_blocking_(max_blocking == 0 ? 1 : max_blocking), target_workers_(workers == 0 ? 1 : workers) {
  std::lock_guard<std::mutex> hold(mutex_);
  workers_.reserve(target_workers_);
  // Under a task limit fewer may start: bodies then wait for the ones that did, and spawn tries again.
  for (std::size_t i = 0; i < target_workers_ && start_worker(); ++i) {
  }
}

Executor::~Executor() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  // Workers first: a body still running may hand jobs to the blocking pool and wait for them. A body
  // that waits may start another worker meanwhile; it is joined in the next round.
  for (;;) {
    std::vector<Thread> workers;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      workers.swap(workers_);
    }
    if (workers.empty()) break;
    for (auto& t : workers) t.join();
  }
  std::vector<Thread> pool;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    pool_stopping_ = true;
    pool.swap(blocking_);
  }
  blocking_ready_.notify_all();
  for (auto& t : pool) t.join();
}

bool Executor::spawn(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    bodies_.push_back(std::move(body));
    // Every worker may be waiting for a job: then one more takes the body. When none can be started the
    // body waits for a worker that exists; with none at all it is handed back.
    if (idle_workers_ < bodies_.size() && running_bodies_ < target_workers_ && workers_.size() < max_blocking_ &&
        !start_worker() && workers_.empty()) {
      bodies_.pop_back();
      return false;
    }
  }
  work_ready_.notify_one();
  return true;
}

std::size_t Executor::blocking_threads() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return blocking_.size();
}

std::size_t Executor::worker_threads() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return workers_.size();
}

bool Executor::start_worker() {
  // Counted idle from now, so that bodies queued before it runs do not start more.
  ++idle_workers_;
  if (add_thread(workers_, "tolva-worker", [this] { worker_loop(); })) return true;
  --idle_workers_;
  return false;
}

bool Executor::add_thread(std::vector<Thread>& threads, std::string_view name, std::function<void()> loop) {
  // The process may be at its task limit (RLIMIT_NPROC, a cgroup's pids.max): the thread is simply not
  // there, and the caller goes on with the threads it has.
  threads.reserve(threads.size() + 1);  // nothing to fail once the thread runs
  auto started = start_thread(name, std::move(loop));
  if (!started) return false;
  threads.push_back(std::move(*started));
  return true;
}

void Executor::run_here(const std::function<void()>& body, const std::function<bool()>& admit) {
  struct Restore {
    const Executor* outer;
    const std::function<bool()>* outer_admission;
    ~Restore() {
      current_caller_of = outer;
      current_admission = outer_admission;
    }
  } restore{std::exchange(current_caller_of, this), std::exchange(current_admission, admit ? &admit : nullptr)};
  body();
}

bool Executor::admitted() { return !current_admission || (*current_admission)(); }

void Executor::run_beside(std::size_t helpers, const std::function<void(BesideRun)>& work) {
  struct Runs {
    std::mutex mutex;
    std::condition_variable ended;
    const std::function<void(BesideRun)>* work = nullptr;
    bool closed = false;  // the caller's run ended: runs not yet begun never begin
    std::size_t running = 0;
    std::exception_ptr failure;
  };
  auto runs = std::make_shared<Runs>();
  runs->work = &work;
  for (std::size_t i = 0; i < helpers; ++i) {
    // A pool that is stopping takes no helper; the caller's run still does the work. A helper that
    // begins runs before the caller returns, so the caller's write gate outlives it.
    (void)submit_blocking([runs, gate = current_write_gate()] {
      {
        std::lock_guard<std::mutex> hold(runs->mutex);
        if (runs->closed) return;
        ++runs->running;
      }
      WriteGateScope scope(gate);
      std::exception_ptr failure;
      try {
        (*runs->work)(BesideRun::Helper);
      } catch (...) {
        failure = std::current_exception();  // thrown again on the caller's thread
      }
      std::lock_guard<std::mutex> hold(runs->mutex);
      if (failure && !runs->failure) runs->failure = failure;
      --runs->running;
      runs->ended.notify_all();
    });
  }
  std::exception_ptr own;
  try {
    work(BesideRun::Caller);
  } catch (...) {
    own = std::current_exception();  // thrown again once the helpers no longer use `work`
  }
  std::unique_lock<std::mutex> hold(runs->mutex);
  runs->closed = true;
  runs->ended.wait(hold, [&] { return runs->running == 0; });
  if (own) std::rethrow_exception(own);
  if (runs->failure) std::rethrow_exception(runs->failure);
}

Executor::Host Executor::park() {
  // The parked thread runs the job as a pool thread would: a job that waits for another job goes to the pool.
  if (current_caller_of == this) {
    current_caller_of = nullptr;
    return Host::Caller;
  }
  if (current_worker_of != this) return Host::None;
  current_worker_of = nullptr;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    --running_bodies_;
    if (idle_workers_ < bodies_.size() && workers_.size() < max_blocking_) (void)start_worker();
  }
  work_ready_.notify_one();
  return Host::Worker;
}

void Executor::unpark(Host host) {
  if (host == Host::Caller) {
    current_caller_of = this;
    return;
  }
  current_worker_of = this;
  std::lock_guard<std::mutex> hold(mutex_);
  ++running_bodies_;
}

bool Executor::submit_blocking(std::move_only_function<void()> task) {
  std::unique_lock<std::mutex> hold(mutex_);
  // Jobs handed in by bodies that run while the executor drains are still served; only once the
  // workers are gone and the pool itself is being joined is a new job refused.
  if (pool_stopping_) return false;
  jobs_.push_back(std::move(task));
  // A thread that cannot be started leaves the job to the pool's busy threads; with none at all nobody
  // would ever run it, and it is refused.
  if (idle_blocking_ < jobs_.size() && blocking_.size() < max_blocking_ &&
      !add_thread(blocking_, "tolva-job", [this] { blocking_loop(); }) && blocking_.empty()) {
    jobs_.pop_back();
    return false;
  }
  hold.unlock();
  blocking_ready_.notify_one();
  return true;
}

void Executor::wait_for(Outcome& outcome) {
  std::unique_lock<std::mutex> hold(outcome.mutex);
  outcome.done_signal.wait(hold, [&] { return outcome.done; });
}

JoinError Executor::describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return JoinError{std::string("job failed: ") + e.what()};
  } catch (...) {
    return JoinError{"job failed: unknown exception"};
  }
}

void Executor::worker_loop() {
  current_worker_of = this;
  bool counted_idle = true;  // by start_worker
  for (;;) {
    std::function<void()> body;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      if (!counted_idle) ++idle_workers_;
      counted_idle = false;
      work_ready_.wait(hold, [&] {
        return (!bodies_.empty() && running_bodies_ < target_workers_) || (stopping_ && bodies_.empty());
      });
      --idle_workers_;
      if (bodies_.empty()) return;
      body = std::move(bodies_.front());
      bodies_.pop_front();
      ++running_bodies_;
    }
    body();
    body = nullptr;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      --running_bodies_;
    }
    // A body queued behind the limit may run now.
    work_ready_.notify_all();
  }
}

void Executor::blocking_loop() {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      ++idle_blocking_;
      blocking_ready_.wait(hold, [&] { return pool_stopping_ || !jobs_.empty(); });
      --idle_blocking_;
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

Executor& global_executor() {
  // Never destroyed: threads still busy when the process ends must not be joined from a static destructor.
  static Executor* executor = new Executor();
  return *executor;
}

}  // namespace tolva::base
