// The event rules of the module transition and weather commands: when "tolva-modules-changed" goes out,
// and what the page receives, for answers, refusal texts and jobs that did not complete.

#include "src/app/module_commands.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace tolva::app {
namespace {

using base::Json;

// Keeps emitted events in arrival order. The emitter captures this recorder by pointer, so the
// recorder must outlive every copy of the emitter. The mutex covers appends only; the tests read
// events without it, once the command has returned.
struct Recorder {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  CoreEventEmitter emitter() {
    return [this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), payload);
    };
  }
};

// The two modes differ only on a refusal: answer stays silent, completion still announces. A job
// that throws yields an empty outcome and no event in either mode.
TEST(ModuleCommandEvents, FollowTheJobsOutcome) {
  struct Case {
    const char* name;
    ModulesEventOn when;
    std::function<Result<Json>()> job;
    // False means the outcome must be empty; want is then never compared, so those rows leave it
    // as {}.
    bool completed;
    Answer want;
    std::size_t events;
  };
  const Json listing = {{"modules", Json::array()}};
  auto answers = [listing]() -> Result<Json> { return listing; };
  auto refuses = []() -> Result<Json> { return fail("Owner enablement is required before activation."); };
  auto throws = []() -> Result<Json> { throw std::runtime_error("job broke"); };
  const Case kCases[] = {
      {"transition answered", ModulesEventOn::answer, answers, true, Answer::resolve(listing), 1},
      {"transition refused", ModulesEventOn::answer, refuses, true,
       Answer::reject(Json("Owner enablement is required before activation.")), 0},
      {"transition job failed", ModulesEventOn::answer, throws, false, {}, 0},
      {"weather answered", ModulesEventOn::completion, answers, true, Answer::resolve(listing), 1},
      {"weather refused", ModulesEventOn::completion, refuses, true,
       Answer::reject(Json("Owner enablement is required before activation.")), 1},
      {"weather job failed", ModulesEventOn::completion, throws, false, {}, 0},
  };
  base::Executor executor{2};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case starts the count at zero, while the executor is shared and so
    // must keep working after a job has thrown.
    Recorder recorder;
    auto outcome = run_module_job(executor, c.job, c.when, recorder.emitter());
    // ASSERT rather than EXPECT, because the outcome is dereferenced below when a value is
    // expected.
    ASSERT_EQ(outcome.has_value(), c.completed);
    if (c.completed) {
      EXPECT_EQ(*outcome, c.want);
    }
    // The count has to be checked first: with no events recorded, the loop below would pass
    // without checking anything.
    ASSERT_EQ(recorder.events.size(), c.events);
    for (const auto& [name, payload] : recorder.events) {
      EXPECT_EQ(name, "tolva-modules-changed");
      EXPECT_TRUE(payload.is_null());
    }
  }
}

TEST(ModuleCommandEvents, AHostThatDidNotOpenOrAPoisonedLockIsAnnouncedByWeatherOnly) {
  modules::Modules unopened = modules::make_modules(fail("STATE_PATH_INVALID"));
  // Built from the same failure as unopened, so the texts show precedence: once poisoned, the lock
  // error is reported instead of STATE_PATH_INVALID.
  modules::Modules poisoned = modules::make_modules(fail("STATE_PATH_INVALID"));
  // An exception that leaves while the lock is held poisons it.
  EXPECT_THROW(
      {
        auto held = poisoned.host->lock();
        throw std::runtime_error("broken");
      },
      std::runtime_error);
  struct Case {
    const char* name;
    // Points at the locals above, so the commands run against the very object whose lock was
    // poisoned.
    modules::Modules* modules;
    std::string text;
  };
  const Case kCases[] = {{"registry did not open", &unopened, "STATE_PATH_INVALID"},
                         {"lock poisoned", &poisoned, "Module registry lock failed."}};
  base::Executor executor{2};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Recorder transition;
    auto moved = module_transition_command("tolva.weather", "READY", *c.modules, executor, transition.emitter());
    // The refusal arrives as a completed outcome holding a reject answer, not as an empty one.
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, Answer::reject(Json(c.text)));
    EXPECT_TRUE(transition.events.empty());

    // A separate recorder ties the single event to the weather command, which announces even
    // though its answer is the same refusal.
    Recorder weather;
    auto asked = weather_command(Json{{"action", "state"}}, *c.modules, executor, weather.emitter());
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, Answer::reject(Json(c.text)));
    EXPECT_EQ(weather.events.size(), 1u);
  }
}

}  // namespace
}  // namespace tolva::app
