// Supervised module service children: the start with its checks at the exec stop, the watch loop, and the
// kill, reap and fail-closed paths. Everything that touches the child with ptrace or waitpid runs on its
// worker thread.

#include "src/constellation/service_supervision.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "src/base/bounded_read.hpp"
#include "src/base/child_process.hpp"
#include "src/base/digest.hpp"
#include "src/base/proc_text.hpp"
#include "src/base/result.hpp"
#include "src/base/spawn_support.hpp"
#include "src/constellation/supervision.hpp"

namespace tolva::constellation {
namespace {

using base::block_signals_for_fork;
using base::child_fail;
using base::CStrings;
using base::lift_above_stdio;
using base::make_pipe;
using base::reset_signals_in_child;
using base::restore_signal_mask;
using base::UniqueFd;
using Clock = std::chrono::steady_clock;

// Every failed check in this file answers with this one text, so a refusal does not tell which
// check failed. Spawn, resume, pipe and thread errors carry their own text.
constexpr const char* kRefused = "service supervision refused";
// The low byte 0x7F marks a stopped child and the next byte, 5, is SIGTRAP, which the kernel
// raises in a traced process once its exec has succeeded.
constexpr int kExecStopStatus = 0x57F;  // stopped by SIGTRAP

std::unexpected<std::string> refused() { return fail(kRefused); }

void sleep_period() {
  // nanosleep writes the time still to go back into the same variable, so an interrupted sleep
  // continues with the rest instead of starting a new period.
  struct timespec period {0, std::chrono::nanoseconds(kSupervisionPeriod).count()};
  while (::nanosleep(&period, &period) != 0 && errno == EINTR) {
  }
}

// ptrace ties a child to one thread, not to the process, so the tracer check has to compare with
// the worker's thread id.
pid_t current_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The process's identity, or nothing when it cannot be read: every failure of the reader is a refusal
// here.
std::optional<base::ProcessIdentity> read_identity(pid_t pid) {
  auto identity = base::read_process_identity(pid);
  if (!identity) return std::nullopt;
  return *identity;
}

// The same process as when it was accepted: the same pid, start time, real user id, process group and
// parent. Its run state may change.
bool same_process(const base::ProcessIdentity& a, const base::ProcessIdentity& b) {
  // The start time guards against a pid that was freed and given to another process. The group id
  // is not compared here; the watch loop does that itself.
  return a.pid == b.pid && a.start_ticks == b.start_ticks && a.uid == b.uid && a.process_group == b.process_group &&
         a.parent_pid == b.parent_pid;
}

// waitpid, repeated while interrupted.
pid_t wait_for(pid_t pid, int& status) {
  for (;;) {
    // WNOHANG makes this a poll: 0 means nothing has changed, and callers pair it with
    // sleep_period and a deadline of their own. __WALL waits for the child whatever kind of clone
    // it is.
    pid_t got = ::waitpid(pid, &status, WNOHANG | WUNTRACED | __WALL);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Proves that nothing is left to wait for under this pid: it returns only on ECHILD. A status
// collected on the way is dropped and the loop goes round again, so callers that need the final
// status must have read it before. A stop, another error or two seconds without ECHILD ends the
// whole process.
void reap_child(pid_t pid) {
  const auto deadline = Clock::now() + kKillAndReapLimit;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG | WUNTRACED | __WALL);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == ECHILD) return;
    if (got < 0) fail_closed();
    if (got == pid && WIFSTOPPED(status)) fail_closed();
    if (Clock::now() >= deadline) fail_closed();
    sleep_period();
  }
}

// Kills the child (resuming it with SIGKILL when it sits in a traced stop) and reaps it; its final status.
int kill_and_reap(pid_t pid, bool traced_stop) {
  // One deadline covers all rounds. Signal and poll are repeated each period, because the child
  // may be in a stop at one round and dying at the next.
  const auto deadline = Clock::now() + kKillAndReapLimit;
  for (;;) {
    if (traced_stop) ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(SIGKILL)));
    ::kill(pid, SIGKILL);
    int status = 0;
    pid_t got = wait_for(pid, status);
    if (got < 0) fail_closed();
    if (got == pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
      // The status is already taken, so this call normally meets ECHILD at once and confirms that
      // the pid is released.
      reap_child(pid);
      return status;
    }
    if (got == pid && WIFSTOPPED(status)) traced_stop = WSTOPSIG(status) != SIGCONT;
    if (Clock::now() >= deadline) fail_closed();
    sleep_period();
  }
}

// With 4096-byte pages 0x1234 goes down to 0x1000 and up to 0x2000, while 0x1000 stays as it is
// both ways.
std::uint64_t page_down(std::uint64_t value, std::uint64_t page) { return value - value % page; }
std::uint64_t page_up(std::uint64_t value, std::uint64_t page) { return page_down(value + page - 1, page); }

// The stopped child's memory map against the verified image: every file-backed region maps the program or
// the system loader, nothing is writable and executable, the only executable regions without a file are
// the kernel's [vdso] and [vsyscall], and the program has exactly its one executable segment.
Status check_region_map(pid_t pid, const ExecutableImage& image, dev_t loader_device, ino_t loader_inode) {
  auto maps = base::read_proc_text("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return refused();
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // The kernel maps whole pages, so the verified segment is widened the same way before sizes are
  // compared: address 0x1040 with size 0x1F00 ends at 0x2F40, giving 0x1000 to 0x3000, a size of
  // 0x2000. The start itself is not compared, since a position-independent program is loaded at an
  // address chosen at the exec.
  const std::uint64_t text_start = page_down(image.text_address, page);
  const std::uint64_t text_size = page_up(image.text_address + image.text_vm_size, page) - text_start;
  bool program_seen = false, loader_seen = false;
  std::uint64_t floor = 0;
  std::size_t regions = 0;
  std::string_view rest = *maps;
  while (!rest.empty()) {
    const std::size_t end_of_line = rest.find('\n');
    std::string_view line = rest.substr(0, end_of_line);
    rest = end_of_line == std::string_view::npos ? std::string_view() : rest.substr(end_of_line + 1);
    if (line.empty()) continue;
    // The count is raised before the test, so the 256th region is already refused.
    if (++regions >= kRegionLimit) return refused();
    auto fields = base::split_blank(line);
    if (fields.size() < 5) return refused();
    // A line reads range, permissions, file offset, device as major:minor, inode and an optional
    // name. The first four are split or parsed as hexadecimal; the inode is decimal.
    const std::string_view range = fields[0], perms = fields[1];
    const std::size_t dash = range.find('-');
    std::uint64_t start = 0, end = 0, offset = 0, inode = 0;
    unsigned major_number = 0, minor_number = 0;
    const std::size_t colon = fields[3].find(':');
    // from_chars stops at the first character that is no digit, so comparing its end pointer with
    // the end of the field refuses a number with anything trailing it.
    if (dash == std::string_view::npos || colon == std::string_view::npos || perms.size() != 4 ||
        std::from_chars(range.data(), range.data() + dash, start, 16).ptr != range.data() + dash ||
        std::from_chars(range.data() + dash + 1, range.data() + range.size(), end, 16).ptr !=
            range.data() + range.size() ||
        std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), offset, 16).ptr !=
            fields[2].data() + fields[2].size() ||
        std::from_chars(fields[3].data(), fields[3].data() + colon, major_number, 16).ptr !=
            fields[3].data() + colon ||
        std::from_chars(fields[3].data() + colon + 1, fields[3].data() + fields[3].size(), minor_number, 16).ptr !=
            fields[3].data() + fields[3].size() ||
        !base::parse_whole_number(fields[4], inode)) {
      return refused();
    }
    // Regions must come in rising order without overlap; one may begin exactly where the last
    // ended.
    if (start < floor || end <= start) return refused();
    floor = end;
    const dev_t device = makedev(major_number, minor_number);
    const bool is_program = inode != 0 && device == image.device && inode == image.inode;
    const bool is_loader = inode != 0 && device == loader_device && inode == loader_inode;
    // This comes before the test for executable regions, so a read-only or data mapping of any
    // third file is refused too. At the exec stop the loader has not run yet, and no shared
    // library can be mapped by it.
    if (inode != 0 && !is_program && !is_loader) return refused();
    const bool executable = perms[2] == 'x';
    if (!executable) continue;
    if (perms[1] == 'w') return refused();
    if (inode == 0) {
      const std::string_view name = fields.size() > 5 ? fields[5] : std::string_view();
      // Inode 0 means no file behind the region. Stack, heap and other data regions without a file
      // have left the loop above, because they are not executable.
      if (name != "[vdso]" && name != "[vsyscall]") return refused();
      continue;
    }
    // The loader is recognised by device and inode alone; the shape of its segments is not
    // compared.
    if (is_loader) {
      loader_seen = true;
      continue;
    }
    // A second executable region of the program is refused, as is one whose file offset or length
    // differs from the segment found in the file on disk.
    if (program_seen || offset != page_down(image.text_offset, page) || end - start != text_size) return refused();
    program_seen = true;
  }
  if (!program_seen || !loader_seen) return refused();
  return {};
}

// Credentials of a child under custody: not root, one user id and one group id throughout.
bool plain_credentials(const base::ProcessIdentity& info) {
  // Real, effective and saved ids must agree, so the child holds no second identity it could
  // switch back to.
  return info.uid != 0 && info.uid == info.effective_uid && info.uid == info.saved_uid &&
         info.gid == info.effective_gid && info.gid == info.saved_gid;
}

// The identity of this process, taken before the worker starts. The child must show the same user
// and group id, and this pid as its parent.
struct Host {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The accepted child with its pipes: what the worker hands back once, unless it refuses.
struct StartedChild {
  pid_t pid = 0;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  std::shared_ptr<SupervisionShared> shared;
};

// Where the starting thread waits for the worker. It wakes on an answer or on worker_gone, so a
// worker that returns early does not cost the full wait. Both sides hold it through a shared_ptr,
// and the mutex guards the answer and the flag.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<Result<StartedChild>> answer;
  bool worker_gone = false;
};

struct Spawned {
  pid_t pid = 0;
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
};

// Forks and execs the command with the pre-exec steps in the child. Answers once the exec succeeded (the
// child then sits in its exec stop) or with the error number of the fork or of the child's failed step.
std::expected<Spawned, int> spawn_command(const ServiceCommand& command, int pid_pipe_write, pid_t host_pid,
                                          const SupervisionHooks& hooks) {
  // The argument and environment arrays are built before the fork, because the child of a threaded
  // process must not allocate memory. The program path is the only argument.
  CStrings argv;
  argv.storage.push_back(command.program);
  CStrings envp;
  for (const auto& [name, value] : command.environment) envp.storage.push_back(name + "=" + value);
  const std::string program = command.program;
  const std::string folder = command.working_folder;
  char* const* argv_ptr = argv.get();
  char* const* envp_ptr = envp.get();

  UniqueFd dev_null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  // Were this descriptor 0, 1 or 2, the dup2 calls in the child could overwrite it before it is
  // copied to standard error.
  if (!dev_null || !lift_above_stdio(dev_null)) return std::unexpected(errno);
  UniqueFd in_read, in_write, out_read, out_write, report_read, report_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(out_read, out_write) || !make_pipe(report_read, report_write)) {
    return std::unexpected(errno);
  }
  const int child_in = in_read.get(), child_out = out_write.get();
  const int child_err = dev_null.get(), report_fd = report_write.get();
  // Sorting the two kept descriptors leaves three ranges to close. With 6 and 9 these are 3 to 5,
  // 7 to 8, and 10 upwards.
  const int keep_low = std::min(report_fd, pid_pipe_write), keep_high = std::max(report_fd, pid_pipe_write);

  if (hooks.fork_error != 0) return std::unexpected(hooks.fork_error);
  const sigset_t previous = block_signals_for_fork();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Child: async-signal-safe calls only, from here to the exec.
    reset_signals_in_child();
    // The copies made by dup2 do not carry the close-on-exec flag, so these three stay open in the
    // program.
    if (::dup2(child_in, 0) < 0 || ::dup2(child_out, 1) < 0 || ::dup2(child_err, 2) < 0) child_fail(report_fd, errno);
    if (::chdir(folder.c_str()) != 0) child_fail(report_fd, errno);
    // Every descriptor but the standard ones and the two pipes of the start (both close at the exec).
    auto close_between = [](int first, int last) {
      // Neighbouring descriptors give an empty range, such as 7 to 6, which close_range would
      // reject with EINVAL. It is skipped and counts as done.
      return first > last ||
             ::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0;
    };
    if (!close_between(3, keep_low - 1) || !close_between(keep_low + 1, keep_high - 1) ||
        ::syscall(SYS_close_range, static_cast<unsigned>(keep_high + 1), ~0U, 0) != 0) {
      child_fail(report_fd, errno);
    }
    // If the host has already died, the child has another parent by now and must not go on.
    if (::getppid() != host_pid) child_fail(report_fd, EPERM);
    const pid_t self = ::getpid();
    // The worker compares this pid with the one fork gave it. A child that fails before this write
    // leaves the pipe empty, and supervise_child reads that as no pid handed over.
    if (::write(pid_pipe_write, &self, sizeof self) != static_cast<ssize_t>(sizeof self)) child_fail(report_fd, EPERM);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) child_fail(report_fd, EPERM);
    // PTRACE_TRACEME makes the current parent the tracer. Asking again afterwards shows that the
    // host was still the parent when that happened.
    if (::getppid() != host_pid) child_fail(report_fd, EPERM);
    // The child leads its own group, so its group id equals its pid; the inspection at the exec
    // stop relies on that.
    if (::setpgid(0, 0) != 0) child_fail(report_fd, EPERM);
    const struct rlimit zero {0, 0};
    // No core file is written, and with a process limit of zero a plain user's program can start
    // no further process or thread.
    if (::setrlimit(RLIMIT_CORE, &zero) != 0 || ::setrlimit(RLIMIT_NPROC, &zero) != 0) child_fail(report_fd, EPERM);
    ::execve(program.c_str(), argv_ptr, envp_ptr);
    child_fail(report_fd, errno);
  }
  // Saved at once, because restoring the signal mask may change errno.
  const int fork_errno = errno;
  restore_signal_mask(previous);
  if (pid < 0) return std::unexpected(fork_errno);
  // The parent's copy of the write end must go before the read below. Otherwise the pipe would
  // never reach its end after a successful exec, and the read would block.
  report_write.reset();
  in_read.reset();
  out_write.reset();

  int child_errno = 0;
  ssize_t got;
  do {
    // Blocks until the child either reports an error number or closes the pipe through its exec.
    // Zero bytes therefore mean that the exec succeeded.
    got = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got != 0) {
    // A step before the exec, or the exec itself, failed: the child has ended on its own.
    int status = 0;
    // Collects the ended child here, so the caller has no zombie left to deal with.
    while (::waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
    }
    // A report cut short holds no usable error number, so EIO stands in for it.
    return std::unexpected(got == static_cast<ssize_t>(sizeof child_errno) ? child_errno : EIO);
  }
  return Spawned{pid, std::move(in_write), std::move(out_read)};
}

// Everything the worker needs, moved into its thread as one value so that it does not depend on
// the caller's arguments staying alive.
struct WorkerInput {
  ServiceCommand command;
  int executable = -1;  // owned by the worker
  ExecutableImage image;
  Host host;
  UniqueFd pid_read;
  UniqueFd pid_write;
  SupervisionHooks hooks;
  std::shared_ptr<Rendezvous> rendezvous;
};

void hand_back(Rendezvous& rendezvous, Result<StartedChild> value) {
  std::lock_guard lock(rendezvous.mutex);
  rendezvous.answer.emplace(std::move(value));
  rendezvous.answered.notify_all();
}

// The checks of the child in its exec stop.
Status inspect_stopped_child(pid_t pid, const WorkerInput& input) {
  // The tracer must be this very thread and the parent the host process. User, group and process
  // group must be those the start has set up.
  auto info = read_identity(pid);
  if (!info || !plain_credentials(*info) || info->gid != input.host.gid || info->uid != input.host.uid ||
      info->tracer != current_thread_id() || info->process_group != pid || info->parent_pid != input.host.pid) {
    return refused();
  }
  // The file behind the descriptor is checked again now that the exec has happened. Digest,
  // device, inode and size must equal the first result, or the file has changed in between.
  auto again = check_service_executable(input.executable);
  if (!again || again->sha256 != input.image.sha256 || again->device != input.image.device ||
      again->inode != input.image.inode || again->size != input.image.size) {
    return refused();
  }
  const std::string loader_path(host_loader_path());
  if (loader_path.empty()) return refused();
  UniqueFd loader(::open(loader_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat loader_status {};
  // The loader must be a regular file owned by root that neither group nor others can write: mode
  // 0755 passes, 0775 does not. Its device and inode then identify its regions in the map.
  if (!loader || ::fstat(loader.get(), &loader_status) != 0 || !S_ISREG(loader_status.st_mode) ||
      loader_status.st_uid != 0 || (loader_status.st_mode & 022) != 0) {
    return refused();
  }
  if (auto map = check_region_map(pid, input.image, loader_status.st_dev, loader_status.st_ino); !map) return map;
  // A further digest after the map was read, so a change of the file during the inspection is also
  // refused.
  auto last = check_service_executable(input.executable);
  if (!last || last->sha256 != input.image.sha256) return refused();
  return {};
}

// The watch loop of a resumed child; answers its final wait status once it is reaped.
int supervise(pid_t pid, const base::ProcessIdentity& kept, SupervisionShared& shared) {
  const pid_t self = current_thread_id();
  for (;;) {
    int status = 0;
    const pid_t got = wait_for(pid, status);
    if (got < 0) fail_closed();
    if (got == pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
      reap_child(pid);
      return status;
    }
    // A traced process stops on each signal delivered to it, SIGKILL excepted, so this loop never
    // resumes it: the first such signal ends the service.
    if (got == pid && WIFSTOPPED(status)) return kill_and_reap(pid, WSTOPSIG(status) != SIGCONT);
    auto now = read_identity(pid);
    // A child that exits just after the poll can fail this test as well. The kill then does
    // nothing to it, and kill_and_reap still returns the status it ended with.
    if (!now || !plain_credentials(*now) || !same_process(*now, kept) || now->gid != kept.gid || now->tracer != self) {
      return kill_and_reap(pid, false);
    }
    {
      std::lock_guard lock(shared.mutex);
      // This flag is how request_stop reaches the worker, so a stop request is noticed about one
      // period after it is made.
      if (shared.stop_requested) return kill_and_reap(pid, false);
    }
    sleep_period();
  }
}

void supervise_child(WorkerInput input) {
  UniqueFd executable(input.executable);
  Rendezvous& rendezvous = *input.rendezvous;
  // Runs on every return from this function, so the starting thread is woken even when no answer
  // was given. It refers to the rendezvous held by `input`, which outlives it as a parameter.
  struct Gone {
    Rendezvous& rendezvous;
    ~Gone() {
      std::lock_guard lock(rendezvous.mutex);
      rendezvous.worker_gone = true;
      rendezvous.answered.notify_all();
    }
  } gone{rendezvous};
  if (input.hooks.silent_worker) return;

  auto spawned = spawn_command(input.command, input.pid_write.get(), input.host.pid, input.hooks);
  // The worker's own write end has to be closed before the read: with it open, an empty pipe would
  // give EAGAIN instead of the zero bytes tested below.
  input.pid_write.reset();
  pid_t handed = 0;
  ssize_t got;
  do {
    got = ::read(input.pid_read.get(), &handed, sizeof handed);
  } while (got < 0 && errno == EINTR);
  if (!spawned) {
    const std::string refusal = "spawn failed: " + std::string(std::strerror(spawned.error()));
    // Nothing was handed over: either the fork failed, or the child failed before sending its pid
    // and spawn_command has already waited for it.
    if (got == 0) return hand_back(rendezvous, std::unexpected(refusal));
    // Anything but a whole, positive pid leaves it unclear which child exists, and that counts as
    // lost custody.
    if (got != static_cast<ssize_t>(sizeof handed) || handed <= 0) fail_closed();
    reap_child(handed);
    return hand_back(rendezvous, std::unexpected(refusal));
  }
  const pid_t pid = spawned->pid;
  if (got != static_cast<ssize_t>(sizeof handed) || handed <= 0 || handed != pid) fail_closed();

  // The exec stop.
  int status = 0;
  bool reported = false;
  const auto stop_deadline = Clock::now() + kExecStopWait;
  for (;;) {
    const pid_t seen = wait_for(pid, status);
    if (seen == pid) {
      reported = true;
      break;
    }
    if (seen < 0 || Clock::now() >= stop_deadline) break;
    sleep_period();
  }
  Status accepted = reported && (status & ~0x80) == kExecStopStatus ? inspect_stopped_child(pid, input) : refused();
  std::optional<base::ProcessIdentity> kept;
  if (accepted) {
    // Read while the child is still stopped, so the watch loop compares with a state from before
    // the program's first instruction.
    kept = read_identity(pid);
    if (!kept) accepted = refused();
  }
  if (!accepted) {
    // A child that has already ended only needs its pid confirmed as released. Any other is killed
    // first, also when no stop was seen within the two seconds.
    if (reported && (WIFEXITED(status) || WIFSIGNALED(status))) {
      reap_child(pid);
    } else {
      kill_and_reap(pid, reported && WIFSTOPPED(status) && WSTOPSIG(status) != SIGCONT);
    }
    return hand_back(rendezvous, std::unexpected(accepted.error()));
  }
  // Should this program die without stopping it, the kernel kills the service: never unsupervised.
  if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(PTRACE_O_EXITKILL))) != 0 ||
      ::ptrace(PTRACE_CONT, pid, nullptr, nullptr) != 0) {
    // Kept before the kill, whose system calls would overwrite errno.
    const int error_number = errno;
    kill_and_reap(pid, true);
    return hand_back(rendezvous, std::unexpected("resume failed: " + std::string(std::strerror(error_number))));
  }
  auto shared = std::make_shared<SupervisionShared>();
  // From here the starting thread may return its Control, while this thread stays with the child.
  // The shared record is the only link left between them.
  hand_back(rendezvous, StartedChild{pid, std::move(spawned->stdin_pipe), std::move(spawned->stdout_pipe), shared});

  const int final_status = supervise(pid, *kept, *shared);
  // Flag and status are set under one lock, so whoever sees `ended` also sees the matching wait
  // status.
  std::lock_guard lock(shared->mutex);
  shared->ended = true;
  shared->wait_status = final_status;
  shared->ended_changed.notify_all();
}

// The host may start services only as a plain user: not root, one user id and one group id.
std::optional<Host> host_identity() {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) return std::nullopt;
  if (ruid == 0 || ruid != euid || ruid != suid || rgid != egid || rgid != sgid) return std::nullopt;
  return Host{::getpid(), ruid, rgid};
}

// Children must stay waitable: an ignored SIGCHLD (or SA_NOCLDWAIT) lets the kernel reap them unseen.
bool children_waitable() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return false;
  return current.sa_handler != SIG_IGN && (current.sa_flags & SA_NOCLDWAIT) == 0;
}

}  // namespace

std::optional<base::ProcessIdentity> process_identity(pid_t pid) { return read_identity(pid); }

// No destructor runs, so nothing can block on the worker. A child that has been resumed carries
// PTRACE_O_EXITKILL, and the kernel kills it when its tracer is gone.
void fail_closed() { ::_exit(kCustodyExitStatus); }

Control::Control(pid_t pid, UniqueFd stdin_pipe, UniqueFd stdout_pipe, std::shared_ptr<SupervisionShared> shared)
    : pid_(pid), stdin_(std::move(stdin_pipe)), stdout_(std::move(stdout_pipe)), shared_(std::move(shared)) {}

Control::~Control() {
  // The request has to come before the join; without it the join would last as long as the service
  // does.
  request_stop();
  if (worker_.joinable()) worker_.join();
}

void Control::request_stop() {
  std::lock_guard lock(shared_->mutex);
  shared_->stop_requested = true;
}

bool Control::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  // The predicate is tested before waiting, so an exit recorded before this call returns true at
  // once.
  return shared_->ended_changed.wait_for(lock, limit, [&] { return shared_->ended; });
}

std::optional<int> Control::ended_status() const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->ended) return std::nullopt;
  return shared_->wait_status;
}

Result<std::unique_ptr<Control>> spawn_supervised(const ServiceCommand& command, int executable,
                                                  const std::string& expected) {
  return spawn_supervised_with(command, executable, expected, SupervisionHooks{});
}

Result<std::unique_ptr<Control>> spawn_supervised_with(const ServiceCommand& command, int executable,
                                                       const std::string& expected, const SupervisionHooks& hooks) {
  auto image = check_service_executable(executable);
  // All checks from here to the host identity run before any thread or process exists, so a
  // refusal has nothing to clean up.
  if (!image) return refused();
  // The whole file again: its SHA-256 and its executable digest must be the verified ones.
  if (::lseek(executable, 0, SEEK_SET) != 0) return refused();
  auto bytes = base::read_within(executable, kLargestExecutable);
  if (!bytes) return refused();
  const std::string sha = base::sha256_bytes(*bytes);
  // The lengths are compared first, which keeps memcmp within both buffers.
  if (sha.size() != image->sha256.size() || std::memcmp(sha.data(), image->sha256.data(), sha.size()) != 0) {
    return refused();
  }
  auto pinned = base::pin_digest(*bytes);
  if (!pinned || pinned->digest != expected) return refused();
  bytes->clear();

  auto host = host_identity();
  if (!host || !children_waitable()) return refused();

  UniqueFd pid_read, pid_write;
  {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    pid_read.reset(fds[0]);
    pid_write.reset(fds[1]);
    // The worker's read of the pid must not hang, even if a write end were still open somewhere.
    if (::fcntl(pid_read.get(), F_SETFL, ::fcntl(pid_read.get(), F_GETFL) | O_NONBLOCK) != 0) {
      return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
  }
  // The worker gets a descriptor of its own, so the caller may close `executable` after this call
  // returns.
  UniqueFd own_file(::fcntl(executable, F_DUPFD_CLOEXEC, 3));
  if (!own_file) return refused();

  auto rendezvous = std::make_shared<Rendezvous>();
  WorkerInput input{command, own_file.release(), *image, *host, std::move(pid_read), std::move(pid_write), hooks,
                    rendezvous};
  // The number is noted because `input` is moved into the thread's function. If the thread cannot
  // start, supervise_child never takes ownership and the descriptor is closed here.
  const int worker_file = input.executable;
  auto worker = base::start_thread(kWorkerThreadName,
                                   [input = std::move(input)]() mutable { supervise_child(std::move(input)); });
  if (!worker) {
    ::close(worker_file);
    return std::unexpected("worker thread: " + worker.error());
  }

  // No answer in time, or a worker that ended without one: custody is lost.
  std::unique_lock lock(rendezvous->mutex);
  // Five seconds leave room for the worker's own limits of two seconds for the exec stop and two
  // for a kill.
  rendezvous->answered.wait_for(lock, kWorkerAnswerWait,
                                [&] { return rendezvous->answer.has_value() || rendezvous->worker_gone; });
  if (!rendezvous->answer) fail_closed();
  Result<StartedChild> got = std::move(*rendezvous->answer);
  lock.unlock();
  if (!got) {
    // After a refusal the worker has nothing left but to return, so the join is short.
    worker->join();
    return propagate(got);
  }
  auto control = std::make_unique<Control>(got->pid, std::move(got->stdin_pipe), std::move(got->stdout_pipe),
                                           std::move(got->shared));
  control->keep_worker(std::move(*worker));
  return control;
}

std::optional<int> service_alive(const Control& control) { return control.ended_status(); }

void stop_control(std::unique_ptr<Control>& control) {
  if (!control) return;
  control->request_stop();
  // The worker may take two seconds to kill and reap, so the three seconds here let its own limit
  // run out first. A null control was already turned away above.
  if (!control->wait_ended(kStoppedServiceWait)) fail_closed();
  control.reset();
}

}  // namespace tolva::constellation
