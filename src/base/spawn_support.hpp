#pragma once

// What both of our fork-and-exec paths (plain child processes and supervised module services) need around
// the fork: argument vectors that the child can use without allocating, close-on-exec pipes whose ends
// never sit on descriptors 0..2, the signal mask across the fork, the child's signal reset and its report
// of a failed step; and, once the child runs, writes to its pipe that a gone reader cannot kill us with.

#include <signal.h>

#include <string>
#include <vector>

#include "src/base/private_fs.hpp"

namespace tolva::base {

// Argument and environment vectors are built before the fork: the child may only make async-signal-safe
// calls, so it must not allocate.
struct CStrings {
  std::vector<std::string> storage;
  std::vector<char*> pointers;
  char* const* get();
};

// Moves a descriptor to 3 or above (close-on-exec), so the child's dup2 onto 0..2 never clobbers a source
// that happens to sit there.
bool lift_above_stdio(UniqueFd& fd);

// A close-on-exec pipe, both ends lifted above the standard descriptors.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end);

// Blocks every signal on this thread just before a fork, so that no handler of ours runs in the child
// before reset_signals_in_child. Answers the mask the parent gives back to restore_signal_mask right after
// the fork.
sigset_t block_signals_for_fork();
void restore_signal_mask(const sigset_t& previous);

// The child's signal reset right after the fork (async-signal-safe): every disposition back to its
// default, then nothing blocked, so the program starts without the handlers and mask it did not ask for.
void reset_signals_in_child();

// The child's way out when a step before its exec (or the exec itself) fails (async-signal-safe): writes
// `error_number` to the parent's report pipe and ends with status 127. The parent reads the number and
// reaps the child.
[[noreturn]] void child_fail(int report_fd, int error_number);

// SIGPIPE held blocked on this thread while it lives, so a write to a pipe whose reader went away fails
// with EPIPE instead of killing the process. Neither it nor drop_raised changes errno.
class SigpipeHeld {
 public:
  SigpipeHeld();
  ~SigpipeHeld();
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

  // After a write that failed with EPIPE: takes the SIGPIPE that write raised off the queue, so it is not
  // delivered once the mask is restored. One already pending before the guard stays pending.
  void drop_raised();

 private:
  sigset_t pipe_set_;
  sigset_t previous_;
  bool was_pending_ = false;
};

}  // namespace tolva::base
