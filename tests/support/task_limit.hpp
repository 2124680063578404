#pragma once

// A process at its task limit (RLIMIT_NPROC, a cgroup's pids.max) is refused every new thread and child.
// A test of that runs again in a copy of this program as a user of its own: root is not held to the
// limit, and in the copy its own threads and children are the only tasks of its user, so the limit
// counts exactly them.
//
//   TEST(Suite, Name) {
//     if (in_task_limited_copy()) {
//       TaskLimit limit;
//       limit.hold(0);  // no new thread from here
//       ...
//       return;
//     }
//     run_in_task_limited_copy("Suite.Name");
//   }

#include <sys/resource.h>

#include <string>

namespace tolva::testing {

// True in the copy that run_in_task_limited_copy started.
bool in_task_limited_copy();

// Runs `test` ("Suite.Name") whole in a copy of this program as a user of its own and expects it to
// pass. Skips the calling test when this process is not root and so cannot.
void run_in_task_limited_copy(const std::string& test);

// The copy's task limit, put back when this goes: the sanitizers' end-of-run checks start a thread.
class TaskLimit {
 public:
  TaskLimit();
  ~TaskLimit();
  TaskLimit(const TaskLimit&) = delete;
  TaskLimit& operator=(const TaskLimit&) = delete;

  // Lowers the limit to the tasks this process runs now plus `room`.
  void hold(unsigned room);

 private:
  rlimit old_{};
};

}  // namespace tolva::testing
