#include "src/base/thread.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace tolva::base {

namespace {

// The kernel keeps at most this many bytes of a thread's name (16 with the terminating zero).
constexpr std::size_t kNameBytes = 15;

struct Start {
  std::string name;
  std::move_only_function<void()> body;
};

// noexcept: a body that throws ends the program here, as a std::thread's does.
void* run_started(void* raw) noexcept {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  if (!start->name.empty()) ::pthread_setname_np(::pthread_self(), start->name.c_str());
  auto body = std::move(start->body);
  start.reset();
  body();
  return nullptr;
}

}  // namespace

Result<Thread> start_thread(std::string_view name, std::move_only_function<void()> body, std::size_t stack_bytes) {
  auto start = std::make_unique<Start>(Start{std::string(name.substr(0, kNameBytes)), std::move(body)});
  pthread_attr_t attributes;
  if (int init = ::pthread_attr_init(&attributes); init != 0) {
    return fail(std::string("cannot start a thread: ") + std::strerror(init));
  }
  int error = stack_bytes != 0 ? ::pthread_attr_setstacksize(&attributes, stack_bytes) : 0;
  pthread_t handle{};
  if (error == 0) error = ::pthread_create(&handle, &attributes, run_started, start.get());
  ::pthread_attr_destroy(&attributes);
  // Refused: the body goes here, on the caller's thread, with all it held.
  if (error != 0) return fail(std::string("cannot start a thread: ") + std::strerror(error));
  (void)start.release();  // the thread's own now
  return Thread(handle);
}

Status start_detached(std::string_view name, std::move_only_function<void()> body, std::size_t stack_bytes) {
  auto started = start_thread(name, std::move(body), stack_bytes);
  if (!started) return propagate(started);
  started->detach();
  return {};
}

Thread::Thread(Thread&& other) noexcept : handle_(std::exchange(other.handle_, std::nullopt)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable()) join();
    handle_ = std::exchange(other.handle_, std::nullopt);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable()) join();
}

void Thread::join() {
  if (!handle_) return;
  ::pthread_join(*handle_, nullptr);
  handle_.reset();
}

void Thread::detach() {
  if (!handle_) return;
  ::pthread_detach(*handle_);
  handle_.reset();
}

}  // namespace tolva::base
