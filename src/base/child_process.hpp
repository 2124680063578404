#pragma once

// Child processes started from an argument vector with execve (never a shell, never a PATH search), with
// an explicit environment, and always reaped: a ChildProcess that goes away while its child still runs
// kills it (with its process group when it has one) and waits for it, so no zombie is ever left behind.
//
// Signals go through a pidfd, and a finished child is only observed (waitid WNOWAIT) until it is reaped,
// so its pid (and its process group id) cannot be recycled while this object can still signal it.
//
// Failures are neutral `ChildError` values; each caller maps them to its own texts.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/private_fs.hpp"

namespace tolva::base {

enum class StdioMode {
  Null,     // /dev/null
  Pipe,     // a pipe whose parent end this object holds (close-on-exec in the parent)
  Inherit,  // the parent's own descriptor
};

struct ResourceLimit {
  int resource = 0;  // RLIMIT_*
  rlim_t soft = 0;
  rlim_t hard = 0;
};

struct ChildSpec {
  std::string program;             // a path handed to execve as it is
  // When set, the program runs from this descriptor (execveat with an empty path), not from `program`,
  // which then only serves as argv[0]'s default: what runs is the file the caller opened and checked.
  int program_fd = -1;
  // When set, this descriptor is handed to the child as descriptor 3 (for example a checked script that the
  // child reads as /dev/fd/3); every other descriptor above 2 is still closed.
  int passed_fd = -1;
  std::vector<std::string> args;   // argv[1...]
  std::optional<std::string> arg0; // argv[0]; the program path when not given
  // The child's whole environment ("NAME", "value"). Cleared by default; with `inherit_environment` the
  // parent's environment is passed instead and `environment` is ignored.
  std::vector<std::pair<std::string, std::string>> environment;
  bool inherit_environment = false;
  std::optional<std::string> working_directory;  // inherited when not given
  bool new_process_group = false;                 // setpgid(0, 0): the child leads its own group
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Null;
  std::vector<ResourceLimit> limits;  // setrlimit in the child before exec
  // PTRACE_TRACEME before exec: the child stops with SIGTRAP at its exec, before running an instruction.
  // The caller then inspects and resumes it (PTRACE_CONT) itself.
  bool trace_me = false;
};

enum class ChildFailure {
  SpawnFailed,     // pipes, fork or exec failed (error_number says why; an exec failure comes from the child)
  NoPipe,          // the stream asked for was not piped or was already taken/closed
  Timeout,         // still running at the deadline
  OutputTimeout,   // exited, but its output did not reach end of file by the deadline
  OutputTooLarge,  // more than the cap arrived
  ReadFailed,
  WriteFailed,
  EndOfStream,     // end of file before the expected bytes
  WaitFailed,
  SignalFailed,
};

struct ChildError {
  ChildFailure kind = ChildFailure::SpawnFailed;
  int error_number = 0;
  std::string message() const;
  bool operator==(const ChildError&) const = default;
};

template <class T>
using ChildResult = std::expected<T, ChildError>;

// A wait status as waitpid reports it.
struct ExitStatus {
  int raw = 0;
  bool exited() const;
  int exit_code() const;  // meaningful when exited()
  bool signaled() const;
  int signal() const;  // meaningful when signaled()
  bool success() const { return exited() && exit_code() == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// Who a pid is right now, from /proc/PID/stat (ids, state, start time) and /proc/PID/status (every user
// and group id, the tracer). `start_ticks` is the start time in clock ticks after boot: a recycled pid
// shows another start time.
struct ProcessIdentity {
  pid_t pid = 0;
  pid_t parent_pid = 0;
  pid_t process_group = 0;
  pid_t session = 0;
  std::uint32_t uid = 0;  // real user id
  std::uint32_t effective_uid = 0;
  std::uint32_t saved_uid = 0;
  std::uint32_t gid = 0;  // real group id
  std::uint32_t effective_gid = 0;
  std::uint32_t saved_gid = 0;
  pid_t tracer = 0;  // the process tracing it, 0 when none
  std::uint64_t start_ticks = 0;
  char state = '?';  // R, S, D, Z, T (stopped), t (traced stop), ...
  bool operator==(const ProcessIdentity&) const = default;
};
// The one reader of a process's identity. A pid that is gone, or files that do not read as the kernel
// writes them, answer ReadFailed.
ChildResult<ProcessIdentity> read_process_identity(pid_t pid);

class ChildProcess {
 public:
  // Forks and execs `spec`. Every descriptor above 2 is closed in the child; the parent ends of pipes are
  // close-on-exec. When the exec fails, the child is reaped and SpawnFailed carries the exec's errno.
  static ChildResult<ChildProcess> spawn(const ChildSpec& spec);

  ~ChildProcess();  // kill_and_reap() unless already reaped
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }  // -1 when the kernel has no pidfd_open
  bool own_process_group() const { return own_group_; }

  // Parent ends of the piped streams (-1 when not piped or taken).
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  void close_stdin() { stdin_.reset(); }
  void close_stdout() { stdout_.reset(); read_buffer_.clear(); }

  // Writes all of `bytes` to the child's standard input (blocking; SIGPIPE is not raised: a closed
  // reader is WriteFailed with EPIPE).
  ChildResult<void> write_stdin(std::string_view bytes);

  // Reads standard output up to and including the next line feed. A line longer than `cap` bytes (its
  // line feed included) is OutputTooLarge, and no more than `cap` bytes are ever buffered; end of file first is EndOfStream; `deadline` passing on `clock` is Timeout. Polls
  // every `interval`. Bytes after the line are kept for the next call.
  ChildResult<std::string> read_line(std::size_t cap, const Clock& clock,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::chrono::nanoseconds interval = std::chrono::milliseconds(10));

  // Whether the child has ended, without blocking and without reaping it: nullopt while it runs.
  ChildResult<std::optional<ExitStatus>> try_wait();
  // Polls try_wait every `interval` on `clock` until the child ends (its status) or the deadline passes
  // (nullopt).
  ChildResult<std::optional<ExitStatus>> wait_until(const Clock& clock,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    std::chrono::nanoseconds interval = std::chrono::milliseconds(10));
  // Blocks until the child ends and reaps it.
  ChildResult<ExitStatus> wait();

  // Sends `sig` to the child only (through the pidfd). Does nothing once the child is reaped.
  ChildResult<void> signal(int sig);
  // SIGKILL to the whole process group (when the child leads one; a group outlives its leader while any
  // member lives), then SIGKILL to the child, then waits for it and reaps it. Errors along the way are
  // ignored; answers the final status (nullopt when the child was already reaped).
  std::optional<ExitStatus> kill_and_reap();
  // Reaps a child that has ended (after try_wait/wait_until saw it end). Does nothing when reaped.
  void reap();

  bool reaped() const { return reaped_; }
  // Identity of the running child (fails once reaped).
  ChildResult<ProcessIdentity> identity() const;

 private:
  ChildProcess() = default;
  void release_all();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool own_group_ = false;
  bool reaped_ = true;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::string read_buffer_;
};

// Leaves `child` running on its own: a detached thread named `thread_name` waits for its end and reaps it.
// False, with the process still `child`'s, when no thread could be started for it.
bool reap_in_background(ChildProcess& child, std::string_view thread_name);

// One run with captured standard output: start, read standard output (at most `output_cap` + 1 bytes are
// ever read), wait for the exit until `deadline` on `clock`, polled every 10 ms.
//  - still running at the deadline: the group (or child) is killed and reaped, Timeout;
//  - exited, but standard output not at end of file by the deadline (something the child left behind
//    still holds it): killed with its group, OutputTimeout;
//  - more than `output_cap` bytes: OutputTooLarge as soon as they arrive, the group (or child) killed and
//    reaped at once, whatever the exit status would have been; exactly the cap passes;
//  - otherwise the exit status and the bytes.
// The child is always reaped and every descriptor closed before this returns.
struct CapturedRun {
  ExitStatus status;
  std::string output;
};
ChildResult<CapturedRun> run_captured(const ChildSpec& spec, std::size_t output_cap, const Clock& clock,
                                      std::chrono::steady_clock::time_point deadline);

}  // namespace tolva::base
