// The page command `tolva_core_request`: the job's answer resolved
// whatever it says, and the modules-changed event after every completed job and only then.

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/app/core_commands.hpp"
#include "src/base/executor.hpp"
#include "src/base/json.hpp"
#include "tests/core_setup/request_bench.hpp"

namespace tolva {

using app::CoreEventEmitter;
using app::tolva_core_request;
using core_setup::CoreRequestEnvironment;
using core_setup::kCoreSetupIncomplete;
using core_setup::require_setup_complete;

namespace {

using base::Json;
using testing::action;

struct Emitted {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;

  CoreEventEmitter emitter() {
    return [this](std::string_view event, const Json& payload) {
      std::lock_guard hold(mutex);
      events.emplace_back(std::string(event), payload);
    };
  }
};

TEST(CoreRequestCommand, AnswersAndEvents) {
  struct Case {
    const char* name;
    Json request;
    Json answer;  // null: {"ok": true, ...} with the phase below
    std::string phase;
    bool event;
  };
  const Case kCases[] = {
      {"an invalid request", action("STATUS"), {{"error", "CORE_REQUEST_INVALID"}, {"ok", false}}, "", true},
      {"a refused action", action("refresh_machine"), {{"error", "CORE_PHASE_REQUIRED"}, {"ok", false}}, "",
       true},
      {"status", action("status"), nullptr, "WELCOME", true},
      {"check_machine", action("check_machine"), nullptr, "DEVICE_CHECKED", true},
  };
  base::Executor executor(2, 4);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::RequestBench bench;
    Emitted emitted;
    app::Answer answer = tolva_core_request(c.request, bench.setup(), bench.modules, executor,
                                            emitted.emitter(), bench.env);
    EXPECT_TRUE(answer.resolved);  // every outcome of the setup is a resolved answer
    if (c.answer.is_null()) {
      EXPECT_EQ(answer.value["ok"], true);
      EXPECT_EQ(answer.value["core"]["phase"], c.phase);
      EXPECT_EQ(answer.value.size(), 2u);
    } else {
      EXPECT_EQ(answer.value, c.answer);
    }
    if (c.event) {
      ASSERT_EQ(emitted.events.size(), 1u);
      EXPECT_EQ(emitted.events[0].first, "tolva-modules-changed");
      EXPECT_TRUE(emitted.events[0].second.is_null());
    } else {
      EXPECT_TRUE(emitted.events.empty());
      EXPECT_FALSE(std::filesystem::exists(bench.core));
    }
  }
}

// A clock that fails the job at its first reading: the write step of a changing action reads it.
class FailingClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point wall_now() const override { throw std::runtime_error("clock failed"); }
  std::chrono::steady_clock::time_point monotonic_now() const override { throw std::runtime_error("clock failed"); }
  void sleep_for(std::chrono::nanoseconds) const override { throw std::runtime_error("clock failed"); }
};

// A job that does not complete is rejected with the row's code, and nothing is announced: the module
// views have no reason to reload.
TEST(CoreRequestCommand, AFailedJobIsRejectedWithoutAnEvent) {
  base::Executor executor(2, 4);
  testing::RequestBench bench;
  FailingClock failing;
  CoreRequestEnvironment env = bench.env;
  env.clock = &failing;
  Emitted emitted;
  app::Answer answer = tolva_core_request(action("check_machine"), bench.setup(), bench.modules, executor,
                                          emitted.emitter(), env);
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, Json("CORE_REQUEST_FAILED"));
  EXPECT_TRUE(emitted.events.empty());
  EXPECT_FALSE(std::filesystem::exists(bench.core / "state.json")) << "nothing half-written";
}

// The whole first run through the command, with the events the page reloads its module views on.
TEST(CoreRequestCommand, FirstRunOpensTheGate) {
  testing::RequestBench bench;
  base::Executor executor(2, 4);
  Emitted emitted;
  EXPECT_EQ(require_setup_complete(bench.setup()), fail(std::string(kCoreSetupIncomplete)));
  const auto walk = testing::walk_to("COMPLETE");
  for (const Json& request : walk) {
    SCOPED_TRACE(request.dump());
    app::Answer answer =
        tolva_core_request(request, bench.setup(), bench.modules, executor, emitted.emitter(), bench.env);
    ASSERT_TRUE(answer.resolved);
    ASSERT_EQ(answer.value["ok"], true) << answer.value.dump();
  }
  EXPECT_EQ(emitted.events.size(), walk.size());
  EXPECT_TRUE(require_setup_complete(bench.setup()).has_value());
}

}  // namespace
}  // namespace tolva
