// The weather command's host operation against the real weather service program (its test build, whose
// forecast comes from a loopback fake): admission, bringing the module up, the service's replies and the
// module's moves between "ACTIVE" and "QUIET". No road here reaches the network.

#include "src/modules/weather_request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "src/constellation/weather_api_host.hpp"
#include "src/core_setup/core_record.hpp"
#include "src/core_setup/core_state.hpp"
#include "src/modules/module_transition.hpp"
#include "tests/module_services/fake_forecast.hpp"
#include "tests/module_services/service_fixture.hpp"

namespace tolva::modules {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::ModuleSpec;

// Drives tolva_weather against a real service process and checks the reply together with the
// module state, the receipts and the number of forecasts fetched. The fixture catalogues the
// weather module with the fake server's port inside it, then opens the host over that catalogue.
// Most tests first save a completed core record, since without one "set" and "refresh" are
// refused. Deleting that record's state.json or calling restart then puts the module in the less
// usual situations, and the state is read back through the same host that answers the requests.
const std::string kWeather(kWeatherModule);
// Given for a request of the right shape whose values cannot be used, such as latitude 91. A wrong
// shape or type, such as latitude "52.5", gets the other message.
const std::string kPlaceRefused = "Weather needs a valid place and explicit owner consent.";
const std::string kNotUnderstood = "Weather request not understood.";

// Members of `place` replace the defaults or join them: {"latitude", 91} overwrites 52.52, while
// {"city", "Berlin"} adds a member that the request may not have.
Json set_request(Json place = Json::object()) {
  Json request = {{"action", "set"}, {"label", "Home"}, {"latitude", 52.52}, {"longitude", 13.41},
                  {"units", "celsius"}, {"consent", true}};
  for (const auto& [key, value] : place.items()) request[key] = value;
  return request;
}

class WeatherRequest : public testing::CatalogueFixture {
 public:
  void SetUp() override {
    CatalogueFixture::SetUp();
    ASSERT_NE(::geteuid(), 0u) << "module services refuse to run as root";
    ModuleSpec spec(kWeather, "1.2.1");
    spec.files["service/tolva-weather-service"] = testing::read_file(TOLVA_WEATHER_SERVICE_TEST);
    // The fake's port is known only at run time, so it travels to the service as a file of the
    // module.
    spec.files["forecast-port"] = std::to_string(forecast.port()) + "\n";
    spec.files["payload/weather-card.js"] = "/* card */\n";
    spec.ui = {"payload/weather-card.js"};
    spec.service = "service/tolva-weather-service";
    spec.permissions = {"weather.local_profile", "weather.provider_after_owner_enable"};
    Json manifest = testing::write_module(catalogue(), spec);
    manifest["network_hosts"] = Json{std::string(constellation::weather::kWeatherApiHost)};
    // The host list was changed after write_module ran, so the digest is taken again and both the
    // module's manifest and the catalogue are rewritten from the same copy.
    manifest["module_sha256"] = base::module_sha256(manifest).value();
    testing::write_file(catalogue() / kWeather / "module.json", testing::canonical(manifest), 0644);
    testing::write_catalogue(catalogue(), {manifest});
    modules = make_modules(open_modules(catalogue(), root()));
  }

  fs::path core_folder() const { return data() / "core"; }

  // Saves a record in the complete phase, with a machine description and the modules this
  // catalogue bundles. Tests return to an unfinished setup by deleting state.json from the core
  // folder.
  void complete_core_setup() {
    auto records = bundled_modules(modules);
    ASSERT_TRUE(records) << records.error();
    ASSERT_TRUE(core_setup::check_core_folder(core_folder(), true));
    core_setup::Core core = core_setup::default_core_state();
    core.phase = core_setup::Phase::complete;
    platform::MachineWire machine;
    machine.os = "linux";
    machine.architecture = "x86_64";
    machine.display_backend = "none";
    core.machine = machine;
    core.bundled = *records;
    auto saved = core_setup::save_core(core_folder(), core);
    ASSERT_TRUE(saved) << saved.error();
  }

  Result<Json> ask(const Json& request) { return tolva_weather(modules, request); }

  template <class F>
  auto on_host(F&& f) {
    // Wraps the plain value of `f` in the Result that with_module_host expects and unwraps it
    // again, so the readers below can return bare values.
    return with_module_host(modules, [&](ModuleHost& host) -> Result<decltype(f(host))> { return f(host); }).value();
  }

  std::string state() {
    return on_host([](ModuleHost& host) { return module_state(host, kWeather); });
  }
  bool running() {
    return on_host([](ModuleHost& host) {
      // Kept in a named variable because `row` points into it.
      const Json listing = host.registry.list();
      const Json* row = find_module_row(listing, kWeather);
      return row != nullptr && (*row)["service_pid"].is_number_integer();
    });
  }
  // Tells whether the owner's choice is still waiting to be applied after a restart: a "refresh"
  // leaves the mark in place, and the "state" that makes the module ACTIVE again clears it.
  bool owner_enabled() {
    return on_host([](ModuleHost& host) { return host.owner_enabled.contains(kWeather); });
  }
  // Counts one receipt per newline. A journal that does not exist yet counts as 0, so 0 means that
  // nothing was recorded.
  std::size_t receipts() {
    if (!fs::exists(root() / "receipts.jsonl")) return 0;
    std::string text = testing::read_file(root() / "receipts.jsonl");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // The program restarted: a fresh host over the same folders, nothing running.
  void restart() {
    // Drops the old host before the new one opens. A single assignment would build the new host
    // first, with both over the same folders for a while.
    modules = Modules{};
    modules = make_modules(open_modules(catalogue(), root()));
  }

  // Declared before `modules` so that it is destroyed after it: the server outlasts the host whose
  // service talks to it.
  testing::FakeForecast forecast;
  Modules modules;
};

// Core setup is left incomplete on purpose. A well-formed "set" would be refused with
// CORE_SETUP_INCOMPLETE here, so getting the form messages instead proves that the form is checked
// first.
TEST_F(WeatherRequest, UnusableOrUnreadableRequestsAreRefusedBeforeAnyGate) {
  struct Case {
    const char* name;
    Json request;
    std::string want;
  };
  const Case kCases[] = {
      {"latitude 91", set_request({{"latitude", 91}}), kPlaceRefused},
      {"longitude -180.5", set_request({{"longitude", -180.5}}), kPlaceRefused},
      {"no consent", set_request({{"consent", false}}), kPlaceRefused},
      {"units with a capital", set_request({{"units", "Celsius"}}), kPlaceRefused},
      {"label of 41 characters", set_request({{"label", std::string(41, 'a')}}), kPlaceRefused},
      {"label with a trailing space", set_request({{"label", "Home "}}), kPlaceRefused},
      {"label with an angle bracket", set_request({{"label", "<b>Home"}}), kPlaceRefused},
      {"label with a C1 control", set_request({{"label", "Home\xc2\x85x"}}), kPlaceRefused},
      {"a sixth member", set_request({{"city", "Berlin"}}), kNotUnderstood},
      {"latitude as text", set_request({{"latitude", "52.5"}}), kNotUnderstood},
      {"no units", Json{{"action", "set"}, {"latitude", 1}, {"longitude", 1}, {"consent", true}}, kNotUnderstood},
      {"unknown action", Json{{"action", "wipe"}}, kNotUnderstood},
      {"action in upper case", Json{{"action", "STATE"}}, kNotUnderstood},
      {"action not a text", Json{{"action", 1}}, kNotUnderstood},
      {"no action", Json::object(), kNotUnderstood},
      {"array of the wrong length", Json{"state", 1}, kNotUnderstood},
      {"set array of five", Json{"set", "Home", 1, 1, "celsius"}, kNotUnderstood},
      {"a plain text", Json("state"), kNotUnderstood},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto answer = ask(c.request);
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error(), c.want);
  }
  EXPECT_EQ(receipts(), 0u);
}

TEST_F(WeatherRequest, BeforeCoreSetupCompletesStateAnswersTheHostAndTouchesNothing) {
  // An unknown member is tolerated in a "state" request, whereas a "set" with one is not
  // understood.
  auto answer = ask(Json{{"action", "state"}, {"extra", true}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json({{"core_setup_required", true}, {"enabled", false}, {"module_running", false},
                           {"unavailable", true}}));
  for (const char* action : {"refresh"}) {
    auto refused = ask(Json{{"action", action}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "CORE_SETUP_INCOMPLETE");
  }
  auto set = ask(set_request());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "CORE_SETUP_INCOMPLETE");
  EXPECT_EQ(receipts(), 0u);
}

TEST_F(WeatherRequest, StateOfAModuleNeverInstalledInstallsNothing) {
  complete_core_setup();
  auto answer = ask(Json{{"action", "state"}});
  ASSERT_TRUE(answer) << answer.error();
  // With setup complete the reply no longer carries core_setup_required; the module is merely
  // unavailable because it was not installed.
  EXPECT_EQ(*answer, Json({{"enabled", false}, {"module_running", false}, {"unavailable", true}}));
  auto refresh = ask(Json{{"action", "refresh"}});
  ASSERT_FALSE(refresh);
  EXPECT_EQ(refresh.error(), "Weather module is unavailable.");
  // Still only catalogued: a "refresh" does not install the module either, unlike a first "set".
  EXPECT_EQ(state(), "AVAILABLE");
  EXPECT_EQ(receipts(), 0u);
}

TEST_F(WeatherRequest, TheOwnersRoadFromFirstPlaceToQuietAndBack) {
  complete_core_setup();

  // The first place installs, binds and starts the module, and the service's acceptance makes it ACTIVE.
  auto set = ask(set_request());
  ASSERT_TRUE(set) << set.error();
  // Accepting a place fetches nothing yet, hence "loading". The count of 1 after the refresh below
  // belongs to that refresh alone.
  EXPECT_EQ((*set)["status"], "loading") << set->dump();
  EXPECT_EQ((*set)["place"]["latitude"], 52.52);
  EXPECT_EQ(state(), "ACTIVE");
  EXPECT_TRUE(running());

  auto refreshed = ask(Json{{"action", "refresh"}});
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ((*refreshed)["status"], "ok") << refreshed->dump();
  EXPECT_TRUE((*refreshed)["snapshot"].is_object());
  EXPECT_EQ(forecast.requests(), 1);

  // Turning weather off quiets the module; its service keeps answering "state".
  auto off = ask(Json{{"action", "off"}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_EQ(state(), "QUIET");
  auto quiet_state = ask(Json{{"action", "state"}});
  ASSERT_TRUE(quiet_state) << quiet_state.error();
  EXPECT_EQ((*quiet_state)["status"], "off");
  // The service is still running, but the registry lets no network request through while the
  // module is QUIET.
  auto quiet_refresh = ask(Json{{"action", "refresh"}});
  ASSERT_FALSE(quiet_refresh);
  EXPECT_EQ(quiet_refresh.error(), "MODULE_NETWORK_INACTIVE");

  // A new place while quiet recovers the service and makes the module ACTIVE again.
  auto again = ask(set_request({{"latitude", 40.71}, {"longitude", -74.01}}));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(state(), "ACTIVE");
  // Still the one fetch from before: neither the refused refresh nor the new place asked the
  // server.
  EXPECT_EQ(forecast.requests(), 1);

  // An array-form request is brought up like any other and then has no action to send.
  auto array = ask(Json{"state"});
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error(), "Missing Weather action");
}

// A forecast server that reads the request and closes the connection unanswered: the service asked once,
// the refresh is a failed fetch at once, and the next attempt waits its time instead of asking again.
TEST_F(WeatherRequest, AForecastRequestTheServerDropsIsOneFailedFetch) {
  complete_core_setup();
  ASSERT_TRUE(ask(set_request()));
  // Armed after the "set", which makes no request, so the drop falls on the refresh.
  forecast.drop_next();
  auto refreshed = ask(Json{{"action", "refresh"}});
  // A failed fetch is still a successful answer; the failure is told in its status and last_error.
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ((*refreshed)["status"], "unavailable") << refreshed->dump();
  EXPECT_EQ((*refreshed)["last_error"], "request") << refreshed->dump();
  // A failure recorded at 1,000 sets the next attempt to 1,900. The second refresh comes before
  // that, so last_attempt stays as it was and the server's count stays at 1.
  EXPECT_EQ((*refreshed)["next_attempt_at"], (*refreshed)["last_attempt"].get<std::int64_t>() + 900);
  EXPECT_EQ(forecast.requests(), 1);
  auto again = ask(Json{{"action", "refresh"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["last_attempt"], (*refreshed)["last_attempt"]) << again->dump();
  EXPECT_EQ(forecast.requests(), 1);
}

TEST_F(WeatherRequest, ARefreshWhileReadyIsRefusedByTheRegistry) {
  complete_core_setup();
  // Brought up by a direct transition, without a place. The service runs, but a refresh does not
  // make the module ACTIVE by itself.
  auto ready = tolva_module_transition(modules, kWeather, "READY");
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_EQ(state(), "READY");
  auto refresh = ask(Json{{"action", "refresh"}});
  ASSERT_FALSE(refresh);
  EXPECT_EQ(refresh.error(), "MODULE_NETWORK_INACTIVE");
  EXPECT_EQ(forecast.requests(), 0);
}

TEST_F(WeatherRequest, AfterARestartStateRecoversAndReactivatesWhileOffNeedsRecoveryFirst) {
  complete_core_setup();
  ASSERT_TRUE(ask(set_request()));
  ASSERT_EQ(state(), "ACTIVE");
  restart();
  ASSERT_FALSE(running());

  // Asked before "state", which would recover the module and so remove the condition under test.
  auto off = ask(Json{{"action", "off"}});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "MODULE_RECOVERY_REQUIRED");

  auto stated = ask(Json{{"action", "state"}});
  ASSERT_TRUE(stated) << stated.error();
  EXPECT_EQ((*stated)["enabled"], true);
  EXPECT_EQ(state(), "ACTIVE");
  EXPECT_TRUE(running());
  // Cleared because the reactivation has now carried out the owner's choice.
  EXPECT_FALSE(owner_enabled());
}

TEST_F(WeatherRequest, ARefreshAfterARestartRecoversButIsRefusedAndKeepsTheOwnersChoice) {
  complete_core_setup();
  ASSERT_TRUE(ask(set_request()));
  restart();
  auto refresh = ask(Json{{"action", "refresh"}});
  ASSERT_FALSE(refresh);
  EXPECT_EQ(refresh.error(), "MODULE_NETWORK_INACTIVE");
  // The refresh recovered the service but stopped at READY, where network requests are refused.
  // The mark stays set, so the later "state" can finish the return to ACTIVE.
  EXPECT_EQ(state(), "READY");
  EXPECT_TRUE(owner_enabled());
  EXPECT_EQ(forecast.requests(), 0);
  auto stated = ask(Json{{"action", "state"}});
  ASSERT_TRUE(stated) << stated.error();
  EXPECT_EQ(state(), "ACTIVE");
  EXPECT_FALSE(owner_enabled());
}

TEST_F(WeatherRequest, ForgetBeforeSetupCompletesRemovesTheInstallation) {
  complete_core_setup();
  ASSERT_TRUE(ask(set_request()));
  ASSERT_EQ(state(), "ACTIVE");
  // Leaves no service running to take the "forget", so the reply below comes from the host, which
  // reports the profile as retained.
  restart();
  fs::remove(core_folder() / "state.json");

  auto forgot = ask(Json{{"action", "forget"}});
  ASSERT_TRUE(forgot) << forgot.error();
  EXPECT_EQ(*forgot, Json({{"core_setup_required", true}, {"enabled", false}, {"profile_retained", true},
                           {"unavailable", true}}));
  // The installation is closed: a removed, disconnected module that only a reinstall brings back.
  EXPECT_EQ(state(), "DISCONNECTED");
}

TEST_F(WeatherRequest, OffBeforeSetupCompletesTellsARunningServiceThenRemovesTheInstallation) {
  complete_core_setup();
  ASSERT_TRUE(ask(set_request()));
  // There is no restart here, so the service is still running and can take the "off" before the
  // installation is removed.
  fs::remove(core_folder() / "state.json");
  auto off = ask(Json{{"action", "off"}});
  ASSERT_TRUE(off) << off.error();
  // The service's own reply: weather off, the place kept.
  EXPECT_EQ((*off)["status"], "off") << off->dump();
  EXPECT_EQ((*off)["place"]["label"], "Home");
  EXPECT_EQ(state(), "DISCONNECTED");
  EXPECT_FALSE(running());
}

TEST_F(WeatherRequest, APlaceTheServiceCannotStoreIsRefusedAndTheModuleStaysReady) {
  complete_core_setup();
  // Started first so that the module's data folder exists, yet before any place is set, so that
  // the plain file can take the name "tolva".
  ASSERT_TRUE(tolva_module_transition(modules, kWeather, "READY"));
  // The service keeps its files in "tolva" under its data folder; a plain file there makes every write fail.
  testing::write_file(root() / "modules" / kWeather / "tolva", "not a folder", 0600);
  auto set = ask(set_request());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "Weather is not available.");
  // Only an accepted place makes the module ACTIVE, so the service's refusal leaves it where the
  // transition put it.
  EXPECT_EQ(state(), "READY");
}

TEST_F(WeatherRequest, ADisconnectedModuleIsUnavailable) {
  complete_core_setup();
  ASSERT_TRUE(ask(set_request()));
  for (const char* step : {"QUIET", "DISCONNECTED"}) ASSERT_TRUE(tolva_module_transition(modules, kWeather, step));
  // Even a "set", which installs a module that is merely available, does not bring back a
  // disconnected one.
  for (const Json& request : {Json{{"action", "state"}}, set_request(), Json{{"action", "off"}}}) {
    SCOPED_TRACE(request.dump());
    auto answer = ask(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Weather module is unavailable.");
  }
}

TEST_F(WeatherRequest, APoisonedLockIsAnsweredByTheWeatherCommand) {
  // The exception passes through with_module_host to the caller and leaves the lock poisoned, so
  // later calls are refused instead of working on a registry that may be half changed.
  EXPECT_THROW(with_module_host(modules, [](ModuleHost&) -> Result<int> { throw std::runtime_error("broken"); }),
               std::runtime_error);
  // Setup is incomplete here, where "state" otherwise gets a plain answer from the host, so the
  // error shows that the poisoned lock takes precedence.
  auto answer = ask(Json{{"action", "state"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Module registry lock failed.");
}

}  // namespace
}  // namespace tolva::modules
