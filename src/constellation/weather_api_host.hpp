#pragma once

// The one host the weather service program may reach. The weather module's manifest declares it as its
// only network host and the module host sends "refresh" requests with it, so all three must agree.

#include <string_view>

namespace tolva::constellation::weather {

// Open-Meteo's public forecast API (no account, no key): it answers the program's "/v1/forecast" request
// with the current, hourly and daily members the program reads, in WMO weather codes.
inline constexpr std::string_view kWeatherApiHost = "api.open-meteo.com";
inline constexpr std::string_view kWeatherApiScheme = "https";

}  // namespace tolva::constellation::weather
