/*
 * Runs the command table through the dispatcher and compares the exact answers the page receives.
 * A Pending turns a call into a future; run_command checks the arguments and the window and then
 * runs the row's body, whose job goes through ctx.run_job on a worker or on the waiting caller's
 * thread. Several tests copy a row and replace only its body, so the row's own refusals and
 * failure answers stay under test. The others use the real bodies over an app set up in a
 * temporary home or left bare, or test the answer and script helpers alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "src/app/app_states.hpp"
#include "src/app/dispatcher.hpp"
#include "src/app/setup.hpp"
#include "src/shell/bridge_backend.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::app {
namespace {

// A call whose answer the test can wait for.
struct Pending {
  // The future is made from the promise, so the promise has to be declared first. A future gives
  // up its value once, so wait() may be called only once for each Pending.
  std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> future = promise->get_future();

  shell::Call call(std::string command, Json args, std::string window = "main", bool caller_waits = false) {
    // The responder gets its own share of the promise, so an answer may still arrive after the
    // Pending is gone. Setting a promise twice throws, so a call has to be answered exactly once.
    auto p = promise;
    shell::Responder responder([p](bool resolved, const Json& value) { p->set_value(Answer{resolved, value}); });
    return shell::Call{std::move(command), std::move(args), std::move(window), std::move(responder), caller_waits};
  }
  Answer wait() { return future.get(); }
  bool ready() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// Valid arguments for every command.
Json valid_args(const std::string& name) {
  // Names not listed here fall through to the groups below, and the rest get an empty object.
  // Calls that are to be refused for their window need valid arguments too, because a wrong
  // argument is answered before the window is looked at.
  static const std::map<std::string, Json> kArgs = {
      {"tolva_module_transition", {{"moduleId", "tolva.weather"}, {"state", "READY"}}},
      {"tolva_local_records_list", {{"limit", 10}}},
      {"tolva_local_records_read", {{"conversationId", "c"}, {"offset", 0}, {"limit", 4}}},
      {"ask_house", {{"url", "http://127.0.0.1:7433"}}},
      {"pair", {{"url", "http://127.0.0.1:7433"}, {"fingerprint", "ab"}}},
      {"poll", {{"since", 0}}},
      {"thread_page", {{"threadId", "t"}, {"limit", 50}}},
      {"open_mirell_approval", {{"proposalId", "p"}}},
      {"save_draft", {{"text", "hello"}}},
      {"discard_draft", {{"draftId", "d"}}},
      {"approval_decide", {{"proposal", Json::object()}, {"approve", false}}},
  };
  if (auto it = kArgs.find(name); it != kArgs.end()) return it->second;
  if (name.starts_with("tolva_routing") || name.starts_with("tolva_turn") || name == "tolva_brain_rotate" ||
      name == "tolva_session_end") {
    return {{"input", Json::object()}};
  }
  if (name == "tolva_core_request" || name == "tolva_onboarding" || name == "tolva_local_profile" ||
      name == "tolva_family" || name == "tolva_weather" || name == "tolva_gmail" || name == "tolva_transmit") {
    return {{"request", {{"action", "state"}}}};
  }
  return Json::object();
}

class CommandsFixture : public ::testing::Test {
 protected:
  CommandsFixture() : app_(std::make_unique<shell::BridgeBackend>(shell::BridgeOptions{0, {}, nullptr})) {}

  // Setup runs here and not in the constructor because a fatal ASSERT returns from its function,
  // which a constructor does not allow.
  void SetUp() override {
    SetupEnvironment env{home_.path().string(), (home_ / "data").string(), home_ / "resources"};
    ASSERT_TRUE(setup_app(app_, env).has_value());
  }

  testing::TempDir home_;
  shell::App app_;
  // Declared last and so destroyed first: the workers go before the app and the folder they use.
  base::Executor executor_{2};
};

// The row count and the set of names are both 36, which rules out a repeated name. Each row needs
// a body and an answer for a failed job, so neither call can meet an empty function.
TEST(CommandTable, HoldsThirtySixDistinctNamesAndOneSynchronousCommand) {
  const auto& table = command_table();
  EXPECT_EQ(table.size(), 36u);
  std::set<std::string> names;
  for (const auto& row : table) {
    names.insert(row.name);
    EXPECT_EQ(row.synchronous, row.name == "brask_kill_ready") << row.name;
    EXPECT_TRUE(row.body) << row.name;
    EXPECT_TRUE(row.join_failure) << row.name;
  }
  EXPECT_EQ(names.size(), 36u);
}

// Each row keeps its real join_failure while its body is replaced by a job that throws, so the
// answer comes from the row alone. Routing rows reject with an object, House rows resolve with ok
// false, and the others reject with a text.
TEST_F(CommandsFixture, AThrowingJobGivesEachRowsJoinAnswer) {
  // The same exception goes through the executor first to learn how it words the fault, so the
  // expected answers follow that wording.
  const std::string description =
      executor_.run_blocking([]() -> int { throw std::runtime_error("job exploded"); }).error().message;
  const Json house = {{"error", description}, {"ok", false}};
  const Json routing = {{"code", "INTERNAL"},
                        {"message", "Routing state could not be verified. Your draft stays here."},
                        {"outcome_ambiguous", false},
                        {"retry_allowed", false}};
  struct Case {
    std::string command;
    Json args;  // null: the command's valid arguments
    Answer want;
  };
  std::vector<Case> cases;
  for (const char* name : {"tolva_routing_state_get", "tolva_routing_consent_set", "tolva_routing_consent_revoke",
                           "tolva_turn_send", "tolva_turn_status_get", "tolva_brain_rotate", "tolva_session_end"}) {
    cases.push_back({name, nullptr, Answer::reject(routing)});
  }
  const std::pair<const char*, const char*> texts[] = {
      {"tolva_core_request", "CORE_REQUEST_FAILED"},
      {"tolva_onboarding", "ONBOARDING_REQUEST_FAILED"},
      {"tolva_local_profile", "LOCAL_PROFILE_REQUEST_FAILED"},
      {"tolva_family", "FAMILY_REQUEST_FAILED"},
      {"tolva_owner_display_name", "Owner name read failed."},
      {"tolva_weather", "Weather service request failed."},
      {"tolva_modules_list", "Module registry request failed."},
      {"tolva_module_transition", "Module transition failed."},
      {"tolva_local_records_list", "RECORDS index read failed."},
      {"tolva_local_records_catalog", "Record read failed."},
      {"tolva_local_records_read", "Record read failed."},
      {"tolva_gmail", "Gmail request could not be completed."},
  };
  for (const auto& [name, text] : texts) cases.push_back({name, nullptr, Answer::reject(Json(text))});
  // This row's failure answer depends on the action in the request, so it has two cases with
  // arguments of their own. That is why the 35 cases cover 34 names.
  cases.push_back({"tolva_transmit", {{"request", {{"action", "inbox"}}}},
                   Answer::reject(Json("TRANSMIT_LOCAL_GMAIL_UNAVAILABLE"))});
  cases.push_back({"tolva_transmit", {{"request", {{"action", "outgoing_send"}}}},
                   Answer::reject(Json("TRANSMIT_OUTGOING_NATIVE_UNAVAILABLE"))});
  for (const char* name : {"app_state", "ask_house", "pair", "poll_pairing", "house_brain", "poll", "thread_page",
                           "workspace_snapshot", "open_ulmar_approval", "save_draft", "discard_draft",
                           "approval_state", "approval_decide"}) {
    cases.push_back({name, nullptr, Answer::resolve(house)});
  }
  cases.push_back({"brask_kill", nullptr, Answer::reject(Json(description))});

  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const CommandRow* real = find_command(c.command);
    ASSERT_NE(real, nullptr);
    CommandRow row = *real;
    row.body = [](CommandContext& ctx) -> Outcome {
      return ctx.run_job([]() -> Answer { throw std::runtime_error("job exploded"); });
    };
    // The exception has to become the row's answer on both paths; on the caller's own thread it
    // must not escape from run_command.
    for (bool caller_waits : {false, true}) {
      Pending pending;
      run_command(row, app_,
                  pending.call(c.command, c.args.is_null() ? valid_args(c.command) : c.args, "main", caller_waits),
                  executor_);
      EXPECT_EQ(pending.wait(), c.want) << (caller_waits ? "on the caller's thread" : "on a worker");
    }
    covered.insert(c.command);
  }
  // Every command with a job is in the table: all but the synchronous one and the focus command.
  EXPECT_EQ(covered.size(), 34u);
}

// The dispatcher is the only window check: for any window but the main one, each row answers its own
// refusal (the texts the page has always seen) and its body never runs.
TEST_F(CommandsFixture, AnotherWindowGetsTheRowsRefusalAndTheBodyNeverRuns) {
  const Json routing = {{"code", "OWNER_WINDOW_REQUIRED"},
                        {"message", "Routing controls are available only in the main Tolva window."},
                        {"outcome_ambiguous", false},
                        {"retry_allowed", false}};
  auto error = [](const char* text) { return Json{{"error", text}, {"ok", false}}; };
  struct Case {
    std::string command;
    Answer want;
  };
  std::vector<Case> cases;
  for (const char* name : {"tolva_routing_state_get", "tolva_routing_consent_set", "tolva_routing_consent_revoke",
                           "tolva_turn_send", "tolva_turn_status_get", "tolva_brain_rotate", "tolva_session_end"}) {
    cases.push_back({name, Answer::reject(routing)});
  }
  // This refusal resolves with ok false, while the routing rows above and the texts below reject
  // the call.
  cases.push_back({"tolva_core_request", Answer::resolve(error("CORE_OWNER_WINDOW_REQUIRED"))});
  const std::pair<const char*, const char*> texts[] = {
      {"tolva_onboarding", "ONBOARDING_OWNER_WINDOW_REQUIRED"},
      {"tolva_local_profile", "LOCAL_PROFILE_OWNER_WINDOW_REQUIRED"},
      {"tolva_family", "FAMILY_OWNER_WINDOW_REQUIRED"},
      {"tolva_owner_display_name", "The owner name is available only in the main Tolva window."},
      {"tolva_weather", "Weather is available only in the main Tolva window."},
      {"tolva_modules_list", "Modules are available only in the main Tolva window."},
      {"tolva_module_transition", "Modules are available only in the main Tolva window."},
      {"tolva_local_records_list", "RECORDS is available only in the main Tolva window."},
      {"tolva_local_records_catalog", "RECORDS is available only in the main Tolva window."},
      {"tolva_local_records_read", "RECORDS is available only in the main Tolva window."},
      {"tolva_gmail", "Gmail setup is available only in the main Tolva window."},
      {"tolva_transmit", "TRANSMIT_MAIN_WINDOW_REQUIRED"},
      {"brask_kill", "Owner stop is available only in the main window."},
  };
  for (const auto& [name, text] : texts) cases.push_back({name, Answer::reject(Json(text))});
  for (const char* name : {"app_state", "ask_house", "pair", "poll_pairing", "poll", "thread_page",
                           "workspace_snapshot", "open_ulmar_approval", "save_draft", "discard_draft"}) {
    cases.push_back({name, Answer::resolve(error("This command is available only in the main Tolva window."))});
  }
  cases.push_back({"house_brain", Answer::resolve(error("Brain view unavailable in this window."))});
  cases.push_back({"approval_state", Answer::resolve(error("Approval queue is unavailable in this window."))});
  cases.push_back({"approval_decide", Answer::resolve(error("Decision refused outside the main app."))});
  cases.push_back(
      {"open_mirell_approval", Answer::resolve(error("Only the main Tolva window may open the approval surface."))});

  // Every row answered on the blocking pool has its case here.
  std::set<std::string> listed;
  for (const auto& c : cases) listed.insert(c.command);
  for (const auto& row : command_table()) {
    // A new row without a case here fails the test. The synchronous row must have none, because it
    // answers any window.
    EXPECT_EQ(listed.count(row.name), row.synchronous ? 0u : 1u) << row.name;
  }

  for (const auto& c : cases) {
    const CommandRow* real = find_command(c.command);
    ASSERT_NE(real, nullptr) << c.command;
    CommandRow row = *real;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    row.body = [ran](CommandContext&) -> Outcome {
      ran->store(true);
      return Answer::resolve(Json("the body ran"));
    };
    // The same on a worker and on a caller's thread that waits for the answer (a bridge connection).
    for (bool caller_waits : {false, true}) {
      // The label is compared exactly: a capital letter, a trailing space or an empty label does
      // not pass for the main window.
      for (const char* window : {"other", "Main", "main ", ""}) {
        SCOPED_TRACE(c.command + " from \"" + window + "\"" + (caller_waits ? " on the caller's thread" : ""));
        Pending pending;
        run_command(row, app_, pending.call(c.command, valid_args(c.command), window, caller_waits), executor_);
        EXPECT_EQ(pending.wait(), c.want);
      }
      // This is read after all four refusals have been answered. The call from the main window
      // then proves that the flag would have shown a body that ran, and the flag is cleared for
      // the second path.
      EXPECT_FALSE(ran->load()) << c.command;
      // The main window reaches the body.
      Pending main;
      run_command(row, app_, main.call(c.command, valid_args(c.command), "main", caller_waits), executor_);
      EXPECT_EQ(main.wait(), Answer::resolve(Json("the body ran"))) << c.command;
      ran->store(false);
    }
  }
}

// A caller whose thread only waits for the answer lends that thread to the body and its job, so the call
// needs no thread hand-off; any other caller (the window's loop) has the body run on a worker.
TEST_F(CommandsFixture, ACallerThatWaitsLendsItsThreadToTheBodyAndItsJob) {
  const CommandRow* real = find_command("app_state");
  ASSERT_NE(real, nullptr);
  CommandRow row = *real;
  struct Threads {
    std::thread::id body, job;
  };
  auto seen = std::make_shared<Threads>();
  row.body = [seen](CommandContext& ctx) -> Outcome {
    seen->body = std::this_thread::get_id();
    return ctx.run_job([seen] {
      seen->job = std::this_thread::get_id();
      return Answer::resolve(Json("done"));
    });
  };
  const auto caller = std::this_thread::get_id();

  Pending lent;
  // With caller_waits set, the body and the job both run inside run_command, so the answer must be
  // ready when it returns, and both recorded ids are the test's own thread.
  run_command(row, app_, lent.call("app_state", Json::object(), "main", true), executor_);
  ASSERT_TRUE(lent.ready()) << "answered before run_command returned";
  EXPECT_EQ(lent.wait(), Answer::resolve(Json("done")));
  EXPECT_EQ(seen->body, caller);
  EXPECT_EQ(seen->job, caller);

  Pending handed;
  run_command(row, app_, handed.call("app_state", Json::object()), executor_);
  EXPECT_EQ(handed.wait(), Answer::resolve(Json("done")));
  // Without caller_waits the body moves to a worker, and its job stays on that same worker, so one
  // call occupies one thread. Waiting for the answer first makes the recorded ids safe to read
  // here.
  EXPECT_NE(seen->body, caller);
  EXPECT_EQ(seen->job, seen->body);
}

// While the program quits, a call that had not begun must change nothing: a row that may change a store
// or the House's record asks the backend before its job starts, and runs no job when told no. A row that
// only reads does not ask (the backend answers it at once and waits for nothing).
TEST_F(CommandsFixture, ARowThatMayChangeAStoreAsksBeforeItsJobStarts) {
  struct Case {
    const char* command;
    bool begins;  // what the backend answers
    bool asked;
    bool job_ran;
  };
  // The rows that ask are those that save, discard, decide, pair or change consent or family data;
  // a no from the backend keeps their job from running. The reading rows run their job even though
  // the backend would say no: poll_pairing asks, poll does not.
  const Case kCases[] = {
      {"save_draft", true, true, true},
      {"save_draft", false, true, false},
      {"discard_draft", false, true, false},
      {"tolva_routing_consent_set", false, true, false},
      {"tolva_family", false, true, false},
      {"approval_decide", false, true, false},
      {"pair", false, true, false},
      {"poll_pairing", false, true, false},
      {"poll", false, false, true},
      {"approval_state", false, false, true},
      {"app_state", false, false, true},
      {"ask_house", false, false, true},
      {"open_ulmar_approval", false, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + (c.begins ? " begins" : " does not begin"));
    const CommandRow* real = find_command(c.command);
    ASSERT_NE(real, nullptr);
    CommandRow row = *real;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    row.body = [ran](CommandContext& ctx) -> Outcome {
      return ctx.run_job([ran] {
        *ran = true;
        return Answer::resolve(Json("done"));
      });
    };
    Pending pending;
    // The caller waits, so the call is finished when run_command returns. That lets begin_change
    // refer to the local flag and use a plain bool without locking.
    shell::Call call = pending.call(c.command, valid_args(c.command), "main", true);
    bool asked = false;
    call.begin_change = [&] {
      asked = true;
      return c.begins;
    };
    run_command(row, app_, std::move(call), executor_);
    ASSERT_TRUE(pending.ready());
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(ran->load(), c.job_ran);
    // The answer of a call that was not begun is not compared; ready() has already shown that it
    // got one.
    if (c.job_ran) {
      EXPECT_EQ(pending.wait(), Answer::resolve(Json("done")));
    }
  }
}

// The call leaves caller_waits false, which would send another row to a worker; this one has
// answered by the time run_command returns. The unknown argument x does not get it refused.
TEST_F(CommandsFixture, StopReadinessAnswersFalseAtOnceFromAnyWindow) {
  for (const char* window : {"main", "other", "", "Main"}) {
    SCOPED_TRACE(window);
    Pending pending;
    run_command(*find_command("brask_kill_ready"), app_, pending.call("brask_kill_ready", {{"x", 1}}, window),
                executor_);
    ASSERT_TRUE(pending.ready()) << "answered on the dispatching thread";
    EXPECT_EQ(pending.wait(), Answer::resolve(false));
  }
}

TEST_F(CommandsFixture, OwnerStopRefusesOnThisPlatform) {
  struct Case {
    const char* window;
    Json args;
    Answer want;
  };
  const Case kCases[] = {
      {"main", Json::object(), Answer::reject(Json("Local stop route requires Linux systemd."))},
      {"main", {{"confirmed", true}, {"extra", 1}}, Answer::reject(Json("Local stop route requires Linux systemd."))},
      {"other", Json::object(), Answer::reject(Json("Owner stop is available only in the main window."))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.window) + c.args.dump());
    // Two calls are sent before either answer is awaited, so they may overlap on the two workers.
    // Both must get the full answer; the first must not use it up or block the second.
    Pending first, second;
    run_command(*find_command("brask_kill"), app_, first.call("brask_kill", c.args, c.window), executor_);
    run_command(*find_command("brask_kill"), app_, second.call("brask_kill", c.args, c.window), executor_);
    EXPECT_EQ(first.wait(), c.want);
    EXPECT_EQ(second.wait(), c.want);
  }
}

TEST_F(CommandsFixture, UnknownNamesAreRejectedByTheShell) {
  // Names must match exactly, with no trimming and no change of case. The name comes back
  // unchanged in the rejection: " app_state" gives "Command  app_state not found" with two spaces,
  // and the trailing line feed is kept as well.
  for (const char* name : {"APP_STATE", "app_state ", " app_state", "appState", "", "brask_kill_ready\n"}) {
    SCOPED_TRACE(name);
    Pending pending;
    app_.deliver_call(pending.call(name, Json::object()));
    ASSERT_TRUE(pending.ready());
    EXPECT_EQ(pending.wait(), Answer::reject(Json("Command " + std::string(name) + " not found")));
  }
}

TEST_F(CommandsFixture, OutgoingMailChecksItsRequestBeforeAnythingElse) {
  // An action the outgoing side does not have is refused by its request check, without a job; a known one
  // reaches the outgoing dispatcher, whose owner gate refuses while core setup is not complete.
  Pending outgoing;
  run_command(*find_command("tolva_transmit"), app_,
              outgoing.call("tolva_transmit", {{"request", {{"action", "outgoing_send"}}}}), executor_);
  EXPECT_EQ(outgoing.wait(), Answer::reject(Json("TRANSMIT_OUTGOING_REQUEST_HELD")));
  Pending status;
  run_command(*find_command("tolva_transmit"), app_,
              status.call("tolva_transmit", {{"request", {{"action", "outgoing_status"}}}}), executor_);
  // The call does come from the main window. This text is the owner gate's own; the dispatcher's
  // window refusal for this row would be TRANSMIT_MAIN_WINDOW_REQUIRED.
  const Answer got = status.wait();
  EXPECT_EQ(got, Answer::reject(Json("TRANSMIT_OWNER_WINDOW_CHANGED"))) << got.value.dump();
}

// The fault this catches: one job that failed while holding the House client leaving every later House,
// routing, family, onboarding and profile command refused until the program restarts. The failure is
// reported once; the command after it answers as it did before.
TEST_F(CommandsFixture, APoisonedHouseLockRefusesOneCommandAndTheNextRuns) {
  const std::string held = "Native routing state is held. Your draft stays here.";
  struct Case {
    const char* command;
    Answer poisoned;
  };
  const Case kCases[] = {
      {"tolva_routing_state_get",
       Answer::reject({{"code", "LOCAL_STATE_POISONED"}, {"message", held}, {"retry_allowed", false},
                       {"outcome_ambiguous", false}})},
      {"tolva_onboarding", Answer::reject(Json(held))},
      {"tolva_local_profile", Answer::reject(Json(held))},
      {"tolva_family", Answer::reject(Json(held))},
      {"app_state", Answer::resolve({{"code", "LOCAL_STATE_POISONED"}, {"error", held}, {"ok", false}})},
  };
  auto call = [&](const std::string& command) {
    Pending pending;
    run_command(*find_command(command), app_, pending.call(command, valid_args(command)), executor_);
    return pending.wait();
  };
  auto house = app_.states().get<House>()->client;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    // The answer before the fault is the measure for recovery. It must differ from the poisoned
    // answer, or the two checks at the end could not tell them apart.
    const Answer before = call(c.command);
    ASSERT_NE(before, c.poisoned);
    try {
      // The guard is alive when the exception is thrown, and its release during unwinding poisons
      // the lock.
      auto locked = house->lock();
      throw std::runtime_error("a job failed while holding the House");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(house->is_poisoned());
    // The order of these two calls is the point: the first meets the poison, reports it and clears
    // it, and the second must give the earlier answer again.
    EXPECT_EQ(call(c.command), c.poisoned);
    EXPECT_EQ(call(c.command), before);
  }
}

// No setup_app runs here, so the app has a window backend but no states. The rejection names both
// the command and the missing state instead of the call failing on an empty pointer.
TEST(Commands, AStateThatWasNeverRegisteredRejectsTheCall) {
  shell::App app(std::make_unique<shell::BridgeBackend>(shell::BridgeOptions{0, {}, nullptr}));
  base::Executor executor(1);
  Pending pending;
  run_command(*find_command("app_state"), app, pending.call("app_state", Json::object()), executor);
  EXPECT_EQ(pending.wait(), Answer::reject(Json("Command app_state needs the state House, which is not registered")));
}

TEST(HouseAnswers, FailureLockAndJobForms) {
  struct Case {
    house::HouseError error;
    const char* text;
    const char* conn;
  };
  // Offline, fake, revoked and repair errors each have a connection word of their own, while
  // refused, protocol and local errors share Degraded. The comparison is on the dumped text, whose
  // keys come out sorted: conn, error, ok.
  const Case kCases[] = {
      {house::HouseError::offline("refused"), "HOUSE_OFFLINE: refused", "Offline"},
      {house::HouseError::fake_house("pinned a but this House presents b"),
       "FAKE_HOUSE: pinned a but this House presents b", "FakeHouse"},
      {house::HouseError::revoked(), "REVOKED", "Revoked"},
      {house::HouseError::repair_required("credential"), "REPAIR_REQUIRED: credential", "RepairRequired"},
      {house::HouseError::refused("500"), "REFUSED: 500", "Degraded"},
      {house::HouseError::protocol("missing approval code"), "PROTOCOL: missing approval code", "Degraded"},
      {house::HouseError::local("device not paired"), "LOCAL: device not paired", "Degraded"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(house_error_text(c.error).dump(),
              std::string(R"({"conn":")") + c.conn + R"(","error":")" + c.text + R"(","ok":false})");
  }
  EXPECT_EQ(house_lock_failure().dump(),
            R"({"code":"LOCAL_STATE_POISONED","error":"Native routing state is held. Your draft stays here.","ok":false})");
  EXPECT_EQ(house_job_failure(base::JoinError{"job panicked"}).dump(), R"({"error":"job panicked","ok":false})");
}

TEST(FocusProposal, TheIdTravelsAsAJsonLiteral) {
  struct Case {
    const char* name;
    Json id;
    std::string want;
  };
  // The id is written as a JSON literal, so quotes, backslashes and line feeds inside it are
  // escaped. In the last case the leading quote becomes \" and the rest stays part of the string
  // instead of becoming a call. A missing id is passed as null, which differs from the empty
  // string.
  const Case kCases[] = {
      {"none", nullptr, "window.__focusProposal && window.__focusProposal(null)"},
      {"plain", "prop-1", R"(window.__focusProposal && window.__focusProposal("prop-1"))"},
      {"empty", "", R"(window.__focusProposal && window.__focusProposal(""))"},
      {"quote, backslash, line feed", "a\"b\\c\nd",
       R"(window.__focusProposal && window.__focusProposal("a\"b\\c\nd"))"},
      {"an attempt to end the literal", "\");alert(1);(\"",
       R"(window.__focusProposal && window.__focusProposal("\");alert(1);(\""))"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(focus_proposal_script(c.id), c.want);
  }
}

TEST_F(CommandsFixture, FocusProposalNeedsAWindowToHandTheScriptTo) {
  struct Case {
    const char* name;
    Json args;
    std::string window;
    Answer want;
  };
  // A missing id and a null one are both accepted. The last case has two faults, a number as id
  // and the wrong window, and gets the argument error, which shows that arguments are checked
  // before the window.
  const Case kCases[] = {
      {"main with an id", {{"proposalId", "p"}}, "main", Answer::resolve({{"ok", true}})},
      {"main without an id", Json::object(), "main", Answer::resolve({{"ok", true}})},
      {"main with null", {{"proposalId", nullptr}}, "main", Answer::resolve({{"ok", true}})},
      {"another window", {{"proposalId", "p"}}, "other",
       Answer::resolve({{"error", "Only the main Tolva window may open the approval surface."}, {"ok", false}})},
      {"a number from another window", {{"proposalId", 42}}, "other",
       Answer::reject(Json("Argument proposalId of command open_mirell_approval is invalid: expected a string"))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Pending pending;
    run_command(*find_command("open_mirell_approval"), app_, pending.call("open_mirell_approval", c.args, c.window),
                executor_);
    EXPECT_EQ(pending.wait(), c.want);
  }

  // Without a main window the script cannot be handed over: the call rejects with null.
  shell::App bare(std::make_unique<shell::BridgeBackend>(shell::BridgeOptions{0, {}, nullptr}));
  // This app has not been through setup_app, so it has neither a main window nor states. The
  // answer is a bare null and not a text about a missing state, so this command fails only at
  // handing over the script.
  Pending pending;
  run_command(*find_command("open_mirell_approval"), bare, pending.call("open_mirell_approval", Json::object()),
              executor_);
  EXPECT_EQ(pending.wait(), Answer::reject(Json(nullptr)));
}

}  // namespace
}  // namespace tolva::app
