/*
 * Numbers each announced file-system call and decides whether it may go on: the thread's write
 * gate is asked first, then the process-wide hook. The hook sits in a mutex-guarded shared
 * pointer, and an atomic flag lets calls skip that mutex while none is set.
 */
#include "src/base/fs_seam.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "src/base/write_gate.hpp"

namespace tolva::base {

namespace {

std::atomic<std::uint64_t> g_count{0};
std::atomic<bool> g_armed{false};

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const FsCallHook>& hook_slot() {
  static std::shared_ptr<const FsCallHook> slot;
  return slot;
}

}  // namespace

const char* fs_call_name(FsCall call) {
  switch (call) {
    case FsCall::open: return "open";
    case FsCall::write: return "write";
    case FsCall::sync: return "fsync";
    case FsCall::close: return "close";
    case FsCall::rename: return "rename";
    case FsCall::link: return "link";
    case FsCall::unlink: return "unlink";
    case FsCall::mkdir: return "mkdir";
    case FsCall::truncate: return "ftruncate";
    case FsCall::mode: return "fchmod";
  }
  return "unknown";
}

void set_fs_call_hook(FsCallHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = hook ? std::make_shared<const FsCallHook>(std::move(hook)) : nullptr;
  g_count.store(0);
  g_armed.store(hook_slot() != nullptr);
}

std::uint64_t fs_call_count() { return g_count.load(); }

void reset_fs_call_count() { g_count.store(0); }

int fs_seam_enter(FsCall call) {
  // Calls the gate refuses use up a number too, though the hook does not see them.
  const std::uint64_t number = g_count.fetch_add(1) + 1;
  if (!may_write()) return ECANCELED;
  if (!g_armed.load(std::memory_order_acquire)) return 0;
  // This copy keeps the hook alive while it runs outside the mutex, so it can be replaced
  // meanwhile.
  std::shared_ptr<const FsCallHook> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  return hook ? (*hook)(call, number) : 0;
}

FsCallHook fail_nth_fs_call(std::uint64_t n, int error_number, std::optional<FsCall> only) {
  // Shared, so copies of the returned hook keep one count. With n = 2 and only = rename, the
  // sequence open, rename, write, rename fails at its fourth call.
  auto seen = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [=](FsCall call, std::uint64_t) {
    if (only && call != *only) return 0;
    return seen->fetch_add(1) + 1 == n ? error_number : 0;
  };
}

FsCallHook kill_at_nth_fs_call(std::uint64_t n) {
  return [n](FsCall, std::uint64_t number) {
    // Compares the seam's own number, so a counter reset starts the count towards n again.
    if (number == n) ::kill(::getpid(), SIGKILL);
    return 0;
  };
}

}  // namespace tolva::base
