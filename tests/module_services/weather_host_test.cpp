// The weather service program, in its test build, answering a real refresh through the module host: the
// host starts it under supervision and sends a "network" request; the program fetches its forecast from a
// loopback fake forecast server.

#include <gtest/gtest.h>

#include "src/modules/module_host.hpp"
#include "src/modules/module_transition.hpp"
#include "tests/module_services/fake_forecast.hpp"
#include "tests/module_services/service_fixture.hpp"

namespace tolva::modules {
namespace {

using base::Json;
using testing::ModuleSpec;

const std::string kWeatherId = "tolva.weather";
const std::string kWeatherHost = "api.open-meteo.com";

class WeatherThroughHost : public testing::CatalogueFixture {};

TEST_F(WeatherThroughHost, RefreshIsAnsweredFromTheLoopbackForecast) {
  ASSERT_NE(::geteuid(), 0u);
  testing::FakeForecast forecast;
  ModuleSpec spec(kWeatherId, "1.2.1");
  spec.files["service/tolva-weather-service"] = testing::read_file(TOLVA_WEATHER_SERVICE_TEST);
  spec.files["forecast-port"] = std::to_string(forecast.port()) + "\n";
  spec.service = "service/tolva-weather-service";
  spec.permissions = {"network.forecast"};
  Json manifest = testing::write_module(catalogue(), spec);
  manifest["network_hosts"] = Json{kWeatherHost};
  manifest["module_sha256"] = base::module_sha256(manifest).value();
  testing::write_file(catalogue() / kWeatherId / "module.json", testing::canonical(manifest), 0644);
  testing::write_catalogue(catalogue(), {manifest});

  Modules modules = make_modules(open_modules(catalogue(), root()));
  ASSERT_TRUE(install_module(modules, kWeatherId));
  ASSERT_TRUE(bind_module_permissions(modules, kWeatherId, {"network.forecast"}));
  for (const char* step : {"READY", "ACTIVE"}) {
    auto moved = transition_module(modules, kWeatherId, step);
    ASSERT_TRUE(moved) << step << ": " << moved.error();
  }
  auto request = [&](const Json& payload) {
    return module_service_request(
        modules, kWeatherId, Json{{"operation", "weather"}, {"scope", "network"}, {"payload", payload}, {"host", kWeatherHost}});
  };
  auto set = request(Json{{"action", "set"}, {"latitude", 52.52}, {"longitude", 13.41}, {"units", "celsius"},
                          {"consent", true}});
  ASSERT_TRUE(set) << set.error();
  auto refreshed = request(Json{{"action", "refresh"}});
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ((*refreshed)["status"], "ok") << refreshed->dump();
  EXPECT_GE(forecast.requests(), 1);
  EXPECT_EQ(forecast.last_latitude(), "52.52");
  // What the program stored lives in its private data folder under the registry root.
  EXPECT_TRUE(std::filesystem::exists(root() / "modules" / kWeatherId / "tolva" / "weather-last.json"));

  // When the program ends, its service is gone (reaped) before the exit, its program file free to change.
  auto pid = with_module_host(modules, [](ModuleHost& host) -> Result<pid_t> {
    return host.registry.running_services.at(kWeatherId).pid;
  });
  ASSERT_TRUE(pid);
  stop_module_services(modules);
  EXPECT_TRUE(testing::process_gone(static_cast<pid_t>(*pid)));
  EXPECT_FALSE(testing::has_children());
}

}  // namespace
}  // namespace tolva::modules
