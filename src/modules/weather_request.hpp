#pragma once

// The weather command's host operation: reads the weather card's request, decides whether the built-in
// weather module may run and brings it up when needed (install, permission binding, recovery), forwards
// the request to its service, and moves the module between "ACTIVE" and "QUIET" by what the owner asked
// and what the service reports. Only a "refresh" is sent with the network scope, and the registry lets it
// through only while the module is "ACTIVE".
//
// Runs on a host the caller holds under the `Modules` lock.

#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/modules/module_host.hpp"

namespace tolva::modules {

inline constexpr std::string_view kWeatherModule = "tolva.weather";

// At most 40 characters, no surrounding white space, no C0 or C1 control character, no "<" or ">".
bool valid_weather_label(std::string_view text);

// The body of `tolva_weather`: the service's reply, one of the host's own answers, or a text.
Result<base::Json> weather_request(ModuleHost& host, const base::Json& request);

// The job of `tolva_weather`: `weather_request` under the `Modules` lock.
Result<base::Json> tolva_weather(Modules& modules, const base::Json& request);

}  // namespace tolva::modules
