/*
 * Helpers for starting a child process and for writing to pipes: null-ended string arrays,
 * close-on-exec pipes, signal state around a fork, and SIGPIPE held back for a scope. The mask
 * block_signals_for_fork returns is what restore_signal_mask expects.
 */
#include "src/base/spawn_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace tolva::base {

char* const* CStrings::get() {
  pointers.clear();
  for (auto& s : storage) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers.data();
}

bool lift_above_stdio(UniqueFd& fd) {
  if (!fd || fd.get() > 2) return true;
  // Takes the lowest free descriptor from 3 up, so a pipe end cannot occupy a standard stream's
  // number.
  int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd.reset(lifted);
  return true;
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return lift_above_stdio(read_end) && lift_above_stdio(write_end);
}

sigset_t block_signals_for_fork() {
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  return previous;
}

void restore_signal_mask(const sigset_t& previous) { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

void reset_signals_in_child() {
  // Handlers go back to default before the mask opens; otherwise a signal held until then could
  // run an inherited handler.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

void child_fail(int report_fd, int error_number) {
  ssize_t ignored = ::write(report_fd, &error_number, sizeof error_number);
  (void)ignored;
  ::_exit(127);
}

SigpipeHeld::SigpipeHeld() {
  const int saved = errno;
  ::sigemptyset(&pipe_set_);
  ::sigaddset(&pipe_set_, SIGPIPE);
  sigset_t pending;
  ::sigpending(&pending);
  was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &previous_);
  errno = saved;
}

SigpipeHeld::~SigpipeHeld() {
  const int saved = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  errno = saved;
}

// A SIGPIPE pending before construction is left for its owner. Otherwise the zero timeout takes a
// pending one without waiting; call this before destruction, since restoring the mask may deliver
// it.
void SigpipeHeld::drop_raised() {
  if (was_pending_) return;
  const int saved = errno;
  struct timespec zero {};
  ::sigtimedwait(&pipe_set_, nullptr, &zero);
  errno = saved;
}

}  // namespace tolva::base
