#pragma once

// Supervised module service children.
//
// A service program is started by one worker thread that owns the child for its whole life: it forks, the
// child stops at its exec (traced by that thread), and while it is stopped its credentials, parent, process
// group and memory map are compared with what was verified on disk. Only then is it resumed. The worker
// then checks the child every 2 ms and kills and reaps it when anything differs, when it stops, or when its
// `Control` asks it to. Every ptrace and waitpid call for the child is made on that worker thread.
//
// Where custody itself breaks (a worker that does not answer, a child that cannot be killed and reaped in
// time) the whole process ends at once with exit status 78: `fail_closed`.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/child_process.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/result.hpp"
#include "src/base/thread.hpp"

namespace tolva::constellation {

inline constexpr int kCustodyExitStatus = 78;
inline constexpr std::chrono::milliseconds kSupervisionPeriod{2};
inline constexpr std::chrono::seconds kExecStopWait{2};
inline constexpr std::chrono::seconds kWorkerAnswerWait{5};
inline constexpr std::chrono::seconds kKillAndReapLimit{2};
inline constexpr std::chrono::seconds kStoppedServiceWait{3};
inline constexpr std::size_t kRegionLimit = 256;
// Thread names hold at most 15 characters.
inline constexpr const char* kWorkerThreadName = "tolva-supervise";

// The process's identity (base's reader), or nothing when it cannot be read.
std::optional<base::ProcessIdentity> process_identity(pid_t pid);

// Ends the process at once with status 78, running no clean-up.
[[noreturn]] void fail_closed();

// The prepared command: no arguments, exactly this environment, this working folder, standard input and
// output piped, standard error to the null device.
struct ServiceCommand {
  std::string program;
  std::vector<std::pair<std::string, std::string>> environment;
  std::string working_folder;
};

// What the worker and its `Control` share: the stop request and the exit record.
struct SupervisionShared {
  std::mutex mutex;
  std::condition_variable ended_changed;
  bool stop_requested = false;
  bool ended = false;
  int wait_status = 0;
};

// The handle of one supervised child. Dropping it asks the worker to kill the child, then waits for the
// worker to finish (it reaps the child within its limits or ends the process).
class Control {
 public:
  Control(pid_t pid, base::UniqueFd stdin_pipe, base::UniqueFd stdout_pipe,
          std::shared_ptr<SupervisionShared> shared);
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;
  ~Control();

  pid_t pid() const { return pid_; }
  base::UniqueFd take_stdin() { return std::move(stdin_); }
  base::UniqueFd take_stdout() { return std::move(stdout_); }

  // Sends the stop message; any thread, any number of times.
  void request_stop();
  // Waits until the worker has set the exit record; false when `limit` passed first.
  bool wait_ended(std::chrono::milliseconds limit);
  // Nothing while the child runs, else its final wait status.
  std::optional<int> ended_status() const;
  // The worker thread that owns the child, joined when the Control goes.
  void keep_worker(base::Thread worker) { worker_ = std::move(worker); }

 private:
  pid_t pid_;
  base::UniqueFd stdin_;
  base::UniqueFd stdout_;
  std::shared_ptr<SupervisionShared> shared_;
  base::Thread worker_;
};

// Test seams of the start; the defaults are the real behaviour.
struct SupervisionHooks {
  // The fork fails with this error number instead of forking.
  int fork_error = 0;
  // The worker ends without answering.
  bool silent_worker = false;
};

// Verifies and starts `command` under supervision. `executable` is an open handle on the file the command
// runs; `expected` the lower-case hex executable digest the manifest records for it. Every refusal is one
// error text; a refused child has been killed and reaped before it ran an instruction of the program.
Result<std::unique_ptr<Control>> spawn_supervised(const ServiceCommand& command, int executable,
                                                  const std::string& expected);
Result<std::unique_ptr<Control>> spawn_supervised_with(const ServiceCommand& command, int executable,
                                                       const std::string& expected, const SupervisionHooks& hooks);

// Whether the child has ended, and with which wait status (nothing while it runs).
std::optional<int> service_alive(const Control& control);

// Sends the stop message and waits for the worker to set the exit record, at most 3 s; ends the process
// with status 78 when it does not.
void stop_control(std::unique_ptr<Control>& control);

}  // namespace tolva::constellation
