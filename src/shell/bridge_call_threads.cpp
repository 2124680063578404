/*
 * Queues each call, then leaves it to an idle thread or starts a detached one for it. Threads take
 * entries oldest first and run them outside the lock. Each thread co-owns the shared state, so it
 * can outlast the object that started it.
 */
#include "src/shell/bridge_call_threads.hpp"

#include <algorithm>
#include <utility>

#include "src/base/thread.hpp"

namespace tolva::shell::detail {

bool CallThreads::run(std::function<void()>& work) {
  std::unique_lock lock(shared_->mutex);
  const std::uint64_t ticket = ++shared_->last_ticket;
  shared_->queue.push_back({ticket, std::move(work)});
  // The queue already counts this call: with 2 idle threads, 2 queued entries start nothing, while
  // a third starts a thread.
  if (shared_->idle >= shared_->queue.size() || shared_->threads >= kMostThreads) {
    if (shared_->idle > 0) shared_->ready.notify_one();
    return true;
  }
  // Counted before the lock is let go, so that callers running at once cannot together pass
  // kMostThreads.
  ++shared_->threads;
  lock.unlock();
  if (base::start_detached(kThreadName, [shared = shared_] { serve(shared); })) return true;
  lock.lock();
  --shared_->threads;
  // Taken meanwhile by a thread that came free: then it runs after all.
  auto it = std::find_if(shared_->queue.begin(), shared_->queue.end(),
                         [&](const Entry& entry) { return entry.ticket == ticket; });
  if (it == shared_->queue.end()) return true;
  work = std::move(it->work);
  shared_->queue.erase(it);
  return false;
}

void CallThreads::serve(std::shared_ptr<Shared> shared) {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(shared->mutex);
      if (shared->queue.empty()) {
        ++shared->idle;
        const bool handed = shared->ready.wait_for(lock, kIdleEnd, [&] { return !shared->queue.empty(); });
        --shared->idle;
        if (!handed) {
          --shared->threads;
          return;
        }
      }
      work = std::move(shared->queue.front().work);
      shared->queue.pop_front();
    }
    work();
  }
}

}  // namespace tolva::shell::detail
