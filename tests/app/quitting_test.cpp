// How the program quits over the bridge, with the real setup step, command table and House client in a
// temporary home: the test holds the House lock, as a call waiting on a silent House would, while calls
// queue behind it, then quits as SIGTERM does and looks at the answers and at what was stored.

#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/app/app_states.hpp"
#include "src/app/dispatcher.hpp"
#include "src/base/json.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/core_setup/core_state.hpp"
#include "tests/app/running_app.hpp"
#include "tests/core_setup/core_fixtures.hpp"
#include "tests/support/eventually.hpp"

namespace tolva::app {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Long enough that a call the bridge waits for never ends the wait by the clock within a test.
constexpr std::chrono::milliseconds kNoEnd = std::chrono::hours(1);

// The application as the program runs it with --bridge, its loop on a thread. Its command hook is the
// dispatcher's, counting the calls that come in, begin and end.
class QuitWorld {
 public:
  explicit QuitWorld(std::chrono::milliseconds quit_wait) {
    shell::BridgeOptions options{0, {}, nullptr};
    options.quit_wait = quit_wait;
    started_ = running_.start(std::move(options), [this](shell::App& app) {
      app.on_command([this](shell::App& app, shell::Call& call) {
        ++entered_;
        auto begin = std::move(call.begin_change);
        call.begin_change = [this, begin] {
          const bool begun = !begin || begin();
          if (begun) ++begun_;
          return begun;
        };
        const bool taken = dispatch_command(app, call);
        ++ended_;
        return taken;
      });
    });
  }

  // Every call's work has ended before the states go: a job may outlive its answer.
  ~QuitWorld() {
    running_.quit();
    running_.stopped();
    EXPECT_TRUE(testing::eventually([this] { return ended_.load() == entered_.load(); }));
  }

  bool started() const { return started_; }
  HouseHandle house() { return running_.app().states().get<House>()->client; }

  void complete_setup() {
    const auto& core = *running_.app().states().get<core_setup::CoreSetup>();
    ASSERT_TRUE(core_setup::check_core_folder(core.folder, true));
    auto written = core_setup::write_state(core.folder, testing::complete_state());
    ASSERT_TRUE(written) << written.error();
  }

  // A call as the page makes it, on a connection of its own; its answer comes later.
  std::future<httplib::Result> call(const std::string& command, const Json& args) {
    auto& bridge = running_.bridge();
    return std::async(std::launch::async, [port = bridge.port(), key = bridge.key_of("main"), command, args] {
      httplib::Client client("127.0.0.1", port);
      return client.Post("/ipc/" + command, {{"X-Tolva-Key", key}}, base::compact_json(args), "application/json");
    });
  }

  void quit() { running_.quit(); }
  void stopped() { running_.stopped(); }

  int entered() const { return entered_; }
  int begun() const { return begun_; }
  int ended() const { return ended_; }

 private:
  std::atomic<int> entered_{0};
  std::atomic<int> begun_{0};
  std::atomic<int> ended_{0};
  // Last, so the loop is stopped before the counters its hook uses go.
  testing::RunningApp running_;
  bool started_ = false;
};

bool ready(std::future<httplib::Result>& answer) { return answer.wait_for(0s) == std::future_status::ready; }

std::set<std::string> draft_texts(const HouseHandle& house) {
  auto locked = house->lock();
  std::set<std::string> texts;
  if (!locked) return texts;
  for (const Json& draft : (**locked).drafts()) texts.insert(draft.value("text", ""));
  return texts;
}

// A row that writes no store is answered 503 as soon as quitting starts, even while its job still waits
// for the House: the answers come while the test still holds the House lock, with a quit wait that never
// ends by itself.
TEST(Quitting, CallsThatWriteNothingAreAnsweredAtOnceWhileTheHouseIsHeld) {
  QuitWorld world(kNoEnd);
  ASSERT_TRUE(world.started());
  world.complete_setup();
  const Json local = {{"url", "http://127.0.0.1:7433"}};
  const std::pair<const char*, Json> kCalls[] = {
      {"ask_house", local}, {"ask_house", local}, {"ask_house", local}, {"ask_house", local},
      {"poll", {{"since", 0}}}, {"workspace_snapshot", Json::object()}, {"app_state", Json::object()},
  };
  auto held = world.house()->lock();
  ASSERT_TRUE(held);
  std::vector<std::future<httplib::Result>> answers;
  for (const auto& [command, args] : kCalls) answers.push_back(world.call(command, args));
  ASSERT_TRUE(testing::eventually([&] { return world.entered() == static_cast<int>(answers.size()); }));
  world.quit();
  EXPECT_TRUE(testing::eventually([&] {
    for (auto& answer : answers) {
      if (!ready(answer)) return false;
    }
    return true;
  })) << "answered while the House was held";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(kCalls[i].first);
    if (!ready(answers[i])) continue;
    auto res = answers[i].get();
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 503) << res->body;
  }
  EXPECT_EQ(world.begun(), 0);
  held->unlock();
}

// Saves queued behind the House lock have begun, so quitting waits for them. When the wait ends first
// they are answered 503 and never write, even once the House is free; when the House comes free within
// the wait they write and say so. Either way every save is answered, and its answer and the drafts agree.
TEST(Quitting, EveryQueuedSaveIsAnsweredAsTheDraftsShow) {
  struct Case {
    const char* name;
    std::chrono::milliseconds quit_wait;
    bool free_after_stop;  // the House lock is let go once the server has stopped, else once quitting began
    int status;
  };
  const Case kCases[] = {
      {"the wait ends while the House is held", 50ms, true, 503},
      {"the House comes free within the wait", kNoEnd, false, 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QuitWorld world(c.quit_wait);
    ASSERT_TRUE(world.started());
    auto before = world.call("save_draft", {{"text", "before the stop"}}).get();
    ASSERT_TRUE(before);
    ASSERT_EQ(before->status, 200) << before->body;

    auto held = world.house()->lock();
    ASSERT_TRUE(held);
    const std::vector<std::string> queued = {"queued 1", "queued 2", "queued 3"};
    std::vector<std::future<httplib::Result>> answers;
    for (const auto& text : queued) answers.push_back(world.call("save_draft", {{"text", text}}));
    ASSERT_TRUE(testing::eventually([&] { return world.begun() == 1 + static_cast<int>(queued.size()); }));
    world.quit();
    if (c.free_after_stop) {
      world.stopped();
      held->unlock();
    } else {
      held->unlock();
      world.stopped();
    }
    ASSERT_TRUE(testing::eventually([&] { return world.ended() == world.entered(); }));

    const auto stored = draft_texts(world.house());
    EXPECT_TRUE(stored.contains("before the stop"));
    for (std::size_t i = 0; i < queued.size(); ++i) {
      SCOPED_TRACE(queued[i]);
      auto res = answers[i].get();
      ASSERT_TRUE(res) << "closed unanswered: " << httplib::to_string(res.error());
      EXPECT_EQ(res->status, c.status) << res->body;
      EXPECT_EQ(stored.contains(queued[i]), res->status == 200) << res->body;
    }
  }
}

}  // namespace
}  // namespace tolva::app
