#include "tests/support/crash_points.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "src/base/fs_seam.hpp"
#include "tests/support/lone_fork.hpp"
#include "tests/support/test_child.hpp"

namespace tolva::testing {

namespace {

constexpr const char* kStopAtVariable = "TOLVA_CRASH_POINT_STOP_AT";
constexpr int kChildAckFd = 3;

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

// In the child: stops at seam call `n`, reports to `ack_fd`, runs the sequence and ends the process.
[[noreturn]] void run_as_child(const std::function<bool(const Acknowledge&)>& sequence, std::uint64_t n, int ack_fd) {
  base::set_fs_call_hook(base::kill_at_nth_fs_call(n));
  const Acknowledge ack = [ack_fd](const std::string& step) {
    const std::string line = step + "\n";
    // One write of a short line to a pipe is atomic: the report is whole or absent.
    if (::write(ack_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
  };
  const bool ok = sequence(ack);
  ::_exit(ok ? 0 : 3);
}

// Starts the child that stops at seam call n, with the write end of the report pipe; answers its wait
// status once it ended (after the reports were read), or nullopt when it could not be started.
using StartChild = std::function<std::function<std::optional<int>()>(std::uint64_t n, int ack_write)>;

std::uint64_t run_points(const StartChild& start, const std::function<void(const CrashPoint&)>& check,
                         std::uint64_t max_calls) {
  std::uint64_t tried = 0;
  for (std::uint64_t n = 1; n <= max_calls; ++n) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return tried;
    }
    auto wait = start(n, pipe_fds[1]);
    ::close(pipe_fds[1]);
    if (!wait) {
      ::close(pipe_fds[0]);
      return tried;
    }
    CrashPoint point;
    point.call = n;
    point.acked = read_acks(pipe_fds[0]);
    ::close(pipe_fds[0]);
    const std::optional<int> status = wait();
    if (!status) return tried;
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
      point.finished = true;
      check(point);
      return tried;
    }
    if (!WIFSIGNALED(*status) || WTERMSIG(*status) != SIGKILL) {
      ADD_FAILURE() << "the child stopped at seam call " << n << " ended otherwise (status " << *status << ")";
      return tried;
    }
    ++tried;
    check(point);
    if (::testing::Test::HasFatalFailure()) return tried;
  }
  ADD_FAILURE() << "the sequence did not finish within " << max_calls << " seam calls";
  return tried;
}

}  // namespace

std::uint64_t run_crash_points(const std::function<bool(const Acknowledge&)>& sequence,
                               const std::function<void(const CrashPoint&)>& check, std::uint64_t max_calls) {
  const StartChild start = [&](std::uint64_t n, int ack_write) -> std::function<std::optional<int>()> {
    // The child runs the whole sequence (allocations, locks, stores): it may only come from a process with
    // one thread.
    const pid_t child = fork_single_threaded();
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      return {};
    }
    if (child == 0) run_as_child(sequence, n, ack_write);
    return [child]() -> std::optional<int> {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
          ADD_FAILURE() << "waitpid failed";
          return std::nullopt;
        }
      }
      return status;
    };
  };
  return run_points(start, check, max_calls);
}

std::uint64_t run_crash_points_in_exec(const std::string& child_test, const ChildEnvironment& environment,
                                       const std::function<void(const CrashPoint&)>& check, std::uint64_t max_calls) {
  const StartChild start = [&](std::uint64_t n, int ack_write) -> std::function<std::optional<int>()> {
    ChildEnvironment with_stop = environment;
    with_stop.emplace_back(kStopAtVariable, std::to_string(n));
    auto child = spawn_test_child(child_test, with_stop, ack_write);
    if (!child) {
      ADD_FAILURE() << "the child could not be started: " << child.error().message();
      return {};
    }
    auto owned = std::make_shared<base::ChildProcess>(std::move(*child));
    return [owned]() -> std::optional<int> {
      auto status = owned->wait();
      if (!status) {
        ADD_FAILURE() << "waiting for the child failed: " << status.error().message();
        return std::nullopt;
      }
      return status->raw;
    };
  };
  return run_points(start, check, max_calls);
}

void run_crash_point_child(const std::function<bool(const Acknowledge&)>& sequence) {
  const char* stop_at = std::getenv(kStopAtVariable);
  if (stop_at == nullptr) {
    ADD_FAILURE() << "run only as the child of run_crash_points_in_exec";
    return;
  }
  run_as_child(sequence, std::strtoull(stop_at, nullptr, 10), kChildAckFd);
}

}  // namespace tolva::testing
