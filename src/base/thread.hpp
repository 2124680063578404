#pragma once

// The one way this program starts a thread. A process at its task limit (RLIMIT_NPROC, a cgroup's
// pids.max), or without memory for a stack, is refused a thread; std::thread throws then, and a throw
// that nobody expects ends the program in std::terminate. Here a refusal is a value, so each caller says
// what it means for its own work: at start-up the program ends with a line that says so; later, the
// operation that needed the thread fails with its own code and undoes what it began.
//
// `Thread` is std::thread's handle without its throwing start, so that a start can also choose the stack
// size (std::thread cannot).

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "src/base/result.hpp"

namespace tolva::base {

class Thread;

// Runs `body` on a new thread named `name` (what ps and a debugger show; the kernel keeps the first 15
// bytes), with a stack of `stack_bytes` (0: the system's default). A refusal answers "cannot start a
// thread: " and the system's reason, and `body` is destroyed unrun on the calling thread before the
// return, so whatever it held is released by then. A body that throws ends the program (std::terminate),
// as with std::thread: a thread has nobody to hand the exception to.
Result<Thread> start_thread(std::string_view name, std::move_only_function<void()> body,
                            std::size_t stack_bytes = 0);
// start_thread for a thread that nobody waits for: it runs on alone, and its resources go when it ends.
Status start_detached(std::string_view name, std::move_only_function<void()> body, std::size_t stack_bytes = 0);

// A started thread. Its owner joins it or detaches it; one still joinable when the handle goes is joined
// there, as std::jthread does, so that no thread outlives what it was handed by mistake.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return handle_.has_value(); }
  // Waits for the thread to end. Not from the thread itself.
  void join();
  // Lets the thread run on alone; its resources go when it ends.
  void detach();

 private:
  friend Result<Thread> start_thread(std::string_view name, std::move_only_function<void()> body,
                                     std::size_t stack_bytes);
  explicit Thread(pthread_t handle) : handle_(handle) {}

  std::optional<pthread_t> handle_;
};

}  // namespace tolva::base
