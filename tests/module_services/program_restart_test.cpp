// The program started again, through its real setup step, over the data of a run in which the owner
// started the built-in modules (the build's own catalogue folder, with the weather service program).
// Nothing starts on its own: no receipt is written and no module service runs until the owner acts, and
// the listing says each module needs recovery. Then one owner step brings each module back, and the
// weather card's own requests recover the weather module as the owner left it.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "src/app/setup.hpp"
#include "src/core_setup/core_record.hpp"
#include "src/core_setup/core_state.hpp"
#include "src/modules/module_host.hpp"
#include "src/modules/module_transition.hpp"
#include "src/modules/weather_request.hpp"
#include "src/shell/bridge_backend.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::modules {
namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kBuiltModules = TOLVA_BUILTIN_MODULES_DIR;
const std::string kWeatherName(kWeatherModule);
const std::string kClocks = "tolva.clocks";

Json place() {
  return Json{{"action", "set"}, {"label", "Home"}, {"latitude", 52.52}, {"longitude", 13.41},
              {"units", "celsius"}, {"consent", true}};
}

class ProgramRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::geteuid(), 0u) << "module services refuse to run as root";
    ASSERT_TRUE(fs::is_directory(kBuiltModules)) << "build the tolva_builtin_modules target first";
    fs::create_directories(home_ / "resources");
    fs::copy(kBuiltModules, home_ / "resources" / "modules", fs::copy_options::recursive);
  }

  void TearDown() override { stop(); }

  fs::path app_data() const { return home_ / "data" / "home.brask.tolva.free"; }
  fs::path registry_root() const { return app_data() / "constellation"; }

  // One run of the program over the same folders, as main starts it; a run still going ends first.
  void start() {
    stop();
    app_ = std::make_unique<shell::App>(std::make_unique<shell::BridgeBackend>(shell::BridgeOptions{0, {}, nullptr}));
    auto status = app::setup_app(*app_, app::SetupEnvironment{home_.path().string(), (home_ / "data").string(),
                                                              home_ / "resources"});
    ASSERT_TRUE(status) << status.error();
    modules_ = app_->states().get<Modules>();
    ASSERT_TRUE(modules_);
  }

  // The end of a run, as main ends it: the module services are stopped, then everything is dropped.
  void stop() {
    if (!app_) return;
    app::stop_children(*app_);
    modules_.reset();
    app_.reset();
  }

  // The first run: core setup complete with the built-in modules reviewed, then the owner's own steps.
  void first_run_with_both_modules_started() {
    start();
    auto records = bundled_modules(*modules_);
    ASSERT_TRUE(records) << records.error();
    const fs::path core_folder = app_data() / "core";
    ASSERT_TRUE(core_setup::check_core_folder(core_folder, true));
    core_setup::Core core = core_setup::default_core_state();
    core.phase = core_setup::Phase::complete;
    platform::MachineWire machine;
    machine.os = "linux";
    machine.architecture = "x86_64";
    machine.display_backend = "none";
    core.machine = machine;
    core.bundled = *records;
    auto saved = core_setup::save_core(core_folder, core);
    ASSERT_TRUE(saved) << saved.error();

    auto clocks = tolva_module_transition(*modules_, kClocks, "READY");
    ASSERT_TRUE(clocks) << clocks.error();
    auto weather = tolva_weather(*modules_, place());
    ASSERT_TRUE(weather) << weather.error();
    ASSERT_EQ(row(kWeatherName)["state"], "ACTIVE");
    ASSERT_EQ(row(kClocks)["health"], "RUNNING");
    ASSERT_EQ(service_processes(), 1u);
  }

  Json row(const std::string& id) {
    auto listed = tolva_modules_list(*modules_);
    EXPECT_TRUE(listed) << listed.error();
    if (!listed) return Json();
    const Json* found = find_module_row(*listed, id);
    EXPECT_NE(found, nullptr) << id;
    return found ? *found : Json();
  }

  std::string journal() { return testing::read_file(registry_root() / "receipts.jsonl"); }

  std::vector<std::string> events_after(std::size_t bytes) {
    std::vector<std::string> events;
    const std::string text = journal().substr(bytes);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      auto receipt = base::parse_strict_value(text.substr(at, end - at));
      EXPECT_TRUE(receipt) << text.substr(at, end - at);
      if (receipt) events.push_back((*receipt)["module_id"].get<std::string>() + " " + (*receipt)["event"].get<std::string>());
    }
    return events;
  }

  bool owner_enabled(const std::string& id) {
    return with_module_host(*modules_, [&](ModuleHost& host) -> Result<bool> {
             return host.owner_enabled.contains(id);
           }).value();
  }

  // Processes running a program from this test's catalogue folder: the module services it started.
  std::size_t service_processes() const {
    const fs::path catalogue = fs::canonical(home_ / "resources" / "modules");
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) continue;
      std::error_code gone;
      const fs::path program = fs::read_symlink(entry.path() / "exe", gone);
      if (gone) continue;  // ended meanwhile, or another user's
      const std::string text = program.string();
      if (text.starts_with(catalogue.string() + "/")) ++count;
    }
    return count;
  }

  testing::TempDir home_;
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<Modules> modules_;
};

TEST_F(ProgramRestart, NothingStartsOrIsWrittenUntilTheOwnerActs) {
  first_run_with_both_modules_started();
  const std::string before = journal();
  stop();
  ASSERT_EQ(service_processes(), 0u);

  start();
  for (const auto& id : {kClocks, kWeatherName}) {
    SCOPED_TRACE(id);
    const Json listed = row(id);
    EXPECT_EQ(listed["health"], "RECOVERY_REQUIRED");
    EXPECT_EQ(listed["service_pid"], nullptr);
    EXPECT_EQ(listed["state"], id == kWeatherName ? "ACTIVE" : "READY");
    EXPECT_FALSE(listed.contains("start_error"));
    EXPECT_FALSE(owner_enabled(id));
  }
  EXPECT_EQ(events_after(before.size()), std::vector<std::string>{}) << "start-up appends no receipt";
  EXPECT_EQ(service_processes(), 0u) << "start-up starts no module service";
  // Listing again, as the page does, changes nothing either.
  EXPECT_EQ(row(kWeatherName)["health"], "RECOVERY_REQUIRED");
  EXPECT_EQ(events_after(before.size()), std::vector<std::string>{});
  EXPECT_EQ(service_processes(), 0u);

  // One owner step for each module brings it back.
  for (const auto& id : {kClocks, kWeatherName}) {
    SCOPED_TRACE(id);
    auto recovered = tolva_module_transition(*modules_, id, "READY");
    ASSERT_TRUE(recovered) << recovered.error();
    const Json listed = row(id);
    EXPECT_EQ(listed["state"], "READY");
    EXPECT_EQ(listed["health"], "RUNNING");
    EXPECT_EQ(listed["event"], "RECOVER");
  }
  EXPECT_TRUE(row(kWeatherName)["service_pid"].is_number_integer());
  EXPECT_TRUE(owner_enabled(kWeatherName)) << "the owner had the weather module in use";
  EXPECT_EQ(events_after(before.size()), (std::vector<std::string>{kClocks + " RECOVER", kWeatherName + " RECOVER"}));
  EXPECT_EQ(service_processes(), 1u);
}

// The weather card's requests after a restart, with the module left "ACTIVE": what each one recovers.
struct WeatherCase {
  const char* name;
  Json request;
  const char* refused;  // the call's rejection text, or null when the service answers
  std::vector<std::string> events;
  const char* state;
  bool enabled_after;  // "tolva.weather" still in `owner_enabled`
};

std::ostream& operator<<(std::ostream& out, const WeatherCase& c) { return out << c.name; }

class WeatherAfterRestart : public ProgramRestart, public ::testing::WithParamInterface<WeatherCase> {};

TEST_P(WeatherAfterRestart, RecoversAsTheOwnerLeftIt) {
  const WeatherCase& c = GetParam();
  first_run_with_both_modules_started();
  start();
  const std::size_t before = journal().size();
  ASSERT_EQ(row(kWeatherName)["health"], "RECOVERY_REQUIRED");

  auto answer = tolva_weather(*modules_, c.request);
  if (c.refused == nullptr) {
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["enabled"], true);
  } else {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.refused);
  }
  EXPECT_EQ(events_after(before), c.events);
  const Json weather = row(kWeatherName);
  EXPECT_EQ(weather["state"], c.state);
  EXPECT_EQ(weather["health"], "RUNNING");
  EXPECT_TRUE(weather["service_pid"].is_number_integer());
  EXPECT_EQ(owner_enabled(kWeatherName), c.enabled_after);
  EXPECT_EQ(row(kClocks)["health"], "RECOVERY_REQUIRED") << "the weather card recovers only its own module";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, WeatherAfterRestart,
    ::testing::Values(
        WeatherCase{"State", Json{{"action", "state"}}, nullptr,
                    {kWeatherName + " RECOVER", kWeatherName + " TRANSITION"}, "ACTIVE", false},
        WeatherCase{"Refresh", Json{{"action", "refresh"}}, "MODULE_NETWORK_INACTIVE", {kWeatherName + " RECOVER"},
                    "READY", true},
        WeatherCase{"Set", place(), nullptr, {kWeatherName + " RECOVER", kWeatherName + " TRANSITION"}, "ACTIVE", false}),
    [](const ::testing::TestParamInfo<WeatherCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolva::modules
