// The seven routing rows through the real dispatcher path: the routing command counter moves when a
// counting command arrives (before its job waits for the locks), never for a refusal, and a poisoned
// lock or a rebind behave as the command layer promises.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "src/app/app_states.hpp"
#include "src/app/dispatcher.hpp"
#include "src/app/routing_commands.hpp"
#include "src/app/setup.hpp"
#include "src/shell/bridge_backend.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::app {
namespace {

// One call's answer slot: the responder made by `call` fulfils the promise from whichever thread
// answers, and the test reads it through the future. The future is declared after the promise
// because its initializer uses it.
struct PendingInput {
  // Shared, because the responder keeps its own reference: an answer that comes after this struct
  // has gone still has a promise to land in.
  std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> future = promise->get_future();

  // Wraps the input as {"input": ...}, the argument shape these commands receive. Use one
  // PendingInput per call, since setting the same promise twice throws.
  shell::Call call(std::string command, Json input, std::string window = "main") {
    auto p = promise;
    shell::Responder responder([p](bool resolved, const Json& value) { p->set_value(Answer{resolved, value}); });
    return shell::Call{std::move(command), Json{{"input", std::move(input)}}, std::move(window), std::move(responder)};
  }
  // Blocks until the answer comes and takes it out of the future, so it works once, and `ready`
  // must not be asked afterwards.
  Answer wait() { return future.get(); }
  bool ready() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// The application is set up but its loop is never run: the tests hand commands straight to
// `run_command` with an executor of their own.
class RoutingForwarding : public ::testing::Test {
 protected:
  RoutingForwarding() : app_(std::make_unique<shell::BridgeBackend>(shell::BridgeOptions{0, {}, nullptr})) {}

  void SetUp() override {
    SetupEnvironment env{home_.path().string(), (home_ / "data").string(), home_ / "resources"};
    ASSERT_TRUE(setup_app(app_, env).has_value());
  }

  std::uint64_t counter() { return app_.states().get<RoutingHandle>()->counter->load(); }

  // Waits for the answer, so it must not be used while the test itself holds a lock the job needs:
  // that would never return.
  Answer call(const std::string& command, const Json& input, const std::string& window = "main") {
    PendingInput pending;
    run_command(*find_command(command), app_, pending.call(command, input, window), executor_);
    return pending.wait();
  }

  // Members go in reverse order: the executor first, then the application, and the temporary home
  // last, after everything that uses its paths.
  testing::TempDir home_;
  shell::App app_;
  base::Executor executor_{2};
};

TEST_F(RoutingForwarding, OnlyAnAcceptedCountingCommandRaisesTheCounter) {
  struct Case {
    const char* name;
    const char* command;
    Json input;
    const char* window;
    // The rise in the counter across this one call, not its total: the cases share one
    // application, so the counter carries over from case to case.
    std::uint64_t raised;
  };
  // Where a call is refused decides the count. The choice "SOMETIMES" is turned away before
  // counting and adds 0, while the scope "FOREVER" is counted on arrival and refused only later,
  // so it adds 1.
  const Case kCases[] = {
      {"a refused window", "tolva_routing_consent_set", {{"choice", "LOCAL_PRIVATE"}}, "approval", 0},
      {"a refused input", "tolva_routing_consent_set", {{"choice", "SOMETIMES"}}, "main", 0},
      {"a refused session end", "tolva_session_end", {{"reason", "LATER"}}, "main", 0},
      {"an accepted choice", "tolva_routing_consent_set", {{"choice", "LOCAL_PRIVATE"}}, "main", 1},
      {"an accepted choice the dispatcher refuses", "tolva_routing_consent_revoke",
       {{"scope", "FOREVER"},
        {"expected_route", {{"brain", "SOL"}, {"provider", "p"}, {"model_id", "m"}, {"route_generation", "g"}}}},
       "main", 1},
      {"a session end", "tolva_session_end", {{"reason", "END_SESSION"}}, "main", 1},
      {"a send", "tolva_turn_send", {{"thread_id", "t"}, {"client_message_id", "m"}, {"payload", "hi"}}, "main", 0},
      {"a state read", "tolva_routing_state_get", Json::object(), "main", 0},
      {"a rotation", "tolva_brain_rotate", {{"target_brain", "SOL"}}, "main", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = counter();
    call(c.command, c.input, c.window);
    EXPECT_EQ(counter() - before, c.raised);
  }
}

TEST_F(RoutingForwarding, TheCounterMovesBeforeTheJobWaitsForTheLocks) {
  auto house = app_.states().get<House>()->client;
  auto held = house->lock();
  ASSERT_TRUE(held);
  const std::uint64_t before = counter();
  PendingInput pending;
  // Started without waiting, unlike `call`, because the job cannot finish until this test lets the
  // House lock go.
  run_command(*find_command("tolva_routing_consent_set"), app_,
              pending.call("tolva_routing_consent_set", {{"choice", "LOCAL_PRIVATE"}}), executor_);
  ASSERT_TRUE(tolva::testing::eventually([&] { return counter() == before + 1; }));
  EXPECT_FALSE(pending.ready()) << "the job waits for the House lock";
  held->unlock();
  const Answer answer = pending.wait();
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_EQ(answer.value["status"], "OK");
  EXPECT_EQ(answer.value["local_receipts"][0]["schema"], "DESKTOP_LOCAL_PRIVATE_V1");
  // A second increment inside the job would show here as before + 2.
  EXPECT_EQ(counter(), before + 1) << "the job's own claim used the value it was given";
}

TEST_F(RoutingForwarding, ARefusalNamesItsCodeAndKeepsTheErrorMembers) {
  const Answer refused = call("tolva_turn_send", {{"thread_id", "t"}, {"client_message_id", "m"}, {"payload", ""}});
  EXPECT_EQ(refused, Answer::reject({{"code", "INVALID_INPUT"},
                                     {"message", "A turn needs a nonempty text payload."},
                                     {"retry_allowed", false},
                                     {"outcome_ambiguous", false}}));
}

TEST_F(RoutingForwarding, APoisonedHouseLockHoldsTheRoutingCommandThatMeetsIt) {
  auto house = app_.states().get<House>()->client;
  // The exception destroys `held` while the stack unwinds, which leaves the lock poisoned and also
  // released, so the command below meets the poison instead of waiting.
  try {
    auto held = house->lock();
    throw std::runtime_error("a job failed while holding the House");
  } catch (const std::runtime_error&) {
  }
  const std::uint64_t before = counter();
  const Answer answer = call("tolva_routing_consent_set", {{"choice", "LOCAL_PRIVATE"}});
  EXPECT_EQ(answer, Answer::reject({{"code", "LOCAL_STATE_POISONED"},
                                    {"message", "Native routing state is held. Your draft stays here."},
                                    {"retry_allowed", false},
                                    {"outcome_ambiguous", false}}));
  EXPECT_EQ(counter(), before + 1) << "counted on arrival, whatever the job then answers";
}

}  // namespace
}  // namespace tolva::app
