// Linked into every test program. WebKit's own allocator starts a thread as the library loads (outside the
// sanitizer build, where WebKit allocates through the sanitizer's malloc instead), so a test program that
// links the window's engine would run two threads before its first test, and `fork_single_threaded` would
// refuse every child it forks. Such a program starts again at once, as the same process, with WebKit on
// the system allocator, as the sanitizer build runs it.
#include <unistd.h>

#include <cstdlib>

#include "tests/support/lone_fork.hpp"

namespace {

// The variable WebKit's allocator reads as it loads: "1" sends its allocations to malloc and starts no
// thread.
constexpr const char* kSystemMalloc = "Malloc";

// Runs after the shared libraries' own start, before main; glibc hands it the program's arguments.
__attribute__((constructor)) void start_on_one_thread(int, char** argv, char**) {
  if (std::getenv(kSystemMalloc) != nullptr || tolva::testing::thread_count() <= 1) return;
  ::setenv(kSystemMalloc, "1", 1);
  ::execv("/proc/self/exe", argv);
  // Not started again: the program goes on, and a fork it asks for is refused with the threads named.
}

}  // namespace
