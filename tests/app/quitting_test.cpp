// How the program quits over the bridge, with the real setup step, command table and House client in a
// temporary home: the test holds the House lock, as a call waiting on a silent House would, while calls
// queue behind it, then quits as SIGTERM does and looks at the answers, at what was stored and at what
// reached the House.

#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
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
#include "src/channel/channel_folders.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/core_setup/core_state.hpp"
#include "tests/app/running_app.hpp"
#include "tests/core_setup/core_fixtures.hpp"
#include "tests/fakes/fake_house.hpp"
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
  template <class T>
  std::shared_ptr<T> state() {
    return running_.app().states().get<T>();
  }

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
      // The test's waits are eventually()'s; the client's own clock must not end one first.
      client.set_read_timeout(kNoEnd);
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
      // The server's thread has had no time to send the refusals when the wait is over: they still go out.
      {"the wait is over at once", 0ms, true, 503},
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

// ------------------------------------------------------------------------------------------------
// Changes of the House's record: a proposal decision and a pairing request are written nowhere here, but
// the House records them, so they are held to the stores' rule. The pairing command speaks only to the
// local House address, so these cases serve the fake House there: they are disabled in the program's
// shards and run by tests/app.cmake alone, with the port to themselves.

// A command whose request changes the House's record, and how the House answers it.
struct HouseChange {
  const char* name;
  const char* command;
  Json args;
  const char* method;
  const char* path;                        // below "/desktop/v1"
  std::vector<std::string> reads_before;   // what the command asks the House before its change
  Json outcome;                            // the call's answer when the change is made
};

std::vector<HouseChange> house_changes() {
  return {
      {"a proposal decision", "approval_decide",
       {{"proposal", {{"proposal_id", "prop-7"}, {"payload", {{"action", "archive_receipts"}}}}}, {"approve", false}},
       "POST", "/mirell/proposals/prop-7/decision", {"GET /hello", "GET /house/status", "GET /hello"},
       {{"ok", true}, {"state", "REFUSED"}}},
      {"a pairing request", "pair",
       {{"url", std::string(channel::kLocalHouseUrl)}, {"fingerprint", nullptr}},
       "POST", "/session/pair", {"GET /hello", "GET /hello"},
       {{"approval_code", "482913"}, {"ok", true}, {"pairing_id", "pair-0001"}, {"status", "PENDING"}}},
  };
}

// The requests that reached the House, as "METHOD /path" below "/desktop/v1".
std::vector<std::string> house_log(const testing::FakeHouse& house) {
  std::vector<std::string> out;
  for (const auto& r : house.requests()) out.push_back(r.method + " " + r.path.substr(std::string("/desktop/v1").size()));
  return out;
}

// The House at the local address, and the world ready for `change`: a device paired with that House for a
// decision (the House knows its key and has the decision context); for a pairing, that House already
// pinned, so the command stores nothing before it asks the House.
void prepare(QuitWorld& world, testing::FakeHouse& house, HouseChange& change) {
  world.complete_setup();
  house.set_reply("GET", "/house/status", 200, R"({"desktop_decision_context":"right-pane.v1"})");
  house.set_reply("POST", "/mirell/proposals/prop-7/decision", 200, R"({"state":"REFUSED"})");
  if (std::string(change.command) == "pair") {
    change.args["fingerprint"] = house.fingerprint();
    auto pinned = channel::pin_local_house_authority(world.state<channel::TwinLocal>()->shared,
                                                     channel::kLocalHouseUrl, testing::FakeHouse::kHouseId,
                                                     channel::house_key_fingerprint(house.house_pubkey_b64()));
    ASSERT_TRUE(pinned) << pinned.error();
    return;
  }
  auto locked = world.house()->lock();
  ASSERT_TRUE(locked);
  house::Desktop& desktop = **locked;
  house::Store& store = desktop.store_for_test();
  store.house_url = std::string(channel::kLocalHouseUrl);
  store.house_id = testing::FakeHouse::kHouseId;
  store.house_pubkey_b64 = house.house_pubkey_b64();
  store.credential = house.credential_for(store.device_id, desktop.device_pubkey_b64());
  auto saved = desktop.save();
  ASSERT_TRUE(saved) << saved.error().display();
  house.set_device(store.device_id, desktop.device_pubkey_b64());
}

Json body_of(const httplib::Result& res) { return base::parse_json(res->body).value_or(Json()); }

// Queued behind the House lock when the wait ends, the call is answered 503 and its change is never
// sent, even once the House lock comes free: the command asks the House what it asks before the change,
// and stops there.
TEST(QuittingAtTheLocalHouse, DISABLED_AChangeOfTheHouseQueuedWhenTheWaitEndsIsNeverSent) {
  for (auto change : house_changes()) {
    SCOPED_TRACE(change.name);
    testing::FakeHouse house(7433);
    ASSERT_TRUE(house.listening()) << "the local House address is taken";
    QuitWorld world(50ms);
    ASSERT_TRUE(world.started());
    prepare(world, house, change);
    if (::testing::Test::HasFatalFailure()) return;

    auto held = world.house()->lock();
    ASSERT_TRUE(held);
    auto answer = world.call(change.command, change.args);
    ASSERT_TRUE(testing::eventually([&] { return world.begun() == 1; }));
    world.quit();
    world.stopped();
    held->unlock();
    ASSERT_TRUE(testing::eventually([&] { return world.ended() == world.entered(); }));

    auto res = answer.get();
    ASSERT_TRUE(res) << "closed unanswered: " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 503) << res->body;
    EXPECT_EQ(house_log(house), change.reads_before) << "the change itself never reached the House";
    if (std::string(change.command) == "pair") {
      auto locked = world.house()->lock();
      ASSERT_TRUE(locked);
      EXPECT_FALSE((**locked).store().approval_code) << "nothing of the pairing is kept";
    }
  }
}

// A change the House has already received when quitting begins counts as written: the call is waited for
// and answered with its outcome, as a store's write is. A poll queued behind it, which changes nothing, is
// answered 503 at once.
TEST(QuittingAtTheLocalHouse, DISABLED_AChangeOfTheHouseAlreadySentIsWaitedForAndAnsweredWithItsOutcome) {
  for (auto change : house_changes()) {
    SCOPED_TRACE(change.name);
    testing::FakeHouse house(7433);
    ASSERT_TRUE(house.listening()) << "the local House address is taken";
    QuitWorld world(kNoEnd);
    ASSERT_TRUE(world.started());
    prepare(world, house, change);
    if (::testing::Test::HasFatalFailure()) return;

    house.hold(change.method, change.path);
    auto answer = world.call(change.command, change.args);
    ASSERT_TRUE(testing::eventually([&] { return house.held_requests() == 1; }));
    auto poll = world.call("poll", {{"since", 0}});
    ASSERT_TRUE(testing::eventually([&] { return world.entered() == 2; }));
    world.quit();
    auto polled = poll.get();
    ASSERT_TRUE(polled) << httplib::to_string(polled.error());
    EXPECT_EQ(polled->status, 503) << polled->body;
    EXPECT_FALSE(ready(answer)) << "answered before the House did";
    house.let_go();

    auto res = answer.get();
    ASSERT_TRUE(res) << "closed unanswered: " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(body_of(res), change.outcome) << res->body;
    world.stopped();
    const auto log = house_log(house);
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string(change.method) + " " + change.path), 1);
    if (std::string(change.command) == "pair") {
      auto locked = world.house()->lock();
      ASSERT_TRUE(locked);
      EXPECT_EQ((**locked).store().approval_code, "482913") << "the pairing it answered is kept";
    }
  }
}

}  // namespace
}  // namespace tolva::app
