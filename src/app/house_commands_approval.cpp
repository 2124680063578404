// The hand-over to the House approval program: `open_ulmar_approval` starts "house-approval" beside the
// executable, hands it the pending pairing code on its standard input and waits until the program says
// its window is up.
//
// The approval program's life as this side sees it: started, handed the code, then either ready and left
// running, or killed and reaped. A program left running is handed to a reaper thread that waits for it,
// so no exited program lingers as a zombie for the life of the application.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "src/app/house_commands.hpp"
#include "src/app/house_commands_internal.hpp"
#include "src/base/child_process.hpp"
#include "src/base/thread.hpp"

namespace tolva::app {

using base::Json;

namespace {

constexpr std::string_view kReadyLine = "READY\n";
constexpr std::chrono::milliseconds kVerdictPoll{10};

// A one-way channel holding at most one verdict. The reader may outlive the job's wait; its late send
// lands in a channel nobody reads, which is fine.
struct VerdictChannel {
  std::mutex mutex;
  std::optional<bool> verdict;

  void send(bool value) {
    std::lock_guard lock(mutex);
    if (!verdict) verdict = value;
  }
  std::optional<bool> take() {
    std::lock_guard lock(mutex);
    return verdict;
  }
};

bool is_approval_code(const std::optional<std::string>& code) {
  if (!code || code->size() != 6) return false;
  for (char c : *code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool pending_local_pairing(const house::Store& store, std::string_view local_address) {
  return !store.revoked && !store.credential && store.pairing_id && store.house_url &&
         *store.house_url == local_address && is_approval_code(store.approval_code);
}

// The reader thread's body: one verdict, then it ends.
void drain_approval_output(std::shared_ptr<VerdictChannel> channel, base::UniqueFd output) {
  channel->send(approval_app_ready(std::move(output)));
}

// Waits for the verdict until the deadline on `clock`; nothing when none came.
std::optional<bool> await_verdict(VerdictChannel& channel, const base::Clock& clock,
                                  std::chrono::milliseconds wait) {
  const auto deadline = clock.monotonic_now() + wait;
  while (true) {
    if (auto verdict = channel.take()) return verdict;
    if (clock.monotonic_now() >= deadline) return std::nullopt;
    clock.sleep_for(kVerdictPoll);
  }
}

Json did_not_open(base::ChildProcess& child) {
  child.kill_and_reap();
  return error_answer(kApprovalDidNotOpen);
}

}  // namespace

std::optional<std::filesystem::path> approval_program_path(const std::optional<std::filesystem::path>& executable) {
  std::filesystem::path exe;
  if (executable) {
    exe = *executable;
  } else {
    std::error_code ec;
    exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
  }
  if (!exe.has_parent_path() || exe.parent_path().empty()) return std::nullopt;
  return exe.parent_path() / kApprovalProgramName;
}

bool approval_app_ready(base::UniqueFd fd) {
  // Only the ready line's own bytes are ever read: a first line that runs on past them, however long,
  // cannot be the ready line.
  std::string line;
  char buffer[kReadyLine.size()];
  while (line.size() < kReadyLine.size() && (line.empty() || line.back() != '\n')) {
    const ssize_t got = ::read(fd.get(), buffer, kReadyLine.size() - line.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      line.push_back(buffer[i]);
      if (buffer[i] == '\n') break;
    }
  }
  fd.reset();
  return line == kReadyLine;
}

Json ulmar_approval_job(const HouseHandle& house, const HouseCommandEnv& env) {
  auto locked = lock_house_for_job(house);
  if (!locked) return locked.error();
  const house::Store& store = (*locked)->store();
  if (!pending_local_pairing(store, env.local_house_address)) return error_answer(kApprovalNotPending);

  auto program = approval_program_path(env.executable);
  std::error_code ec;
  if (!program || !std::filesystem::is_regular_file(*program, ec)) return error_answer(kApprovalNotInstalled);

  base::ChildSpec spec;
  spec.program = program->string();
  spec.args = {"--handoff"};
  spec.inherit_environment = true;
  spec.stdin_mode = base::StdioMode::Pipe;
  spec.stdout_mode = base::StdioMode::Pipe;
  spec.stderr_mode = base::StdioMode::Inherit;
  auto started = base::ChildProcess::spawn(spec);
  if (!started) {
    const auto& failure = started.error();
    return error_answer(std::string(kApprovalCouldNotOpen) +
                        (failure.error_number != 0 ? std::string(std::strerror(failure.error_number))
                                                   : failure.message()));
  }
  base::ChildProcess& child = *started;

  Json line = Json::object();
  line["code"] = *store.approval_code;
  if (auto written = child.write_stdin(base::compact_json(line) + "\n"); !written) {
    child.kill_and_reap();
    return error_answer(kApprovalCodeRefused);
  }
  child.close_stdin();

  auto channel = std::make_shared<VerdictChannel>();
  auto reader = base::start_detached("approval-read", [channel, output = child.take_stdout()]() mutable {
    drain_approval_output(channel, std::move(output));
  });
  if (!reader) return did_not_open(child);

  auto verdict = await_verdict(*channel, *env.clock, env.approval_wait);
  if (!verdict || !*verdict) return did_not_open(child);
  auto ended = child.try_wait();
  if (!ended || ended->has_value()) return did_not_open(child);
  // The program keeps running on its own, reaped when it ends.
  if (!base::reap_in_background(child, "approval-reap")) return did_not_open(child);
  Json answer = Json::object();
  answer["ok"] = true;
  return answer;
}

app::Answer open_ulmar_approval_command(const HouseHandle& house, base::Executor& executor,
                                        const HouseCommandEnv& env) {
  return run_house_job(executor, [house, env] { return ulmar_approval_job(house, env); });
}

}  // namespace tolva::app
