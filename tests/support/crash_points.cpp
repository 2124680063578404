#include "tests/support/crash_points.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "src/base/fs_seam.hpp"

namespace tolva::testing {

namespace {

std::vector<std::string> read_acks(int fd) {
  std::string all;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<std::string> acks;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\n', at);
    if (end == std::string::npos) break;  // a report cut by the kill was never acknowledged
    acks.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return acks;
}

}  // namespace

std::uint64_t run_crash_points(const std::function<bool(const Acknowledge&)>& sequence,
                               const std::function<void(const CrashPoint&)>& check, std::uint64_t max_calls) {
  std::uint64_t tried = 0;
  for (std::uint64_t n = 1; n <= max_calls; ++n) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return tried;
    }
    const pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      return tried;
    }
    if (child == 0) {
      ::close(pipe_fds[0]);
      const int ack_fd = pipe_fds[1];
      base::set_fs_call_hook(base::kill_at_nth_fs_call(n));
      const Acknowledge ack = [ack_fd](const std::string& step) {
        const std::string line = step + "\n";
        // One write of a short line to a pipe is atomic: the report is whole or absent.
        if (::write(ack_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
      };
      const bool ok = sequence(ack);
      ::_exit(ok ? 0 : 3);
    }
    ::close(pipe_fds[1]);
    CrashPoint point;
    point.call = n;
    point.acked = read_acks(pipe_fds[0]);
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      point.finished = true;
      check(point);
      return tried;
    }
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      ADD_FAILURE() << "the child stopped at seam call " << n << " ended otherwise (status " << status << ")";
      return tried;
    }
    ++tried;
    check(point);
    if (::testing::Test::HasFatalFailure()) return tried;
  }
  ADD_FAILURE() << "the sequence did not finish within " << max_calls << " seam calls";
  return tried;
}

}  // namespace tolva::testing
