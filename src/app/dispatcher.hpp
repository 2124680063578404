#pragma once

// The command dispatcher and the command table: all 36 commands the page calls, with what they share
// (exact name match, argument decoding, states, the window check, the run of their work as one blocking
// job, the join answer). A body is a plain function of its context; the table in dispatcher.cpp is the
// one place where bodies are wired in.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/executor.hpp"
#include "src/house_client/house_error.hpp"
#include "src/shell/app.hpp"
#include "src/shell/args.hpp"

namespace tolva::app {

using Json = shell::Json;

// What the page gets: a resolved value or a rejection value.
struct Answer {
  bool resolved = true;
  Json value;

  static Answer resolve(Json v) { return {true, std::move(v)}; }
  static Answer reject(Json v) { return {false, std::move(v)}; }
  friend bool operator==(const Answer&, const Answer&) = default;
};

// One call as its body sees it: the calling window's label, the decoded arguments (camelCase members of
// the declared parameters that are present), the states and the shell.
//
// Threads. A body runs on an executor worker (a call from the window, or a bridge call taken while setup
// runs), on the thread of its own that a bridge call is otherwise delivered on, or, for a synchronous row,
// on the dispatching thread (the loop, or that bridge thread). Its job runs on that same thread or on a
// blocking-pool thread. So a body may assume:
//   - no thread identity: never compare thread ids or expect the GTK loop;
//   - no thread-local state kept from one call to the next;
//   - no bound on how many bodies run at once: bridge calls are not counted against the workers, so any
//     number of bodies, also of the same row, may run together; shared state is guarded by its own lock.
struct CommandContext {
  shell::App& app;
  std::string window;
  Json args;
  base::Executor& executor;

  template <class T>
  std::shared_ptr<T> state() const {
    return app.states().get<T>();
  }
  // Runs `job` as one job on the blocking pool and awaits it; a job that throws comes back as JoinError.
  template <class F>
  auto run_job(F&& job) {
    return executor.run_blocking(std::forward<F>(job));
  }
};

// A body answers, or reports that its job did not complete (the row then gives its join answer). It is
// called on any of the threads CommandContext names, concurrently with other bodies.
using Outcome = std::expected<Answer, base::JoinError>;
using CommandBody = std::function<Outcome(CommandContext&)>;

// A state a command needs, checked before its arguments.
struct StateNeed {
  std::string name;
  std::function<bool(const shell::StateRegistry&)> present;
};
template <class T>
StateNeed needs(std::string name) {
  return {std::move(name), [](const shell::StateRegistry& r) { return r.get<T>() != nullptr; }};
}

// What a row's work may change, stated by every row where it is declared.
//   Reads: nothing that is kept, here or at the House (a poll, a page, a snapshot, a probe of the House).
//     When the program quits, its call is answered at once instead of being waited for: a read the page
//     makes again, such as a poll waiting on the House, must not hold up the stop.
//   Changes: a store here or the House's record (a draft, a decision, a pairing request, a routing turn).
//     Its call begins before each job, and quitting waits for a call that has begun (run_command).
enum class RowEffect { Reads, Changes };

struct CommandRow {
  std::string name;
  RowEffect effect;                         // no default: every row states it
  std::vector<StateNeed> states;
  std::vector<shell::ArgSpec> args;
  bool synchronous = false;                 // answered on the dispatching thread, no window check, no job
  Answer window_refusal;                    // for a window other than kMainWindow
  std::function<Answer(const CommandContext&, const base::JoinError&)> join_failure;
  CommandBody body;
};

// The 36 rows, in the table's order.
const std::vector<CommandRow>& command_table();
const CommandRow* find_command(std::string_view name);

// The shell's command hook: takes the call when the name is one of the table's, byte for byte.
bool dispatch_command(shell::App& app, shell::Call& call);

// The common path of one row: states, arguments, then the synchronous answer or, on `executor`, the
// window check, the body and the join answer: on a worker, or on the calling thread itself when it only
// waits for the answer (Call::caller_waits), which then also serves as the body's pool thread. There a
// row that may change something (RowEffect::Changes) asks Call::begin_change before each job: a call that
// had not begun when the program started quitting runs no job (the backend answers it). Every row's work
// runs under the call's write gate (Call::may_write), so that a call the backend stopped waiting for
// changes nothing more, neither a store nor the House's record. A body that no worker can take
// (none can be started) gets the row's join answer. Used by the dispatcher; tests run real rows with
// another body through it.
void run_command(const CommandRow& row, shell::App& app, shell::Call call, base::Executor& executor);

// Answers shared by the House-facing commands (generic objects, keys sorted); the House command bodies
// give these same ones.
//
// The connection state as the page reads it: a JSON string holding the state's name.
Json conn_state_json(house::ConnState state);
// The House failure answer {"conn", "error": the error's display text, "ok": false}, conn named after the
// error's kind except Refused, Protocol and Local, which show "Degraded".
Json house_error_text(const house::HouseError& error);
// The lock failure answer for a poisoned `House` mutex:
// {"code": "LOCAL_STATE_POISONED", "error": "Native routing state is held. Your draft stays here.", "ok": false}
Json house_lock_failure();
// The job failure answer: {"error": the runtime's description, "ok": false}.
Json house_job_failure(const base::JoinError& error);

// The script that focuses a proposal in the decision pane; `proposal_id` null for none.
std::string focus_proposal_script(const Json& proposal_id);

}  // namespace tolva::app
