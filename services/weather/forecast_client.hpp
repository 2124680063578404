#pragma once

// The weather service's one network call: an HTTPS GET to the weather API.
//
// The program runs traced under the module supervision, which kills it at any stop, and it may not
// create processes or rely on threads. So the client raises no signal (no alarm for time-outs, no
// broken-pipe signal: sockets are written with MSG_NOSIGNAL) and starts no resolver thread: the host name
// is resolved here with one blocking call and the addresses are handed to the HTTP client. The whole
// call, name lookup included, is kept under kFetchBudget so that it ends before the host's 12-second
// limit for a "refresh".

#include <chrono>
#include <string>

#include "services/weather/weather.hpp"
#include "src/base/result.hpp"

namespace tolva::constellation::weather {

inline constexpr std::chrono::milliseconds kFetchBudget{10'000};

// The program-wide HTTP client set-up; call once before the first fetch, while only one thread runs.
void init_forecast_client();

// The real Fetcher: GET https://<endpoint.host><path_and_query> with User-Agent "weather-client/1" and
// Accept "application/json", no redirects, no proxy from the environment, the body capped at
// kBodyLimit bytes. Failure "request" when no answer head arrived.
Result<FetchReply> fetch_forecast(const Endpoint& endpoint, const std::string& path_and_query);

}  // namespace tolva::constellation::weather
