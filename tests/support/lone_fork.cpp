#include "tests/support/lone_fork.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/eventually.hpp"

namespace tolva::testing {

std::size_t thread_count() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(tasks);
  return count;
}

namespace {

// The names of this process's threads, for the refusal's message.
std::string thread_names() {
  std::string names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names += (names.empty() ? "" : ", ") + name;
  }
  return names;
}

}  // namespace

pid_t fork_single_threaded(std::chrono::milliseconds wait) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps a thread of its own once the first one started, and takes its own locks around
  // a fork; the test's threads are what must be gone.
  constexpr std::size_t kAllowed = 2;
#else
  constexpr std::size_t kAllowed = 1;
#endif
  // A thread just joined can still be listed for a moment while the kernel finishes its exit (it holds no
  // lock of ours by then): wait for that, not for a thread that goes on running.
  std::size_t threads = 0;
  eventually([&] {
    threads = thread_count();
    return threads != 0 && threads <= kAllowed;
  }, wait);
  if (threads == 0 || threads > kAllowed) {
    ADD_FAILURE() << "fork refused: this process runs " << threads << " threads (" << thread_names()
                  << "), and a child of a threaded process may hang on a lock another thread held";
    errno = EDEADLK;
    return -1;
  }
  return ::fork();
}

}  // namespace tolva::testing
