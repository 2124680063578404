#pragma once

// The browser bridge's threads for calls; not part of the bridge's interface.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tolva::shell::detail {

// Threads for calls once setup is done. A call's thread waits for its answer, so a thread is started
// when none is idle, up to kMostThreads; past that a call waits in the queue (its connection suspended,
// holding no thread) for one of them to end its call. No command waits for a call that comes after it
// (only for locks and peers, which move on without new calls), so calls in the queue are always reached.
// A thread that has answered waits a while for the next call before it ends, so a page's steady stream
// of calls does not start and end a thread for each one. Threads are never joined: quitting waits for no
// thread.
class CallThreads {
 public:
  // At most this many calls run at once: far more than a page keeps in flight, and few enough threads
  // for a desktop that also runs a browser.
  static constexpr std::size_t kMostThreads = 64;

  // Hands `work` to a thread. False when it needed a new thread and none could be started (the process
  // is at its task limit): then `work` is handed back unrun.
  bool run(std::function<void()>& work);

 private:
  static constexpr std::chrono::seconds kIdleEnd{30};
  static constexpr const char* kThreadName = "bridge-call";
  struct Entry {
    std::uint64_t ticket;
    std::function<void()> work;
  };
  // Shared with the threads, which outlive the bridge.
  struct Shared {
    // Guards the fields below. Taken alone: no other lock is taken under it, and no work runs under it.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Entry> queue;
    std::uint64_t last_ticket = 0;
    std::size_t threads = 0;  // started and not ended
    std::size_t idle = 0;     // threads waiting for work, not yet handed any
  };
  static void serve(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tolva::shell::detail
