// The mail owner gate and the two mail commands over a running application: the real setup step, the real
// browser bridge (its window events arrive over HTTP, as a browser or the page sends them), the real
// House client, core setup and Gmail states in a temporary home. Only the Transmit read and outgoing
// dispatchers are stand-ins, handed in as the commands' roads.

#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/app/app_states.hpp"
#include "src/app/dispatcher.hpp"
#include "src/app/mail_commands.hpp"
#include "src/app/mail_gate.hpp"
#include "src/base/clock.hpp"
#include "src/base/executor.hpp"
#include "src/base/json.hpp"
#include "src/base/owner_gate.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/core_setup/core_state.hpp"
#include "src/gmail/gmail_state.hpp"
#include "src/gmail/registration.hpp"
#include "src/house_client/house_client.hpp"
#include "tests/app/running_app.hpp"
#include "tests/core_setup/core_fixtures.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::app {

// Answers as the page would see them, in failure messages.
void PrintTo(const Answer& answer, std::ostream* out) {
  *out << (answer.resolved ? "resolve " : "reject ") << answer.value.dump();
}

namespace {

namespace fs = std::filesystem;
using base::Json;
using transmit::LocalGmailSnapshot;

constexpr const char* kGmailFolderHeld = "Your Gmail setup folder is unavailable or needs private storage review.";

struct WorldOptions {
  bool gmail_folder_public = false;  // a Gmail folder others may read: Gmail does not start
};

// The application as the program runs it with --bridge, in a temporary home, its loop on a thread.
class MailWorld {
 public:
  explicit MailWorld(WorldOptions options = {}) {
    if (options.gmail_folder_public) {
      fs::create_directories(app_data() / "gmail");
      fs::permissions(app_data(), fs::perms::owner_all);
      fs::permissions(app_data() / "gmail", fs::perms(0755));
    }
    started_ = running_.start(shell::BridgeOptions{0, {"other"}, nullptr});
  }

  // The loop stops before the executor's jobs are drained, and those end before the states go.
  ~MailWorld() {
    running_.quit();
    running_.stopped();
  }

  bool started() const { return started_; }
  fs::path app_data() const { return running_.home() / "data" / "home.brask.tolva.free"; }
  shell::App& app() { return running_.app(); }
  base::Executor& executor() { return executor_; }

  template <class T>
  std::shared_ptr<T> state() {
    return running_.app().states().get<T>();
  }

  void complete_setup() {
    const auto& core = *state<core_setup::CoreSetup>();
    ASSERT_TRUE(core_setup::check_core_folder(core.folder, true));
    auto written = core_setup::write_state(core.folder, testing::complete_state());
    ASSERT_TRUE(written) << written.error();
  }
  void write_core_state(const std::string& bytes) {
    const auto& core = *state<core_setup::CoreSetup>();
    ASSERT_TRUE(core_setup::check_core_folder(core.folder, true));
    testing::write_file(core.folder / "state.json", bytes);
  }

  // POST /window/<what> with the window's key, as the page's side of the bridge sends it.
  void window_event(const std::string& what, const std::string& window = "main") {
    auto& bridge = running_.bridge();
    httplib::Client client("127.0.0.1", bridge.port());
    auto res = client.Post("/window/" + what, {{"X-Tolva-Key", bridge.key_of(window)}}, "", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
  }

  std::uint64_t epoch() { return state<MailWindowEpoch>()->epoch->load(); }
  std::uint64_t generation() {
    auto record = state<MailSession>()->record->lock_ignoring_poison();
    EXPECT_EQ(record->shared_generation->load(), record->generation) << "the mirror follows the record";
    return record->generation;
  }

  void poison_house_lock() {
    auto house = state<House>()->client;
    try {
      auto locked = house->lock();
      throw std::runtime_error("a job failed while holding the House lock");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(house->is_poisoned());
  }
  void poison_mail_session() {
    auto record = state<MailSession>()->record;
    try {
      auto locked = record->lock();
      throw std::runtime_error("a read failed while composing");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(record->is_poisoned());
  }

  // Another install's device record put in place of this one's, as a restore from elsewhere would.
  void replace_device_record() {
    testing::TempDir other;
    auto opened = house::Desktop::open(other.path());
    ASSERT_TRUE(opened) << opened.error().display();
    fs::copy_file(other / "device.json", app_data() / "device.json.new");
    fs::permissions(app_data() / "device.json.new", fs::perms(0600));
    fs::rename(app_data() / "device.json.new", app_data() / "device.json");
  }

  // What a mail command captures at its start, for the calling window.
  OwnerGateSources gate_sources(const std::string& window = "main") {
    auto record = state<MailSession>()->record->lock_ignoring_poison();
    return OwnerGateSources{&running_.app(),
                            window,
                            state<MailWindowEpoch>()->epoch,
                            epoch(),
                            record->shared_generation,
                            record->generation,
                            state<House>()->client,
                            "free",
                            state<GmailStartup>()->running.value_or(nullptr)};
  }

  MailCall call() {
    return MailCall{running_.app(),
                    "main",
                    executor_,
                    state<GmailStartup>(),
                    state<MailSession>(),
                    *state<core_setup::CoreSetup>(),
                    state<MailWindowEpoch>()->epoch,
                    state<House>()->client,
                    "free",
                    clock_};
  }

 private:
  testing::RunningApp running_;
  bool started_ = false;
  base::FakeClock clock_;
  base::Executor executor_{4};
};

std::optional<std::string> run_gate(const base::SharedOwnerGate& gate) { return base::check_owner_gate(*gate); }

// Roads that answer a fixed error and note what they were handed.
struct RecordingRoads {
  std::shared_ptr<std::vector<std::string>> ran = std::make_shared<std::vector<std::string>>();

  MailRoads roads() const {
    MailRoads r;
    r.read = [ran = ran](const gmail::SharedGmail&, std::string_view channel, std::string_view window,
                         const Json& request, bool setup_complete,
                         const base::MailWindowContext& context) -> Result<LocalGmailSnapshot> {
      ran->push_back("read " + std::string(channel) + " " + std::string(window) + " " + request.dump() + " " +
                     (setup_complete ? "complete " : "incomplete ") + context.mail_window_key);
      return std::unexpected(std::string("READ_ROAD_ERROR"));
    };
    r.outgoing_check = [ran = ran](const Json& request) -> Status {
      ran->push_back("outgoing check");
      if (request.value("action", "") == "outgoing_") return std::unexpected(std::string("TRANSMIT_OUTGOING_REQUEST_HELD"));
      return {};
    };
    r.outgoing = [ran = ran](const gmail::SharedGmail&, std::string_view channel, const Json& request,
                             const base::MailWindowContext& context) -> Result<Json> {
      ran->push_back("outgoing " + std::string(channel) + " " + request.dump() + " " + context.mail_window_key);
      if (auto refusal = base::check_owner_gate(*context.gate)) return std::unexpected(*refusal);
      return Json{{"ok", true}, {"schema", "TOLVA_TRANSMIT_OUTGOING_V1"}};
    };
    r.gmail = build_mail_roads().gmail;
    return r;
  }
};

// ------------------------------------------------------------------------------------------------
// The owner gate

TEST(OwnerGate, MailWindowKeyNamesTheEpochAndTheGeneration) {
  EXPECT_EQ(mail_window_key(0, 3), "main-w0-s3");
  EXPECT_EQ(mail_window_key(18446744073709551615ull, 0), "main-w18446744073709551615-s0");
}

// Each case changes one thing (or two, to show which check comes first) after the gate's values were
// captured, and expects the gate's first refusal.
TEST(OwnerGate, RefusesInItsOrder) {
  using Change = std::function<void(MailWorld&, OwnerGateSources&)>;
  const std::string changed(kOwnerWindowChanged), hidden(kWindowHidden),
      unavailable(kNativeProfileUnavailable), profile(kNativeProfileChanged);
  auto move_epoch = [](MailWorld& w) { w.state<MailWindowEpoch>()->epoch->fetch_add(1); };
  auto move_generation = [](MailWorld& w) {
    auto record = w.state<MailSession>()->record->lock();
    ASSERT_TRUE(record.has_value());
    advance_mail_session(**record);
  };
  struct Case {
    const char* name;
    Change change;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"nothing changed", [](MailWorld&, OwnerGateSources&) {}, std::nullopt},
      {"another window", [](MailWorld&, OwnerGateSources& s) { s.window = "other"; }, changed},
      {"main window destroyed", [](MailWorld& w, OwnerGateSources&) { w.window_event("destroyed"); }, changed},
      {"epoch moved", [&](MailWorld& w, OwnerGateSources&) { move_epoch(w); }, changed},
      {"core setup not complete", [](MailWorld& w, OwnerGateSources&) { fs::remove(w.state<core_setup::CoreSetup>()->folder / "state.json"); }, changed},
      {"core setup unreadable", [](MailWorld& w, OwnerGateSources&) { w.write_core_state("{not json"); }, changed},
      {"session advanced", [&](MailWorld& w, OwnerGateSources&) { move_generation(w); }, changed},
      {"window hidden", [](MailWorld& w, OwnerGateSources&) { w.window_event("hidden"); }, hidden},
      {"window hidden and shown again",
       [](MailWorld& w, OwnerGateSources&) {
         w.window_event("hidden");
         w.window_event("shown");
       },
       std::nullopt},
      {"another window hidden", [](MailWorld& w, OwnerGateSources&) { w.window_event("hidden", "other"); }, std::nullopt},
      {"hidden, and the epoch moved",
       [&](MailWorld& w, OwnerGateSources&) {
         w.window_event("hidden");
         move_epoch(w);
       },
       changed},
      {"hidden, and the session advanced",
       [&](MailWorld& w, OwnerGateSources&) {
         w.window_event("hidden");
         move_generation(w);
       },
       changed},
      {"hidden, and setup unreadable",
       [](MailWorld& w, OwnerGateSources&) {
         w.window_event("hidden");
         w.write_core_state("{not json");
       },
       changed},
      {"House lock poisoned", [](MailWorld& w, OwnerGateSources&) { w.poison_house_lock(); }, unavailable},
      {"House lock poisoned, window hidden",
       [](MailWorld& w, OwnerGateSources&) {
         w.poison_house_lock();
         w.window_event("hidden");
       },
       hidden},
      {"device record replaced", [](MailWorld& w, OwnerGateSources&) { w.replace_device_record(); }, profile},
      {"device record replaced, House lock poisoned",
       [](MailWorld& w, OwnerGateSources&) {
         w.replace_device_record();
         w.poison_house_lock();
       },
       unavailable},
      {"Gmail bound to no owner",
       [](MailWorld& w, OwnerGateSources& s) {
         s.gmail = gmail::make_gmail((w.app_data() / "gmail").string(), std::nullopt);
       },
       profile},
      {"Gmail bound to the other channel", [](MailWorld&, OwnerGateSources& s) { s.channel = "lite"; }, profile},
      {"Gmail bound to a longer owner",
       [](MailWorld& w, OwnerGateSources& s) {
         s.gmail = gmail::make_gmail((w.app_data() / "gmail").string(), *s.gmail->owner_binding + "0");
       },
       profile},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MailWorld world;
    ASSERT_TRUE(world.started());
    world.complete_setup();
    auto sources = world.gate_sources();
    ASSERT_TRUE(sources.gmail);
    c.change(world, sources);
    auto gate = share_owner_gate(sources);
    EXPECT_EQ(gate->session_key, "main-w0-s0");
    // The same answer every time it runs: the gate has no state of its own.
    EXPECT_EQ(run_gate(gate), c.want);
    EXPECT_EQ(run_gate(gate), c.want);
  }
}

// The window's visibility as its event loop reported it; a gate that refused because a counter moved
// refuses for good, whatever happens to the window afterwards.
TEST(OwnerGate, FollowsTheWindowAndNeverPassesAgainOnceACounterMoved) {
  MailWorld world;
  ASSERT_TRUE(world.started());
  world.complete_setup();
  auto gate = share_owner_gate(world.gate_sources());
  EXPECT_EQ(run_gate(gate), std::nullopt);
  world.window_event("hidden");
  EXPECT_EQ(run_gate(gate), std::string(kWindowHidden));
  world.window_event("shown");
  EXPECT_EQ(run_gate(gate), std::nullopt);
  world.window_event("destroyed");
  EXPECT_EQ(run_gate(gate), std::string(kOwnerWindowChanged));
  world.window_event("shown");
  EXPECT_EQ(run_gate(gate), std::string(kOwnerWindowChanged));
  // A gate built now carries the new window lifetime and session.
  auto fresh = share_owner_gate(world.gate_sources());
  EXPECT_EQ(fresh->session_key, "main-w1-s1");
  EXPECT_EQ(run_gate(fresh), std::nullopt);
}

// The gate waits for a House lock that another thread holds, rather than refusing.
TEST(OwnerGate, WaitsForTheHouseLock) {
  MailWorld world;
  ASSERT_TRUE(world.started());
  world.complete_setup();
  auto gate = share_owner_gate(world.gate_sources());
  auto held = world.state<House>()->client->lock();
  ASSERT_TRUE(held.has_value());
  auto answer = std::async(std::launch::async, [gate] { return run_gate(gate); });
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  held->unlock();
  EXPECT_EQ(answer.get(), std::nullopt);
}

// ------------------------------------------------------------------------------------------------
// The main window's Destroyed event, through the bridge's route

TEST(MailWindowEvents, TheBridgesDestroyedRouteEndsTheWindowLifetimeAndTheSession) {
  MailWorld world;
  ASSERT_TRUE(world.started());
  world.complete_setup();
  {
    auto record = world.state<MailSession>()->record->lock();
    ASSERT_TRUE(record.has_value());
    (*record)->scope_generation = "scope";
    (*record)->read_rows["mail-1"] = Json::object();
  }
  auto before = share_owner_gate(world.gate_sources());
  ASSERT_EQ(run_gate(before), std::nullopt);

  struct Step {
    const char* what;
    const char* window;
    std::uint64_t epoch, generation;
  };
  const Step kSteps[] = {
      {"hidden", "main", 0, 0},   {"shown", "main", 0, 0},     {"destroyed", "other", 0, 0},
      {"destroyed", "main", 1, 1}, {"destroyed", "main", 2, 2},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(std::string(s.what) + " " + s.window);
    world.window_event(s.what, s.window);
    EXPECT_EQ(world.epoch(), s.epoch);
    EXPECT_EQ(world.generation(), s.generation);
  }
  auto record = world.state<MailSession>()->record->lock();
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE((*record)->scope_generation.empty());
  EXPECT_TRUE((*record)->read_rows.empty());
  EXPECT_EQ(run_gate(before), std::string(kOwnerWindowChanged));
}

// ------------------------------------------------------------------------------------------------
// tolva_transmit

// Which road an action takes, and what each road is handed.
TEST(TransmitCommand, OutgoingActionsTakeTheOutgoingRoadAndEverythingElseTheReadRoad) {
  struct Case {
    const char* name;
    Json request;
    Answer want;
    std::vector<std::string> ran;
  };
  const Json inbox = {{"action", "inbox"}, {"offset", 0}};
  const std::vector<Case> kCases = {
      {"exactly outgoing_", {{"action", "outgoing_"}}, Answer::reject(Json("TRANSMIT_OUTGOING_REQUEST_HELD")),
       {"outgoing check"}},
      {"an outgoing action",
       {{"action", "outgoing_prepare"}, {"x", 1}},
       Answer::resolve({{"ok", true}, {"schema", "TOLVA_TRANSMIT_OUTGOING_V1"}}),
       {"outgoing check", R"(outgoing free {"action":"outgoing_prepare","x":1} main-w0-s0)"}},
      {"outgoing without the underscore", {{"action", "outgoing"}}, Answer::reject(Json("TRANSMIT_REQUEST_HELD")), {}},
      {"upper case", {{"action", "OUTGOING_SEND"}}, Answer::reject(Json("TRANSMIT_REQUEST_HELD")), {}},
      {"an action that is not a text", {{"action", 7}}, Answer::reject(Json("TRANSMIT_REQUEST_HELD")), {}},
      {"not an object", Json::array({"outgoing_send"}), Answer::reject(Json("TRANSMIT_REQUEST_HELD")), {}},
      {"a read", inbox, Answer::reject(Json("READ_ROAD_ERROR")),
       {R"(read free main {"action":"inbox","offset":0} complete main-w0-s0)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MailWorld world;
    ASSERT_TRUE(world.started());
    world.complete_setup();
    RecordingRoads roads;
    EXPECT_EQ(tolva_transmit(world.call(), c.request, roads.roads()), c.want);
    EXPECT_EQ(*roads.ran, c.ran);
  }
}

// The outgoing road does not look at core setup itself: the dispatcher's gate does. Reads are refused
// with TRANSMIT_SETUP_REQUIRED before the session lock is touched (a poisoned lock would answer
// otherwise) and before any road runs.
TEST(TransmitCommand, SetupIsCheckedOnTheReadRoadBeforeTheSessionLock) {
  struct Case {
    const char* name;
    std::optional<std::string> core_state;  // nothing: COMPLETE
    bool poison_session;
    Json request;
    Answer want;
  };
  const Json inbox = {{"action", "inbox"}};
  const Json send = {{"action", "outgoing_send"}};
  const Case kCases[] = {
      {"read, setup never started", "", false, inbox, Answer::reject(Json("TRANSMIT_SETUP_REQUIRED"))},
      {"read, setup unreadable", "{not json", false, inbox, Answer::reject(Json("TRANSMIT_SETUP_REQUIRED"))},
      {"read, setup never started, session poisoned", "", true, inbox,
       Answer::reject(Json("TRANSMIT_SETUP_REQUIRED"))},
      {"read, setup complete, session poisoned", std::nullopt, true, inbox,
       Answer::reject(Json("TRANSMIT_SESSION_UNAVAILABLE"))},
      {"outgoing, setup never started", "", false, send, Answer::reject(Json("TRANSMIT_OWNER_WINDOW_CHANGED"))},
      {"outgoing, setup complete, session poisoned", std::nullopt, true, send,
       Answer::reject(Json("TRANSMIT_SESSION_UNAVAILABLE"))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MailWorld world;
    ASSERT_TRUE(world.started());
    if (!c.core_state) {
      world.complete_setup();
    } else if (!c.core_state->empty()) {
      world.write_core_state(*c.core_state);
    }
    if (c.poison_session) world.poison_mail_session();
    RecordingRoads roads;
    EXPECT_EQ(tolva_transmit(world.call(), c.request, roads.roads()), c.want);
    EXPECT_EQ(world.generation(), 0u);
    const bool read_road_ran = !roads.ran->empty() && roads.ran->back().starts_with("read");
    EXPECT_FALSE(read_road_ran);
  }
}

// A read that fails, by an error text or by a job that throws, ends the mail session once and answers
// the failure (not when there is no app registration to read with); a read coming back to a hidden window, or to a session another command already ended,
// answers the gate's code and moves nothing.
TEST(TransmitCommand, AFailedReadAdvancesTheSessionWhenTheOwnerStillHoldsIt) {
  using Before = std::function<void(MailWorld&)>;
  struct Case {
    const char* name;
    std::function<Result<LocalGmailSnapshot>()> job;
    Before during;  // runs inside the job, after the command took its values
    Answer want;
    std::uint64_t generation_after;
  };
  auto error_text = []() -> Result<LocalGmailSnapshot> { return std::unexpected(std::string("GMAIL_READ_FAILED")); };
  auto throws = []() -> Result<LocalGmailSnapshot> { throw std::runtime_error("read exploded"); };
  auto nothing = [](MailWorld&) {};
  const Case kCases[] = {
      {"an error text", error_text, nothing, Answer::reject(Json("GMAIL_READ_FAILED")), 1},
      {"a throwing job", throws, nothing, Answer::reject(Json("TRANSMIT_LOCAL_GMAIL_UNAVAILABLE")), 1},
      // Nothing to read is no failed read: a fresh install's other mail requests keep their session.
      {"no app registration yet",
       []() -> Result<LocalGmailSnapshot> { return std::unexpected(std::string(gmail::kRegistrationNotConfigured)); },
       nothing, Answer::reject(Json("Gmail app registration is not configured yet.")), 0},
      {"a throwing job, window hidden meanwhile", throws, [](MailWorld& w) { w.window_event("hidden"); },
       Answer::reject(Json("TRANSMIT_WINDOW_HIDDEN")), 0},
      {"an error, Gmail cancel meanwhile", error_text,
       [](MailWorld& w) {
         auto answer = tolva_gmail(w.call(), Json{{"action", "cancel"}, {"flow_id", "f"}});
         EXPECT_EQ(answer, Answer::reject(Json("That account setup is no longer waiting.")));
       },
       Answer::reject(Json("TRANSMIT_OWNER_WINDOW_CHANGED")), 1},
      {"an error, window destroyed meanwhile", error_text, [](MailWorld& w) { w.window_event("destroyed"); },
       Answer::reject(Json("TRANSMIT_OWNER_WINDOW_CHANGED")), 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MailWorld world;
    ASSERT_TRUE(world.started());
    world.complete_setup();
    MailRoads roads;
    roads.read = [&](const gmail::SharedGmail&, std::string_view, std::string_view, const Json&, bool,
                     const base::MailWindowContext&) {
      c.during(world);
      return c.job();
    };
    EXPECT_EQ(tolva_transmit(world.call(), Json{{"action", "inbox"}}, roads), c.want);
    EXPECT_EQ(world.generation(), c.generation_after);
  }
}

// Two reads that fail at the same time end the session once: whichever comes second finds the session
// already moved, at its gate or under the session lock.
TEST(TransmitCommand, TwoFailingReadsAtOnceAdvanceTheSessionOnce) {
  MailWorld world;
  ASSERT_TRUE(world.started());
  world.complete_setup();
  for (std::uint64_t round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    std::latch both_reading(2);
    MailRoads roads;
    roads.read = [&](const gmail::SharedGmail&, std::string_view, std::string_view, const Json&, bool,
                     const base::MailWindowContext&) -> Result<LocalGmailSnapshot> {
      both_reading.arrive_and_wait();
      throw std::runtime_error("read exploded");
    };
    auto first = std::async(std::launch::async, [&] { return tolva_transmit(world.call(), Json{{"action", "inbox"}}, roads); });
    auto second = std::async(std::launch::async, [&] { return tolva_transmit(world.call(), Json{{"action", "inbox"}}, roads); });
    const Answer a = first.get(), b = second.get();
    EXPECT_EQ(world.generation(), round);
    const std::set<Json> allowed = {Json("TRANSMIT_LOCAL_GMAIL_UNAVAILABLE"), Json("TRANSMIT_OWNER_WINDOW_CHANGED")};
    for (const Answer& answer : {a, b}) {
      EXPECT_FALSE(answer.resolved);
      EXPECT_TRUE(allowed.contains(answer.value)) << answer.value;
    }
    EXPECT_TRUE(a.value == Json("TRANSMIT_LOCAL_GMAIL_UNAVAILABLE") || b.value == Json("TRANSMIT_LOCAL_GMAIL_UNAVAILABLE"));
  }
}

// Through the command table: an outgoing action the request check refuses is answered without a job, and
// one it passes reaches the outgoing dispatcher (an empty history here); neither moves the session (and
// so a Gmail setup in progress). A read reaches the Transmit read dispatcher, and its refusal (here: no
// Gmail set up: nothing was read) moves nothing either; nor does a request the command itself refuses.
TEST(TransmitCommand, ReadsAndOutgoingActionsReachTheirDispatchers) {
  MailWorld world;
  ASSERT_TRUE(world.started());
  world.complete_setup();
  struct Case {
    Json request;
    Answer want;
    std::uint64_t generation_after;
  };
  const Case kCases[] = {
      {{{"action", "outgoing_send"}}, Answer::reject(Json("TRANSMIT_OUTGOING_REQUEST_HELD")), 0},
      {{{"action", "outgoing_status"}},
       Answer::resolve(Json{{"action", "outgoing_status"},
                            {"delivery_available", false},
                            {"ok", true},
                            {"operations", Json::array()},
                            {"schema", "TOLVA_TRANSMIT_OUTGOING_V1"},
                            {"source", "LOCAL_GMAIL"}}),
       0},
      // No app registration was ever installed: not configured, which is not a change.
      {{{"action", "inbox"}}, Answer::reject(Json("Gmail app registration is not configured yet.")), 0},
      {{{"action", "inbox"}, {"stray", 1}}, Answer::reject(Json("TRANSMIT_REQUEST_HELD")), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request.dump());
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    shell::Responder responder([promise](bool resolved, const Json& value) { promise->set_value({resolved, value}); });
    run_command(*find_command("tolva_transmit"), world.app(),
                shell::Call{"tolva_transmit", Json{{"request", c.request}}, "main", std::move(responder)},
                world.executor());
    const Answer got = answered.get();
    EXPECT_EQ(got, c.want) << got.value.dump();
    EXPECT_EQ(world.generation(), c.generation_after);
  }
}

TEST(TransmitCommand, AJobThatThrowsOnTheOutgoingRoadMovesNothing) {
  MailWorld world;
  ASSERT_TRUE(world.started());
  world.complete_setup();
  MailRoads roads;
  roads.outgoing = [](const gmail::SharedGmail&, std::string_view, const Json&,
                      const base::MailWindowContext&) -> Result<Json> { throw std::runtime_error("engine exploded"); };
  EXPECT_EQ(tolva_transmit(world.call(), Json{{"action", "outgoing_send"}}, roads),
            Answer::reject(Json("TRANSMIT_OUTGOING_NATIVE_UNAVAILABLE")));
  EXPECT_EQ(world.generation(), 0u);
}

TEST(TransmitCommand, AGmailStateThatFailedToStartIsAnsweredOnBothRoads) {
  MailWorld world({.gmail_folder_public = true});
  ASSERT_TRUE(world.started());
  world.complete_setup();
  ASSERT_FALSE(world.state<GmailStartup>()->running.has_value());
  RecordingRoads roads;
  for (const char* action : {"inbox", "outgoing_send"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(tolva_transmit(world.call(), Json{{"action", action}}, roads.roads()),
              Answer::reject(Json(kGmailFolderHeld)));
  }
  EXPECT_EQ(world.generation(), 0u);
}

// ------------------------------------------------------------------------------------------------
// tolva_gmail

// Connect, disconnect and cancel end the mail session before anything else, even when Gmail failed to
// start and the call is then refused with its start-up text; other actions never move it.
TEST(GmailCommand, ConnectDisconnectAndCancelAdvanceTheSessionEvenWhenGmailFailedAtStart) {
  MailWorld world({.gmail_folder_public = true});
  ASSERT_TRUE(world.started());
  world.complete_setup();
  ASSERT_FALSE(world.state<GmailStartup>()->running.has_value());
  EXPECT_EQ(world.state<GmailStartup>()->running.error(), kGmailFolderHeld);
  struct Case {
    Json request;
    std::uint64_t advance;
  };
  const Case kCases[] = {
      {{{"action", "connect"}, {"address", "owner@example.com"}, {"name", "O"}, {"category", "PERSONAL"}}, 1},
      {{{"action", "connect"}}, 1},
      {{{"action", "disconnect"}, {"account_id", "gmail-1"}}, 1},
      {{{"action", "cancel"}, {"flow_id", "f"}}, 1},
      {{{"action", "state"}}, 0},
      {{{"action", "inbox"}}, 0},
      {{{"action", "import_existing"}}, 0},
      {{{"action", "Connect"}}, 0},
      {{{"action", "connect "}}, 0},
      {Json::array({"connect"}), 0},
      {Json("connect"), 0},
  };
  std::uint64_t generation = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(tolva_gmail(world.call(), c.request), Answer::reject(Json(kGmailFolderHeld)));
    generation += c.advance;
    EXPECT_EQ(world.generation(), generation);
  }
}

// The Gmail panel's actions answer through Gmail's own dispatcher, with the gate of the call.
TEST(GmailCommand, ActionsAnswerThroughGmail) {
  MailWorld world;
  ASSERT_TRUE(world.started());
  struct Case {
    const char* name;
    bool setup_complete;
    Json request;
    std::function<void(const Answer&)> check;
    std::uint64_t advance;
  };
  auto rejects = [](const char* text) {
    return [want = Answer::reject(Json(text))](const Answer& got) { EXPECT_EQ(got, want); };
  };
  const Case kCases[] = {
      {"state before setup: the gate refuses", false, {{"action", "state"}},
       rejects("TRANSMIT_OWNER_WINDOW_CHANGED"), 0},
      {"connect before setup", false,
       {{"action", "connect"}, {"address", "owner@example.com"}, {"name", "O"}, {"category", "PERSONAL"}},
       rejects("TRANSMIT_OWNER_WINDOW_CHANGED"), 1},
      {"state",
       true,
       {{"action", "state"}},
       [](const Answer& got) {
         ASSERT_TRUE(got.resolved) << got.value;
         EXPECT_EQ(got.value.value("schema", ""), "TOLVA_GMAIL_LOCAL_V1");
         EXPECT_EQ(got.value.value("state", ""), "NOT_CONFIGURED");
         EXPECT_EQ(got.value["accounts"], Json::array());
       },
       0},
      {"cancel of a flow that is not waiting", true, {{"action", "cancel"}, {"flow_id", "f"}},
       rejects("That account setup is no longer waiting."), 1},
      {"disconnect without a registration", true, {{"action", "disconnect"}, {"account_id", "gmail-1"}},
       rejects("Gmail app registration is not configured yet."), 1},
      {"an action Gmail does not know", true, {{"action", "inbox"}}, rejects("Gmail request not understood."), 0},
  };
  std::uint64_t generation = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.setup_complete) world.complete_setup();
    c.check(tolva_gmail(world.call(), c.request));
    generation += c.advance;
    EXPECT_EQ(world.generation(), generation);
  }
}

// The Gmail dispatcher runs with the setup-complete flag the command took, and the gate of the session
// the command's own advance began.
TEST(GmailCommand, TheJobGetsTheFlagAndTheNewSession) {
  MailWorld world;
  ASSERT_TRUE(world.started());
  std::vector<std::string> seen;
  MailRoads roads;
  roads.gmail = [&](const gmail::SharedGmail&, std::string_view channel, std::string_view window, const Json&,
                    bool setup_complete, const base::MailWindowContext& context) -> Result<Json> {
    auto refusal = base::check_owner_gate(*context.gate);
    seen.push_back(std::string(channel) + " " + std::string(window) + " " + (setup_complete ? "complete " : "incomplete ") +
                   context.mail_window_key + " " + refusal.value_or("passes"));
    return Json{{"ok", true}};
  };
  EXPECT_EQ(tolva_gmail(world.call(), Json{{"action", "state"}}, roads), Answer::resolve({{"ok", true}}));
  world.write_core_state("{not json");
  EXPECT_EQ(tolva_gmail(world.call(), Json{{"action", "state"}}, roads), Answer::resolve({{"ok", true}}));
  world.complete_setup();
  EXPECT_EQ(tolva_gmail(world.call(), Json{{"action", "connect"}}, roads), Answer::resolve({{"ok", true}}));
  EXPECT_EQ(tolva_gmail(world.call(), Json{{"action", "cancel"}}, roads), Answer::resolve({{"ok", true}}));
  const std::vector<std::string> want = {
      "free main incomplete main-w0-s0 TRANSMIT_OWNER_WINDOW_CHANGED",
      "free main incomplete main-w0-s0 TRANSMIT_OWNER_WINDOW_CHANGED",
      "free main complete main-w0-s1 passes",
      "free main complete main-w0-s2 passes",
  };
  EXPECT_EQ(seen, want);
}

TEST(GmailCommand, SessionAndJobFailures) {
  struct Case {
    const char* name;
    bool poison_session;
    Json request;
    Answer want;
  };
  const Case kCases[] = {
      {"poisoned session, connect", true, {{"action", "connect"}},
       Answer::reject(Json("TRANSMIT_SESSION_UNAVAILABLE"))},
      {"poisoned session, state", true, {{"action", "state"}}, Answer::reject(Json("TRANSMIT_SESSION_UNAVAILABLE"))},
      {"a job that throws", false, {{"action", "state"}},
       Answer::reject(Json("Gmail request could not be completed."))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MailWorld world;
    ASSERT_TRUE(world.started());
    world.complete_setup();
    if (c.poison_session) world.poison_mail_session();
    MailRoads roads;
    roads.gmail = [](const gmail::SharedGmail&, std::string_view, std::string_view, const Json&, bool,
                     const base::MailWindowContext&) -> Result<Json> { throw std::runtime_error("flow exploded"); };
    EXPECT_EQ(tolva_gmail(world.call(), c.request, roads), c.want);
  }
}

// Through the command table: the rows take their states from the registry and answer through Gmail.
TEST(GmailCommand, TheTableRowAnswersThroughGmail) {
  MailWorld world;
  ASSERT_TRUE(world.started());
  world.complete_setup();
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answered = promise->get_future();
  shell::Responder responder([promise](bool resolved, const Json& value) { promise->set_value({resolved, value}); });
  run_command(*find_command("tolva_gmail"), world.app(),
              shell::Call{"tolva_gmail", Json{{"request", {{"action", "state"}}}}, "main", std::move(responder)},
              world.executor());
  const Answer got = answered.get();
  ASSERT_TRUE(got.resolved) << got.value;
  EXPECT_EQ(got.value.value("schema", ""), "TOLVA_GMAIL_LOCAL_V1");
}

}  // namespace
}  // namespace tolva::app
