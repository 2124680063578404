#pragma once

// A bench for whole setup requests: a temp data folder holding the core folder and the module registry
// root, a real catalogue of built-in test modules opened by the real module host, a fake clock for the
// state lock's waits and a machine probe pointed at an empty fixture root.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/app/core_commands.hpp"
#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/core_setup/core_request.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/modules/module_host.hpp"
#include "tests/registry/module_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::testing {

using app::core_request;
using core_setup::CoreRequestEnvironment;
using core_setup::CoreSetup;
using modules::Modules;
using modules::bundled_modules;
using modules::make_modules;
using modules::open_modules;

// The modules a bench starts with: weather (two permissions) and clocks (none).
inline std::vector<ModuleSpec> starting_modules() {
  ModuleSpec weather("tolva.weather", "1.2.1");
  weather.permissions = {"weather.provider", "weather.local_profile"};
  return {weather, ModuleSpec("tolva.clocks", "1.0.0")};
}

struct RequestBench {
  TempDir temp;
  std::filesystem::path catalogue = temp / "catalogue";
  std::filesystem::path data = temp / "data";
  std::filesystem::path core = data / "core";
  std::filesystem::path machine_root = temp / "machine";
  Modules modules = make_modules(fail("not opened"));
  base::FakeClock clock;
  CoreRequestEnvironment env;
  bool strict = true;

  RequestBench() : RequestBench(starting_modules()) {}
  explicit RequestBench(const std::vector<ModuleSpec>& specs) {
    ::mkdir(data.c_str(), 0700);
    ::mkdir(machine_root.c_str(), 0755);
    env.clock = &clock;
    platform::MachineSources sources;
    sources.root = machine_root;
    sources.machine = "x86_64";
    sources.memory_bytes = 17'179'869'184;
    env.machine = sources;
    install(specs);
  }

  // Replaces the built-in modules, as an update of the program would, and opens the host again.
  void install(const std::vector<ModuleSpec>& specs) {
    std::filesystem::remove_all(catalogue);
    std::filesystem::create_directory(catalogue);
    ::chmod(catalogue.c_str(), 0755);
    std::vector<Json> manifests;
    for (const auto& spec : specs) manifests.push_back(write_module(catalogue, spec));
    write_catalogue(catalogue, manifests);
    auto opened = open_modules(catalogue, data / "constellation");
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
    modules = make_modules(std::move(opened));
  }

  CoreSetup setup() const { return CoreSetup{core, strict}; }

  // The answer of the command body.
  Json send(const Json& request) {
    return core_request(setup(), request, modules, env);
  }

  // The fresh list the module host answers now.
  std::vector<Json> fresh() {
    auto listed = bundled_modules(modules);
    EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error());
    return listed ? *listed : std::vector<Json>{};
  }

  std::optional<std::string> state_text() const {
    if (!std::filesystem::exists(core / "state.json")) return std::nullopt;
    return read_file(core / "state.json");
  }
};

// "ok" for a success, else the error code.
inline std::string outcome(const Json& answer) {
  if (answer.value("ok", false)) return "ok";
  auto error = answer.find("error");
  return error != answer.end() && error->is_string() ? error->get<std::string>() : answer.dump();
}

inline Json action(const std::string& name) { return Json{{"action", name}}; }

inline Json standard_selection_json() { return Json{{"product", "APP"}, {"segment", "PERSONAL"}, {"tier", "starter"}}; }

inline Json configure(const std::string& mode = "LOCAL_ONLY", Json devices = Json::array(),
                      Json selection = standard_selection_json()) {
  return Json{{"action", "configure_array"}, {"mode", mode}, {"devices", std::move(devices)},
              {"selection", std::move(selection)}};
}

inline Json choose_offer(const std::string& id = "APPLICATION", Json consent = nullptr) {
  Json offer = {{"id", id}};
  if (!consent.is_null()) offer["diagnostic_consent"] = std::move(consent);
  return Json{{"action", "choose_offer"}, {"offer", std::move(offer)}};
}

inline Json accept(bool acknowledged) { return Json{{"action", "accept_disclosures"}, {"acknowledged", acknowledged}}; }

inline Json review(bool acknowledged, const std::vector<Json>& reviewed) {
  Json list = Json::array();
  for (const auto& row : reviewed) list.push_back(row);
  return Json{{"action", "review_additions"}, {"acknowledged", acknowledged}, {"reviewed", std::move(list)}};
}

// The requests that bring a fresh installation to each phase.
inline std::vector<Json> walk_to(std::string_view phase) {
  std::vector<Json> walk;
  if (phase == "WELCOME") return walk;
  walk.push_back(action("check_machine"));
  if (phase == "DEVICE_CHECKED") return walk;
  walk.push_back(configure());
  if (phase == "ARRAY_REVIEWED") return walk;
  walk.push_back(action("prepare_bundled"));
  if (phase == "BUNDLED") return walk;  // still ARRAY_REVIEWED, with the reviewed list
  walk.push_back(accept(true));
  if (phase == "DISCLOSURES_ACCEPTED") return walk;
  walk.push_back(action("complete"));
  return walk;
}

}  // namespace tolva::testing
