/*
 * Starts a child with fork and exec, moves bytes over its pipes and collects its exit status.
 * spawn does its allocating before the fork and learns of a failed exec through a report pipe.
 * From then on reaped_ and status_ steer the rest: try_wait may record status_ while the child
 * stays unreaped, and wait sets reaped_, after which signals and kills do nothing. Destroying or
 * assigning over an object ends a child it still owns. run_captured drives these steps under one
 * cap and deadline; reap_in_background hands the wait to a detached thread.
 */
#include "src/base/child_process.hpp"
#include "src/base/proc_text.hpp"
#include "src/base/result.hpp"
#include "src/base/spawn_support.hpp"
#include "src/base/thread.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

extern char** environ;

namespace tolva::base {

namespace {

using std::chrono::milliseconds;

// An error_number of 0 means no errno belongs to the failure, and message() then adds no system
// text.
std::unexpected<ChildError> fail(ChildFailure kind, int error_number = 0) {
  return std::unexpected(ChildError{kind, error_number});
}

// The kernel sets close-on-exec on a pidfd, so it does not pass into programs started later.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// With a null siginfo the kernel fills in the sender as kill() would.
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Closes every descriptor from `first` on but those in `keep` (ascending, each >= first, -1 entries
// ignored). close_range keeps them; the loop is for kernels without close_range.
void close_descriptors_from(int first, const int (&keep)[2]) {
  // Walks the gaps between the kept descriptors. With first 3 and keep {7, 9} it closes 3 to 6,
  // then 8, then 10 and up. Equal entries {7, 7} work too: the second is below `from` by then and
  // is skipped.
  bool done = true;
  int from = first;
  for (int kept : keep) {
    if (kept < from) continue;
    if (kept > from) done = done && ::syscall(SYS_close_range, from, kept - 1, 0) == 0;
    from = kept + 1;
  }
  done = done && ::syscall(SYS_close_range, from, ~0U, 0) == 0;
  if (done) return;
  struct rlimit lim {};
  rlim_t top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) top = lim.rlim_cur;
  // Starts again at `first` even if some ranges were closed above; closing a closed descriptor
  // only fails with EBADF, which is ignored.
  for (rlim_t fd = static_cast<rlim_t>(first); fd < top; ++fd) {
    if (static_cast<int>(fd) != keep[0] && static_cast<int>(fd) != keep[1]) ::close(static_cast<int>(fd));
  }
}

// A close-on-exec copy of `fd` at 4 or above, clear of the standard descriptors and of 3, which the child
// may fill with the passed descriptor.
UniqueFd above_three(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 4)); }

bool set_nonblocking(int fd) {
  // Reads the flags first, since F_SETFL replaces the whole set and would drop other flags such as
  // O_APPEND.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// For example SpawnFailed with ENOENT gives "child could not be started: No such file or
// directory".
std::string ChildError::message() const {
  std::string what;
  switch (kind) {
    case ChildFailure::SpawnFailed: what = "child could not be started"; break;
    case ChildFailure::NoPipe: what = "stream not piped"; break;
    case ChildFailure::Timeout: what = "child still running at the deadline"; break;
    case ChildFailure::OutputTimeout: what = "child output not finished by the deadline"; break;
    case ChildFailure::OutputTooLarge: what = "child output over its cap"; break;
    case ChildFailure::ReadFailed: what = "reading from the child failed"; break;
    case ChildFailure::WriteFailed: what = "writing to the child failed"; break;
    case ChildFailure::EndOfStream: what = "child stream ended"; break;
    case ChildFailure::WaitFailed: what = "waiting for the child failed"; break;
    case ChildFailure::SignalFailed: what = "signalling the child failed"; break;
  }
  if (error_number != 0) what += std::string(": ") + std::strerror(error_number);
  return what;
}

bool ExitStatus::exited() const { return WIFEXITED(raw); }
// Holds a meaning only when exited() is true; likewise signal() only when signaled() is true. The
// macros just pick bits out of `raw`.
int ExitStatus::exit_code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }

// Takes the ids of parent, group and session and the start time from stat, and the user, group and
// tracer ids from status. A field that is missing or does not parse fails the whole call, so a
// caller gets no half-filled identity.
ChildResult<ProcessIdentity> read_process_identity(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  auto stat_text = read_proc_text(base + "/stat");
  auto status_text = read_proc_text(base + "/status");
  if (!stat_text || !status_text) return fail(ChildFailure::ReadFailed, ENOENT);
  // The command name is in parentheses and may hold anything: fields start after the last ")".
  const std::size_t close = stat_text->rfind(')');
  if (close == std::string::npos) return fail(ChildFailure::ReadFailed, EINVAL);
  const auto fields = split_blank(std::string_view(*stat_text).substr(close + 1));
  // fields[0] is field 3 (state); the start time is field 22.
  if (fields.size() < 20 || fields[0].size() != 1) return fail(ChildFailure::ReadFailed, EINVAL);
  ProcessIdentity id;
  id.pid = pid;
  id.state = fields[0][0];
  // The index is the stat field number less 3: parent is field 4, group 5, session 6, and the
  // start time, field 22, is fields[19]. Hence the check for at least 20 fields.
  if (!parse_whole_number(fields[1], id.parent_pid) || !parse_whole_number(fields[2], id.process_group) ||
      !parse_whole_number(fields[3], id.session) || !parse_whole_number(fields[19], id.start_ticks)) {
    return fail(ChildFailure::ReadFailed, EINVAL);
  }
  bool have_uid = false, have_gid = false, have_tracer = false;
  std::string_view rest = *status_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a newline leaves `rest` empty, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // "Uid:" and "Gid:" lines hold the real, effective, saved and file-system ids.
    auto three = [&](std::string_view prefix, std::uint32_t& real, std::uint32_t& effective, std::uint32_t& saved) {
      if (!line.starts_with(prefix)) return false;
      auto values = split_blank(line.substr(prefix.size()));
      // A line with the right prefix but a wrong count or a bad number gives false, so its have_
      // flag stays unset and the check after the loop fails the call.
      return values.size() == 4 && parse_whole_number(values[0], real) && parse_whole_number(values[1], effective) &&
             parse_whole_number(values[2], saved);
    };
    if (three("Uid:", id.uid, id.effective_uid, id.saved_uid)) have_uid = true;
    if (three("Gid:", id.gid, id.effective_gid, id.saved_gid)) have_gid = true;
    if (line.starts_with("TracerPid:")) {
      auto values = split_blank(line.substr(10));
      have_tracer = values.size() == 1 && parse_whole_number(values[0], id.tracer);
    }
  }
  if (!have_uid || !have_gid || !have_tracer) return fail(ChildFailure::ReadFailed, EINVAL);
  return id;
}

// Control passes through four stages: build strings and descriptors, fork, set up the child and
// exec, then wait in the parent for the exec's outcome. It returns a child only once the exec has
// succeeded; a child that failed on the way is reaped here.
ChildResult<ChildProcess> ChildProcess::spawn(const ChildSpec& spec) {
  // The argument and environment arrays are built before the fork because the child may not
  // allocate: another thread could have held the heap lock at the fork, and in the child nobody
  // would release it.
  CStrings argv;
  argv.storage.push_back(spec.arg0.value_or(spec.program));
  for (const auto& a : spec.args) argv.storage.push_back(a);
  CStrings envp;
  // spec.environment is used only when the environment is not inherited; the two are not merged.
  if (spec.inherit_environment) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) envp.storage.emplace_back(*e);
  } else {
    for (const auto& [name, value] : spec.environment) envp.storage.push_back(name + "=" + value);
  }
  std::string program = spec.program;
  std::string cwd = spec.working_directory.value_or("");
  const bool change_dir = spec.working_directory.has_value();
  char* const* argv_ptr = argv.get();
  char* const* envp_ptr = envp.get();

  // If the parent runs with descriptor 0 closed, open may return 0, which the child's dup2 calls
  // would overwrite. So the descriptor is lifted before it can serve as a source.
  UniqueFd dev_null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!dev_null || !lift_above_stdio(dev_null)) return fail(ChildFailure::SpawnFailed, errno);

  // Child ends (dup2-ed onto 0..2) and parent ends of each stream.
  UniqueFd child_in, child_out, child_err, parent_in, parent_out, parent_err;
  // Makes a pipe only for a stream in Pipe mode; otherwise both ends stay empty, and reads or
  // writes of that stream later answer NoPipe. child_reads is true for stdin alone, where the
  // child gets the read end.
  auto prepare = [&](StdioMode mode, bool child_reads, UniqueFd& child_end, UniqueFd& parent_end) {
    if (mode != StdioMode::Pipe) return true;
    UniqueFd r, w;
    if (!make_pipe(r, w)) return false;
    child_end = child_reads ? std::move(r) : std::move(w);
    parent_end = child_reads ? std::move(w) : std::move(r);
    return true;
  };
  if (!prepare(spec.stdin_mode, true, child_in, parent_in) ||
      !prepare(spec.stdout_mode, false, child_out, parent_out) ||
      !prepare(spec.stderr_mode, false, child_err, parent_err)) {
    return fail(ChildFailure::SpawnFailed, errno);
  }
  UniqueFd report_read, report_write;
  if (!make_pipe(report_read, report_write)) return fail(ChildFailure::SpawnFailed, errno);
  // At 3 the report pipe would be overwritten by the passed descriptor, and the parent would take
  // the resulting end of stream for a successful exec.
  if (report_write.get() < 4) {
    report_write = above_three(report_write.get());
    if (!report_write) return fail(ChildFailure::SpawnFailed, errno);
  }
  UniqueFd program_fd, passed_fd;
  // A negative descriptor in the spec means none. The child works from copies, so the caller's own
  // descriptors stay open and unchanged in the parent.
  if (spec.program_fd >= 0 && !(program_fd = above_three(spec.program_fd))) return fail(ChildFailure::SpawnFailed, errno);
  if (spec.passed_fd >= 0 && !(passed_fd = above_three(spec.passed_fd))) return fail(ChildFailure::SpawnFailed, errno);
  const int exec_fd = program_fd.get();
  const int pass_fd = passed_fd.get();

  // Inherit answers the stream's own number, so source and target are equal and the child skips
  // the dup2, keeping the parent's stream.
  auto source_for = [&](StdioMode mode, const UniqueFd& piped, int own) {
    switch (mode) {
      case StdioMode::Null: return dev_null.get();
      case StdioMode::Pipe: return piped.get();
      case StdioMode::Inherit: return own;
    }
    return own;
  };
  const int src_in = source_for(spec.stdin_mode, child_in, 0);
  const int src_out = source_for(spec.stdout_mode, child_out, 1);
  const int src_err = source_for(spec.stderr_mode, child_err, 2);
  const int report_fd = report_write.get();
  const bool new_group = spec.new_process_group;
  const bool trace_me = spec.trace_me;
  const std::vector<ResourceLimit>& limits = spec.limits;

  // Block every signal across the fork so no handler of ours runs in the child before its
  // dispositions are reset.
  const sigset_t previous = block_signals_for_fork();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    if (new_group && ::setpgid(0, 0) != 0) child_fail(report_fd, errno);
    // Runs while signals are still blocked from before the fork, so no inherited handler can run
    // first.
    reset_signals_in_child();
    // The standard streams are filled before descriptor 3 is, because a pipe end may itself sit at
    // 3 and must be copied from there before it is overwritten.
    if (src_in != 0 && ::dup2(src_in, 0) < 0) child_fail(report_fd, errno);
    if (src_out != 1 && ::dup2(src_out, 1) < 0) child_fail(report_fd, errno);
    if (src_err != 2 && ::dup2(src_err, 2) < 0) child_fail(report_fd, errno);
    if (change_dir && ::chdir(cwd.c_str()) != 0) child_fail(report_fd, errno);
    for (const auto& limit : limits) {
      struct rlimit value {limit.soft, limit.hard};
      if (::setrlimit(static_cast<__rlimit_resource_t>(limit.resource), &value) != 0) child_fail(report_fd, errno);
    }
    // dup2 leaves close-on-exec clear on descriptor 3, so the passed descriptor survives the exec.
    if (pass_fd >= 0 && ::dup2(pass_fd, 3) < 0) child_fail(report_fd, errno);
    // Sorted as close_descriptors_from needs it. Report 7 and program 5 give {5, 7}; without a
    // program descriptor both entries are the report pipe, since the max with -1 is the report as
    // well.
    const int keep[2] = {std::min(report_fd, exec_fd < 0 ? report_fd : exec_fd), std::max(report_fd, exec_fd)};
    // Starts at 4 when 3 carries the passed descriptor, otherwise at 3. The report pipe is kept so
    // that a failure in the steps after this can still be told.
    close_descriptors_from(pass_fd >= 0 ? 4 : 3, keep);
    // Asked for right before the exec: a traced child is stopped with SIGTRAP when its exec
    // succeeds, which is where the tracing parent takes over.
    if (trace_me && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) child_fail(report_fd, errno);
    if (exec_fd >= 0) {
      ::syscall(SYS_execveat, exec_fd, "", argv_ptr, envp_ptr, AT_EMPTY_PATH);
    } else {
      ::execve(program.c_str(), argv_ptr, envp_ptr);
    }
    // Reached only when the exec failed, since a successful one does not return.
    child_fail(report_fd, errno);
  }
  // Saved before the mask is restored, as that call may change errno.
  int fork_errno = errno;
  restore_signal_mask(previous);
  if (pid < 0) return fail(ChildFailure::SpawnFailed, fork_errno);

  // Also from the parent, so a group kill right after spawn cannot miss a child not yet scheduled.
  if (new_group) ::setpgid(pid, pid);
  // The parent must drop its write end before reading the report, or the read below would not see
  // end of file after a successful exec. Dropping the child's pipe ends likewise lets stdout and
  // stderr reach their end when the child closes them.
  report_write.reset();
  child_in.reset();
  child_out.reset();
  child_err.reset();
  dev_null.reset();

  // From here the object owns the child, so a return that does not hand it out still ends and
  // reaps it through the destructor.
  ChildProcess child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.own_group_ = new_group;
  // The pid cannot be recycled before we reap it, so opening the pidfd now names this very child.
  int pidfd = pidfd_open(pid);
  // A failed pidfd_open is not an error: signal() then falls back to kill with the pid.
  if (pidfd >= 0) child.pidfd_.reset(pidfd);

  int exec_errno = 0;
  ssize_t got;
  // Blocks until the exec succeeds, closing the write end so the read gives 0, or until the child
  // writes its errno. A full int is that errno; a short or failed read is reported as EIO.
  do {
    got = ::read(report_read.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got != 0) {
    // The child reported a failure before or at exec (or the report itself broke): reap it.
    int error_number = got == static_cast<ssize_t>(sizeof exec_errno) ? exec_errno : EIO;
    child.kill_and_reap();
    return fail(ChildFailure::SpawnFailed, error_number);
  }
  child.stdin_ = std::move(parent_in);
  child.stdout_ = std::move(parent_out);
  child.stderr_ = std::move(parent_err);
  return child;
}

// Leaves `other` with pid_ -1 and reaped_ true, so its destructor neither kills nor waits for the
// child that now belongs here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      own_group_(other.own_group_),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      read_buffer_(std::move(other.read_buffer_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // A child this object still owns is ended first; overwriting pid_ without that would leave it
    // running or as a zombie with no owner.
    release_all();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    own_group_ = other.own_group_;
    reaped_ = std::exchange(other.reaped_, true);
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    read_buffer_ = std::move(other.read_buffer_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release_all(); }

// Closes the pipes before dealing with the process. The wait inside can block until the child is
// gone, but a child not yet seen ended has been sent SIGKILL by then.
void ChildProcess::release_all() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !reaped_) {
    // A child seen ended is only reaped; one still running is killed first (with its group).
    if (status_) {
      reap();
    } else {
      kill_and_reap();
    }
  }
  pidfd_.reset();
}

// Blocks while the pipe is full, with no deadline of its own.
ChildResult<void> ChildProcess::write_stdin(std::string_view bytes) {
  if (!stdin_) return fail(ChildFailure::NoPipe);
  // A reader that went away comes back as EPIPE, not as a signal.
  auto written = [&] {
    SigpipeHeld held;
    auto result = write_all(stdin_.get(), bytes);
    if (!result && result.error().error_number == EPIPE) held.drop_raised();
    return result;
  }();
  if (!written) return fail(ChildFailure::WriteFailed, written.error().error_number);
  return {};
}

// Returns one line with its newline, at most `cap` bytes in all. Bytes read past the newline stay
// in read_buffer_ for the next call. At end of stream an unfinished line is not returned: it stays
// in the buffer and the answer is EndOfStream.
ChildResult<std::string> ChildProcess::read_line(std::size_t cap, const Clock& clock,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::chrono::nanoseconds interval) {
  if (!stdout_) return fail(ChildFailure::NoPipe);
  if (!set_nonblocking(stdout_.get())) return fail(ChildFailure::ReadFailed, errno);
  for (;;) {
    std::size_t newline = read_buffer_.find('\n');
    // With cap 8 a newline at index 7 is accepted, a line of 8 bytes. Eight buffered bytes without
    // a newline are OutputTooLarge, and that check also keeps `want` below from being 0 or
    // wrapping.
    if (newline != std::string::npos && newline < cap) {
      std::string line = read_buffer_.substr(0, newline + 1);
      read_buffer_.erase(0, newline + 1);
      return line;
    }
    if (read_buffer_.size() >= cap) return fail(ChildFailure::OutputTooLarge);
    char chunk[4096];
    std::size_t want = std::min(sizeof chunk, cap - read_buffer_.size());
    ssize_t n = ::read(stdout_.get(), chunk, want);
    if (n > 0) {
      read_buffer_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return fail(ChildFailure::EndOfStream);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(ChildFailure::ReadFailed, errno);
    // Looked at only when no data is ready, so a line already in the pipe is still returned after
    // the deadline.
    if (clock.monotonic_now() >= deadline) return fail(ChildFailure::Timeout);
    clock.sleep_for(interval);
  }
}

// Empty means the child has not been seen to end. Once an end is seen it is kept in status_, so
// later calls answer without a system call, while the child remains a zombie until wait() or
// reap().
ChildResult<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (reaped_) return std::optional<ExitStatus>{};
  siginfo_t info {};
  int r;
  do {
    // With WNOHANG waitid also returns 0 when nothing has ended; a pid still 0 afterwards tells
    // that case apart.
    info.si_pid = 0;
    // WNOWAIT: look without reaping, so the pid and its group id stay ours until reap().
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(ChildFailure::WaitFailed, errno);
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  ExitStatus status;
  switch (info.si_code) {
    // Rebuilds the status word waitpid would give, so the ExitStatus macros work on it. Exit code
    // 3 becomes 0x300, a kill by signal 9 becomes 9, and signal 11 with a core dump becomes 11 |
    // 0x80 = 139.
    case CLD_EXITED: status.raw = (info.si_status & 0xff) << 8; break;
    case CLD_KILLED: status.raw = info.si_status & 0x7f; break;
    case CLD_DUMPED: status.raw = (info.si_status & 0x7f) | 0x80; break;
    default: return std::optional<ExitStatus>{};
  }
  status_ = status;
  return status_;
}

// Passing the deadline is an empty value, not an error, and the child is left running. The child
// is looked at before the clock, so a deadline already past still gets one look.
ChildResult<std::optional<ExitStatus>> ChildProcess::wait_until(const Clock& clock,
                                                                std::chrono::steady_clock::time_point deadline,
                                                                std::chrono::nanoseconds interval) {
  for (;;) {
    auto status = try_wait();
    if (!status || *status) return status;
    if (clock.monotonic_now() >= deadline) return std::optional<ExitStatus>{};
    clock.sleep_for(interval);
  }
}

// Blocks without a deadline and is the one place that reaps. A second call returns the stored
// status; a child whose earlier wait failed in kill_and_reap has none and gives ECHILD.
ChildResult<ExitStatus> ChildProcess::wait() {
  if (reaped_) {
    if (status_) return *status_;
    return fail(ChildFailure::WaitFailed, ECHILD);
  }
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(ChildFailure::WaitFailed, errno);
  reaped_ = true;
  status_ = ExitStatus{raw};
  return *status_;
}

void ChildProcess::reap() {
  if (reaped_ || pid_ <= 0) return;
  (void)wait();
}

// Does nothing and succeeds once the child is reaped, because its pid may by then belong to
// another process. Before that even the kill fallback is sound, as an unreaped pid is not reused.
ChildResult<void> ChildProcess::signal(int sig) {
  if (reaped_ || pid_ <= 0) return {};
  int r = pidfd_ ? pidfd_send_signal(pidfd_.get(), sig) : ::kill(pid_, sig);
  if (r != 0) return fail(ChildFailure::SignalFailed, errno);
  return {};
}

// For a child already reaped this only returns the stored status. Otherwise it kills and then
// blocks until the child is collected.
std::optional<ExitStatus> ChildProcess::kill_and_reap() {
  if (reaped_ || pid_ <= 0) return status_;
  // The leader is not reaped yet, so the group id still names its group and nothing else.
  if (own_group_) ::kill(-pid_, SIGKILL);
  (void)signal(SIGKILL);
  auto status = wait();
  if (!status) {
    // Marked reaped even though the wait failed, so the destructor does not try again and no later
    // signal goes to a pid that may no longer be ours.
    reaped_ = true;
    return std::nullopt;
  }
  return *status;
}

ChildResult<ProcessIdentity> ChildProcess::identity() const {
  // A reaped pid could name a stranger's /proc entry, so it is not looked up.
  if (reaped_ || pid_ <= 0) return fail(ChildFailure::ReadFailed, ESRCH);
  return read_process_identity(pid_);
}

// Alternates between draining stdout and looking for the child's end until both are done, the cap
// is passed or the deadline is reached. Returns from inside the loop that report a failure kill
// and reap the child first.
ChildResult<CapturedRun> run_captured(const ChildSpec& spec, std::size_t output_cap, const Clock& clock,
                                      std::chrono::steady_clock::time_point deadline) {
  ChildSpec piped = spec;
  piped.stdout_mode = StdioMode::Pipe;
  auto child = ChildProcess::spawn(piped);
  if (!child) return propagate(child);
  UniqueFd out = child->take_stdout();
  if (!out) return fail(ChildFailure::NoPipe);
  if (!set_nonblocking(out.get())) return fail(ChildFailure::ReadFailed, errno);
  // A larger pipe lets a big answer arrive in a few rounds; the default size still works.
  ::fcntl(out.get(), F_SETPIPE_SZ, 1 << 20);

  std::string output;
  bool end_of_output = false;
  bool exited = false;
  // One byte past the cap tells too much output from output that just fits: with cap 100 up to 101
  // bytes are read, and only the 101st fails. It also keeps `want` above 0 while the size is
  // within the cap, as a read of 0 bytes would look like end of output.
  const std::size_t read_limit = output_cap == SIZE_MAX ? output_cap : output_cap + 1;
  for (;;) {
    bool progressed = false;
    while (out) {
      char chunk[65536];
      std::size_t want = std::min(sizeof chunk, read_limit - output.size());
      ssize_t n = ::read(out.get(), chunk, want);
      if (n > 0) {
        output.append(chunk, static_cast<std::size_t>(n));
        progressed = true;
        if (output.size() > output_cap) {
          // Over the cap the answer is known: waiting for a child that keeps running (or ignores the
          // closed pipe) would turn it into a time-out. The group goes with it.
          child->kill_and_reap();
          return fail(ChildFailure::OutputTooLarge);
        }
        continue;
      }
      if (n == 0) {
        end_of_output = true;
        out.reset();
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Copied before kill_and_reap, whose system calls may overwrite errno.
      int error_number = errno;
      child->kill_and_reap();
      return fail(ChildFailure::ReadFailed, error_number);
    }
    if (!exited) {
      auto status = child->try_wait();
      if (!status) {
        int error_number = status.error().error_number;
        child->kill_and_reap();
        return fail(ChildFailure::WaitFailed, error_number);
      }
      exited = status->has_value();
    }
    // Neither sign is enough alone: a child can close stdout and run on, or exit while a process
    // it started still holds the pipe.
    if (exited && end_of_output) break;
    if (clock.monotonic_now() >= deadline) {
      // Killing the group also ends whatever the child left behind holding the pipe.
      child->kill_and_reap();
      // OutputTimeout means the child ended but its pipe did not; a child still running is Timeout
      // even if its output had ended.
      return fail(exited ? ChildFailure::OutputTimeout : ChildFailure::Timeout);
    }
    // Sleeps only after a round that brought no bytes, so steady output is read without pauses.
    if (!progressed) clock.sleep_for(milliseconds(10));
  }
  // try_wait has already seen the end without reaping, so this collects the child without a real
  // wait.
  auto status = child->wait();
  if (!status) return propagate(status);
  return CapturedRun{*status, std::move(output)};
}

// On true `child` is left empty and the thread owns the process, with its remaining pipes, until
// it ends. On false the caller still owns it.
bool reap_in_background(ChildProcess& child, std::string_view thread_name) {
  // Shared, so the thread's function can hold the child while this one keeps a way to take it back
  // if the thread does not start.
  auto owned = std::make_shared<ChildProcess>(std::move(child));
  if (!start_detached(thread_name, [owned] { (void)owned->wait(); })) {
    child = std::move(*owned);
    return false;
  }
  return true;
}

}  // namespace tolva::base
