// The weather service's logic through `handle_with`: an injected time, a fresh data folder and a fetcher
// fed with recorded forecast bodies in the weather API's format (nothing reaches the network).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/weather/weather.hpp"
#include "src/base/json.hpp"
#include "src/constellation/weather_api_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::constellation::weather {
namespace {

using tolva::testing::read_file;
using tolva::testing::TempDir;
using tolva::testing::write_file;

// The base time in seconds. The stored profile text in SetStoresTheProfileInItsOrder repeats this
// value as a literal, so the two must change together.
constexpr std::int64_t kT0 = 1'750'000'000;

std::string fixture(const std::string& name) {
  return read_file(std::filesystem::path(TOLVA_SOURCE_DIR) / "tests/weather/fixtures" / name);
}

// A fixture that does not parse is recorded as a failure and comes back as a null value, since a
// helper that returns a value cannot stop the test itself.
Json fixture_json(const std::string& name) {
  auto value = base::parse_json(fixture(name));
  EXPECT_TRUE(value.has_value());
  return value.value_or(Json());
}

std::string body_of(const Json& value) { return base::compact_json(value); }

Json parse(const std::string& text) {
  auto value = base::parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Json());
}

// Without a label the member is left out entirely, which is a different request from one with a
// null label. SetRefusals covers both forms.
Json set_request(double latitude, double longitude, const std::string& units = "celsius", bool consent = true,
                 std::optional<std::string> label = std::nullopt) {
  Json request = {{"action", "set"}, {"latitude", latitude}, {"longitude", longitude}, {"units", units},
                  {"consent", consent}};
  if (label) request["label"] = *label;
  return request;
}

const Json kRefresh = {{"action", "refresh"}};
const Json kState = {{"action", "state"}};
const Json kOff = {{"action", "off"}};
const Json kForget = {{"action", "forget"}};

// The network seam: answers in order (the last one repeats) and records every request that left.
class RecordedFetcher {
 public:
  void answer(Result<FetchReply> reply) { answers_.push_back(std::move(reply)); }
  // The last field says that the body arrived complete. The "body cut off" case passes false
  // there.
  void answer_body(const std::string& body) { answer(FetchReply{200, body, true}); }

  // The returned function holds a pointer to this object, so it must not outlive it. Tests reset
  // the fetcher by assigning a new one to the same member, and `run` asks for a fresh function on
  // each call.
  Fetcher fetcher() {
    return [this](const Endpoint& endpoint, const std::string& path) -> Result<FetchReply> {
      // The request is noted before an answer is chosen, so one that ends in a failure still
      // counts as having left.
      requests.push_back(endpoint.scheme + "://" + endpoint.host + path);
      // With no answer queued the fetch fails like a network error, so an unexpected request shows
      // up in the results and does not read from an empty queue.
      if (answers_.empty()) return fail("request");
      Result<FetchReply> reply = answers_.front();
      // The last answer stays queued. With a body and then a failure queued, the first call
      // returns the body and every later call the failure.
      if (answers_.size() > 1) answers_.pop_front();
      return reply;
    };
  }

  std::vector<std::string> requests;

 private:
  std::deque<Result<FetchReply>> answers_;
};

class WeatherTest : public ::testing::Test {
 protected:
  // The folder and endpoint are read from the fixture at each call, so a table test can point them
  // elsewhere between cases.
  Result<OrderedJson> run(const Json& request, std::int64_t now) {
    return handle_with(endpoint, folder, now, request, fetch.fetcher());
  }
  // A request that must succeed; its answer as a plain value.
  Json ok(const Json& request, std::int64_t now) {
    auto answer = run(request, now);
    EXPECT_TRUE(answer.has_value()) << request.dump() << " -> " << (answer ? "" : answer.error());
    // Printing and parsing again turns the ordered answer into a plain value. Member order is lost
    // here, so tests that care about order look at the raw text or the ordered value.
    return answer ? parse(answer->dump()) : Json();
  }
  // Reads what was written to disk, which can differ from what the service answered.
  Json stored(std::string_view name) { return parse(read_file(folder / std::string(name))); }

  // This must stay declared before `folder`, whose initializer calls temp.path(); members are
  // initialized in the order of their declaration.
  TempDir temp;
  // Neither "data" nor "tolva" exists at the start, so the first write has to create both levels.
  std::filesystem::path folder = temp.path() / "data" / "tolva";
  Endpoint endpoint{std::string(kWeatherApiScheme), std::string(kWeatherApiHost)};
  RecordedFetcher fetch;
};

// ---------------------------------------------------------------------------------------------------
// Fetch intervals

TEST_F(WeatherTest, RefreshWaitsItsIntervalAfterTheLastAttempt) {
  struct Case {
    const char* name;
    bool last_ok;
    std::int64_t elapsed;
    bool fetches;
  };
  // In the last row the clock reads 5,000 seconds before the stored attempt. The negative age must
  // not lead to a fetch, as happens when a clock is set back.
  const Case kCases[] = {
      {"899 s after a failed attempt", false, 899, false},
      {"900 s after a failed attempt", false, 900, true},
      {"3,599 s after a good attempt", true, 3'599, false},
      {"3,600 s after a good attempt", true, 3'600, true},
      {"an attempt stamped in the future counts as just now", false, -5'000, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    folder = fresh.path() / "tolva";
    fetch = RecordedFetcher();
    fetch.answer_body(fixture("forecast-berlin.json"));
    // The profile has to be stored first, because a refresh without an enabled place fetches
    // nothing. The cache is planted afterwards, so it is the record that the refresh finds.
    ok(set_request(52.52, 13.41), kT0);
    auto snapshot = parse_forecast(fixture("forecast-berlin.json"), kT0);
    ASSERT_TRUE(snapshot.has_value());
    // The key must be the text that place_key gives for the place set above. With another key the
    // cache would belong to another place, and the answer would not be "ok" or "unavailable" when
    // nothing is fetched.
    Cache cache{"52.52,13.41,celsius", kT0, c.last_ok, c.last_ok ? std::nullopt : std::optional<std::string>("request"),
                c.last_ok ? std::optional<Snapshot>(*snapshot) : std::nullopt};
    ASSERT_TRUE(save_cache(folder, cache).has_value());

    Json answer = ok(kRefresh, kT0 + c.elapsed);
    EXPECT_EQ(fetch.requests.size(), c.fetches ? 1u : 0u);
    // A good status comes either from the new fetch or from the planted snapshot. With neither,
    // the planted failure is still what is reported.
    EXPECT_EQ(answer["status"], c.fetches || c.last_ok ? "ok" : "unavailable");
    // The stamp moves only when a fetch is made. If a refused refresh moved it too, frequent
    // refreshes would push the next fetch away for good.
    EXPECT_EQ(answer["last_attempt"], c.fetches ? kT0 + c.elapsed : kT0);
  }
}

// The interval belongs to the service, not to the place. Otherwise changing the place again and
// again would send a request each time.
TEST_F(WeatherTest, NewPlaceWaitsForTheNextAllowedFetch) {
  fetch.answer_body(fixture("forecast-berlin.json"));
  ok(set_request(52.52, 13.41), kT0);
  Json first = ok(kRefresh, kT0);
  ASSERT_EQ(first["status"], "ok");
  ASSERT_EQ(fetch.requests.size(), 1u);

  // A new fetcher drops the request recorded above, so the emptiness check below covers just the
  // time after the change of place.
  fetch = RecordedFetcher();
  fetch.answer_body(fixture("forecast-new-york.json"));
  ok(set_request(40.71, -74.01, "fahrenheit"), kT0 + 600);
  Json waiting = ok(kRefresh, kT0 + 600);
  EXPECT_EQ(waiting["status"], "waiting");
  // The wait runs from the good fetch at kT0, not from the change of place 600 seconds later.
  EXPECT_EQ(waiting["next_attempt_at"], kT0 + 3'600);
  EXPECT_TRUE(waiting["snapshot"].is_null()) << "the old place's forecast is not shown for the new place";
  EXPECT_TRUE(waiting["last_error"].is_null());
  EXPECT_TRUE(fetch.requests.empty()) << "no request may leave before the interval";

  // Exactly at the announced time the fetch goes out, now with the new place and unit, and the
  // cache is filed under the new key.
  Json later = ok(kRefresh, kT0 + 3'600);
  EXPECT_EQ(later["status"], "ok");
  ASSERT_EQ(fetch.requests.size(), 1u);
  EXPECT_NE(fetch.requests[0].find("latitude=40.71&longitude=-74.01"), std::string::npos);
  EXPECT_NE(fetch.requests[0].find("temperature_unit=fahrenheit"), std::string::npos);
  EXPECT_EQ(stored(kCacheFile)["key"], "40.71,-74.01,fahrenheit");
}

// The whole address is compared, order of parameters included. 52.5 must appear as 52.50, since
// coordinates are sent with two fixed decimals.
TEST_F(WeatherTest, RefreshSendsTheDocumentedRequestToTheApiHost) {
  fetch.answer_body(fixture("forecast-berlin.json"));
  ok(set_request(52.5, 13.4), kT0);
  ok(kRefresh, kT0);
  ASSERT_EQ(fetch.requests.size(), 1u);
  EXPECT_EQ(fetch.requests[0],
            "https://api.open-meteo.com/v1/forecast?latitude=52.50&longitude=13.40"
            "&current=temperature_2m,weather_code,is_day&hourly=temperature_2m,weather_code,is_day"
            "&daily=weather_code,temperature_2m_max,temperature_2m_min&temperature_unit=celsius"
            "&timezone=auto&forecast_days=7");
}

// ---------------------------------------------------------------------------------------------------
// Fetch outcomes

TEST_F(WeatherTest, FetchFailuresAreRecordedAndAnsweredAsState) {
  std::string too_large(kBodyLimit + 1, ' ');
  struct Case {
    const char* name;
    Endpoint endpoint;
    Result<FetchReply> reply;
    std::string last_error;
    // Tells whether the request reaches the fetcher at all. The scheme and host are checked before
    // it is called.
    bool leaves;
  };
  const Endpoint api{std::string(kWeatherApiScheme), std::string(kWeatherApiHost)};
  // The two refused endpoints are paired with a good forecast body, so their failure can only come
  // from the endpoint check. A status other than 200 is reported with its number, while the body
  // problems here share the kind "response".
  const Case kCases[] = {
      {"no answer", api, fail("request"), "request", true},
      {"status 503", api, FetchReply{503, "{}", true}, "status:503", true},
      {"status 301 is not followed", api, FetchReply{301, "", true}, "status:301", true},
      {"body one byte over the cap", api, FetchReply{200, too_large, true}, "response", true},
      {"body cut off", api, FetchReply{200, "{\"current\":", false}, "response", true},
      {"body not JSON", api, FetchReply{200, "<html>", true}, "response", true},
      {"another host", {"https", "api.example.com"}, FetchReply{200, fixture("forecast-berlin.json"), true},
       "host", false},
      {"plain HTTP", {"http", std::string(kWeatherApiHost)}, FetchReply{200, fixture("forecast-berlin.json"), true},
       "host", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    folder = fresh.path() / "tolva";
    endpoint = c.endpoint;
    fetch = RecordedFetcher();
    fetch.answer(c.reply);
    ok(set_request(52.52, 13.41), kT0);
    // A failed fetch is still a successful request: the failure is told inside the state, so `ok`
    // applies here.
    Json answer = ok(kRefresh, kT0);
    EXPECT_EQ(answer["status"], "unavailable");
    EXPECT_EQ(answer["last_error"], c.last_error);
    EXPECT_TRUE(answer["snapshot"].is_null());
    // Even an attempt stopped by the host check counts as a failed one and starts the 900-second
    // wait.
    EXPECT_EQ(answer["next_attempt_at"], kT0 + 900);
    EXPECT_EQ(fetch.requests.size(), c.leaves ? 1u : 0u);
    // The failure is kept on disk as well, so a later request, perhaps in a new process, can
    // report it without fetching.
    Json cache = stored(kCacheFile);
    EXPECT_EQ(cache["last_error"], c.last_error);
    EXPECT_EQ(cache["last_ok"], false);
  }
}

// The first refresh takes the recorded body and the second the failure, because the fetcher hands
// out its answers in order.
TEST_F(WeatherTest, FailedFetchKeepsTheLastKnownForecast) {
  fetch.answer_body(fixture("forecast-berlin.json"));
  fetch.answer(fail("request"));
  ok(set_request(52.52, 13.41), kT0);
  Json good = ok(kRefresh, kT0);
  ASSERT_EQ(good["status"], "ok");

  Json failed = ok(kRefresh, kT0 + 3'600);
  EXPECT_EQ(failed["status"], "last_known");
  EXPECT_EQ(failed["last_error"], "request");
  EXPECT_EQ(failed["snapshot"], good["snapshot"]);
  // The snapshot keeps the time of its own fetch, so its age stays visible. The next attempt is
  // counted from the failure instead: 3,600 + 900 gives kT0 + 4,500.
  EXPECT_EQ(failed["snapshot"]["fetched_at"], kT0);
  EXPECT_EQ(failed["next_attempt_at"], kT0 + 3'600 + 900);
}

// The attempt is recorded before the request leaves. If it were recorded afterwards, a folder that
// cannot be written would let each refresh through, with no interval between them.
TEST_F(WeatherTest, AttemptThatCannotBeWrittenFetchesNothing) {
  fetch.answer_body(fixture("forecast-berlin.json"));
  ok(set_request(52.52, 13.41), kT0);
  // A folder in place of the cache file: the attempt cannot be recorded.
  std::filesystem::create_directories(folder / std::string(kCacheFile) / "x");
  // The folder in the cache file's place has a child, so it cannot be removed like an empty one to
  // make room for the file.
  Json answer = ok(kRefresh, kT0);
  EXPECT_EQ(answer["status"], "unavailable");
  EXPECT_TRUE(fetch.requests.empty());
}

// ---------------------------------------------------------------------------------------------------
// The forecast body

TEST(WeatherForecast, RecordedBodyBecomesTheSnapshot) {
  auto snapshot = parse_forecast(fixture("forecast-berlin.json"), kT0);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ(snapshot->fetched_at, kT0);
  EXPECT_EQ(snapshot->observed, "2025-06-01T14:45");
  EXPECT_EQ(snapshot->temp, 21);
  EXPECT_EQ(snapshot->cond.kind, "partly");
  EXPECT_EQ(snapshot->cond.label, "Partly cloudy");
  EXPECT_FALSE(snapshot->cond.night);
  EXPECT_EQ(snapshot->high, 23);
  EXPECT_EQ(snapshot->low, 11);
}

// The picks are positions 0, 1, 2, 5, 8 and 11 among the coming hours. From 15:00 that gives 15,
// 16, 17, 20 and 23 o'clock and then 02:00 of the next day.
TEST(WeatherForecast, HoursAreTheNextThreeThenEveryThird) {
  struct Want {
    const char* time;
    std::int64_t temp;
    const char* label;
    bool night;
  };
  struct Case {
    const char* name;
    const char* body;
    std::vector<Want> hours;
  };
  const Case kCases[] = {
      {"coming hours start at 15:00",
       "forecast-berlin.json",
       {{"2025-06-01T15:00", 18, "Light rain", false},
        {"2025-06-01T16:00", 18, "Rain", false},
        {"2025-06-01T17:00", 19, "Rain showers", false},
        {"2025-06-01T20:00", 20, "Clear", false},
        {"2025-06-01T23:00", 22, "Overcast", true},
        {"2025-06-02T02:00", 6, "Rain", true}}},
      {"coming hours cross midnight",
       "forecast-new-york.json",
       {{"2025-06-01T23:00", 22, "Overcast", true},
        {"2025-06-02T00:00", 5, "Fog", true},
        {"2025-06-02T01:00", 6, "Light rain", true},
        {"2025-06-02T04:00", 7, "Thunderstorm", true},
        {"2025-06-02T07:00", 9, "Mainly clear", false},
        {"2025-06-02T10:00", 10, "Fog", false}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto snapshot = parse_forecast(fixture(c.body), kT0);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    // The sizes must agree before the loop, which indexes both lists with the same counter.
    ASSERT_EQ(snapshot->hours.size(), c.hours.size());
    for (std::size_t i = 0; i < c.hours.size(); ++i) {
      EXPECT_EQ(snapshot->hours[i].time, c.hours[i].time);
      EXPECT_EQ(snapshot->hours[i].temp, c.hours[i].temp) << c.hours[i].time;
      EXPECT_EQ(snapshot->hours[i].cond.label, c.hours[i].label) << c.hours[i].time;
      EXPECT_EQ(snapshot->hours[i].cond.night, c.hours[i].night) << c.hours[i].time;
    }
  }
}

// Four hours are left, 20:00 to 23:00. Positions 0 to 2 give 20:00, 21:00 and 22:00, and the next
// pick, position 5, is past the end. The 23:00 hour is not used to fill the gap.
TEST(WeatherForecast, FewerComingHoursGiveFewerPicks) {
  Json body = fixture_json("forecast-berlin.json");
  body["current"]["time"] = "2025-06-02T19:30";  // coming: 20:00 .. 23:00
  auto snapshot = parse_forecast(body_of(body), kT0);
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->hours.size(), 3u);
  EXPECT_EQ(snapshot->hours[2].time, "2025-06-02T22:00");
}

// The first daily element is today and is left out, and the next five are taken. With seven
// elements starting on June 1 the list runs from June 2 to June 6, and June 7 is dropped.
TEST(WeatherForecast, DaysAreTheOnesAfterToday) {
  auto snapshot = parse_forecast(fixture("forecast-berlin.json"), kT0);
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->days.size(), 5u) << "7 daily elements give 5 days";
  EXPECT_EQ(snapshot->days[0].date, "2025-06-02");
  EXPECT_EQ(snapshot->days[0].cond.label, "Light rain");
  EXPECT_EQ(snapshot->days[0].high, 19);
  EXPECT_EQ(snapshot->days[0].low, 10);
  EXPECT_EQ(snapshot->days[1].high, -1) << "-0.5 rounds away from zero";
  EXPECT_EQ(snapshot->days[1].low, -4);
  EXPECT_EQ(snapshot->days[4].date, "2025-06-06");
  // The daily part of the request asks for no is_day, so nothing could mark a day as night.
  for (const auto& day : snapshot->days) EXPECT_FALSE(day.cond.night) << "days are always daytime";
}

// Edits of the recorded body, each with what it must give.
TEST(WeatherForecast, BodyRules) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::optional<std::int64_t> temp;  // nothing: the body is refused ("response")
    // Five is what the unedited body gives, so a case names this only when its edit changes the
    // number of days.
    std::size_t days = 5;
  };
  // Shortens the four daily arrays together, so their lengths still agree and only the count is
  // tested. `n` must not exceed the recorded length, because it is added to an iterator.
  auto daily_length = [](std::size_t n) {
    return [n](Json& b) {
      for (const char* key : {"time", "weather_code", "temperature_2m_max", "temperature_2m_min"}) {
        b["daily"][key] = Json(std::vector<Json>(b["daily"][key].begin(), b["daily"][key].begin() + n));
      }
    };
  };
  // Temperature limits apply before rounding: 150.4 would round to 150 and -130.2 to -130, yet
  // both are refused. Every hour's time must be well formed, but an hour's temperature matters
  // only if that hour is picked: index 0 has already passed, while index 15 is 15:00, the first
  // pick. Daily dates are checked even at index 6, which is not among the five days shown.
  const Case kCases[] = {
      {"as recorded", [](Json&) {}, 21},
      {"current -0.5 shows as -1", [](Json& b) { b["current"]["temperature_2m"] = -0.5; }, -1},
      {"current 0.5 shows as 1", [](Json& b) { b["current"]["temperature_2m"] = 0.5; }, 1},
      {"current 150 is the warmest allowed", [](Json& b) { b["current"]["temperature_2m"] = 150; }, 150},
      {"current 150.4 is unusable", [](Json& b) { b["current"]["temperature_2m"] = 150.4; }, std::nullopt},
      {"current -130 is the coldest allowed", [](Json& b) { b["current"]["temperature_2m"] = -130.0; }, -130},
      {"current -130.2 is unusable", [](Json& b) { b["current"]["temperature_2m"] = -130.2; }, std::nullopt},
      {"current temperature as text", [](Json& b) { b["current"]["temperature_2m"] = "21"; }, std::nullopt},
      {"current code not an integer", [](Json& b) { b["current"]["weather_code"] = 2.0; }, std::nullopt},
      {"current time with a space", [](Json& b) { b["current"]["time"] = "2025-06-01 14:45"; }, std::nullopt},
      {"current time with seconds", [](Json& b) { b["current"]["time"] = "2025-06-01T14:45:00"; }, std::nullopt},
      {"no current", [](Json& b) { b.erase("current"); }, std::nullopt},
      {"daily of 1 element", daily_length(1), std::nullopt},
      {"daily of 2 elements", daily_length(2), 21, 1},
      {"daily of 21 elements",
       [](Json& b) {
         // The arrays are filled with copies of a valid element to the same length, so the refusal
         // comes from the count of 21 and not from a value or a mismatch.
         for (const char* key : {"time", "weather_code", "temperature_2m_max", "temperature_2m_min"}) {
           while (b["daily"][key].size() < 21) b["daily"][key].push_back(b["daily"][key][1]);
         }
       },
       std::nullopt},
      {"daily arrays of different lengths", [](Json& b) { b["daily"]["temperature_2m_min"].erase(0); }, std::nullopt},
      {"daily date with a time", [](Json& b) { b["daily"]["time"][6] = "2025-06-07T00"; }, std::nullopt},
      {"a later day's high unusable", [](Json& b) { b["daily"]["temperature_2m_max"][3] = 151; }, std::nullopt},
      {"hourly arrays of different lengths", [](Json& b) { b["hourly"]["is_day"].erase(0); }, std::nullopt},
      {"an hour not picked with a malformed time", [](Json& b) { b["hourly"]["time"][0] = "yesterday"; },
       std::nullopt},
      {"an hour not picked with an unusable temperature",
       [](Json& b) { b["hourly"]["temperature_2m"][0] = 999; }, 21},
      {"a picked hour with an unusable temperature", [](Json& b) { b["hourly"]["temperature_2m"][15] = nullptr; },
       std::nullopt},
      {"empty hourly", [](Json& b) {
         // All four arrays are emptied, so their lengths agree and the refusal comes from having
         // no hours.
         for (const char* key : {"time", "temperature_2m", "weather_code", "is_day"}) b["hourly"][key] = Json::array();
       },
       std::nullopt},
      {"missing is_day reads as day", [](Json& b) { b["current"].erase("is_day"); }, 21},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json body = fixture_json("forecast-berlin.json");
    c.edit(body);
    auto snapshot = parse_forecast(body_of(body), kT0);
    // A refused body gives no partial snapshot, and the error kind is the same for every rule.
    if (!c.temp) {
      ASSERT_FALSE(snapshot.has_value());
      EXPECT_EQ(snapshot.error(), "response");
      continue;
    }
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    EXPECT_EQ(snapshot->temp, *c.temp);
    EXPECT_EQ(snapshot->days.size(), c.days);
    // This also covers the edit that removes is_day. The recorded moment is daytime, so each
    // accepted body must read as day.
    EXPECT_FALSE(snapshot->cond.night);
  }
}

// The transport succeeded here with status 200. A body that parses as JSON but breaks a forecast
// rule is still stored as a failed attempt, like a body that cannot be read.
TEST_F(WeatherTest, UnusableForecastIsRecordedAsResponse) {
  Json body = fixture_json("forecast-berlin.json");
  body["current"]["temperature_2m"] = 150.4;
  fetch.answer_body(body_of(body));
  ok(set_request(52.52, 13.41), kT0);
  Json answer = ok(kRefresh, kT0);
  EXPECT_EQ(answer["status"], "unavailable");
  EXPECT_EQ(answer["last_error"], "response");
}

TEST(WeatherRules, Conditions) {
  struct Case {
    std::int64_t code;
    bool day;
    const char* kind;
    const char* label;
  };
  // Codes outside the known set, such as 4 or -1, get the "Unsettled" fallback and do not fail the
  // forecast. The night flag comes from the second argument alone and does not change the label.
  const Case kCases[] = {
      {0, true, "clear", "Clear"},         {1, false, "clear", "Mainly clear"},
      {48, true, "fog", "Fog"},            {57, true, "rain", "Freezing drizzle"},
      {67, true, "rain", "Freezing rain"}, {77, true, "snow", "Snow grains"},
      {86, true, "snow", "Snow showers"},  {99, true, "storm", "Thunderstorm with hail"},
      {4, true, "unknown", "Unsettled"},   {-1, true, "unknown", "Unsettled"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    Cond cond = condition(c.code, c.day);
    EXPECT_EQ(cond.kind, c.kind);
    EXPECT_EQ(cond.label, c.label);
    EXPECT_EQ(cond.night, !c.day);
  }
}

// ---------------------------------------------------------------------------------------------------
// set, off, forget

TEST_F(WeatherTest, SetRoundsThePlaceToTwoDecimals) {
  struct Case {
    double latitude;
    double stored;
    const char* key;
  };
  const Case kCases[] = {
      {52.5249, 52.52, "52.52,13.41,celsius"},
      {52.525, 52.53, "52.53,13.41,celsius"},
      {-52.525, -52.53, "-52.53,13.41,celsius"},
      {90, 90, "90.00,13.41,celsius"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.latitude);
    // The rows share one folder, so each set replaces the profile of the row before. Nothing has
    // been fetched, hence "loading" each time.
    Json answer = ok(set_request(c.latitude, 13.405), kT0);
    EXPECT_EQ(answer["status"], "loading");
    EXPECT_EQ(answer["place"]["latitude"].get<double>(), c.stored);
    Json profile = stored(kProfileFile);
    EXPECT_EQ(profile["latitude"].get<double>(), c.stored);
    // The key is built from the profile as read back from disk. It always has two decimals, so 90
    // becomes "90.00", and the same place gives the same cache key after a restart.
    auto loaded = load_profile(folder);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(place_key(*loaded), c.key);
  }
}

// The file is compared as text, because member order and number format would be lost in a parsed
// comparison. The time of consent is the time passed to the set request.
TEST_F(WeatherTest, SetStoresTheProfileInItsOrder) {
  ok(set_request(52.52, 13.41, "celsius", true, "Home"), kT0);
  EXPECT_EQ(read_file(folder / std::string(kProfileFile)),
            R"({"enabled":true,"label":"Home","latitude":52.52,"longitude":13.41,"units":"celsius",)"
            R"("consent":"weather-consent-v2","consented_at":1750000000})");
  struct stat st {};
  ASSERT_EQ(::stat((folder / std::string(kProfileFile)).c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so an extra bit outside the usual nine would
  // also fail.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(folder.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "missing parents are created private too";
}

TEST_F(WeatherTest, SetRefusals) {
  struct Case {
    const char* name;
    Json request;
    const char* kind;
  };
  const std::string forty(40, 'a');
  // The label limit counts scalars, not bytes: 7 + 30 + 3 makes 40. In UTF-8 the text takes more
  // than 40 bytes, so a limit on bytes would wrongly refuse it.
  const std::string forty_scalars = "Zürich " + std::string(30, 'x') + "äöü";  // 40 scalars, 43 bytes
  // Consent is checked before the place, so a request that lacks both is refused for consent. The
  // other rows differ from an acceptable request in one value each.
  const Case kCases[] = {
      {"no consent", set_request(52.5, 13.4, "celsius", false), "consent"},
      {"no consent wins over a bad place", set_request(91, 13.4, "celsius", false), "consent"},
      {"latitude 91", set_request(91, 0), "place"},
      {"longitude -180.5", set_request(0, -180.5), "place"},
      {"units with a capital", set_request(52.5, 13.4, "Celsius"), "place"},
      {"units kelvin", set_request(52.5, 13.4, "kelvin"), "place"},
      {"label of 41 characters", set_request(52.5, 13.4, "celsius", true, forty + "a"), "place"},
      {"label with a trailing space", set_request(52.5, 13.4, "celsius", true, "Home "), "place"},
      {"label with a no-break space in front", set_request(52.5, 13.4, "celsius", true, "\u00a0Home"), "place"},
      {"label with <", set_request(52.5, 13.4, "celsius", true, "<b>"), "place"},
      {"label with a control character", set_request(52.5, 13.4, "celsius", true, "Ho\u0085me"), "place"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto answer = run(c.request, kT0);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.kind);
    // All refusals share one folder, so a profile written by any of them would be noticed here.
    // The accepted labels must stay below this loop, since they do create the file.
    EXPECT_FALSE(std::filesystem::exists(folder / std::string(kProfileFile))) << "nothing is stored";
  }
  // Labels of exactly 40 scalars and the empty label are the accepted ends of the range.
  for (const std::string& label : {forty, forty_scalars, std::string()}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(run(set_request(52.5, 13.4, "celsius", true, label), kT0).has_value());
  }
  // A null label is accepted and treated like a missing one: the place gets an empty label.
  Json null_label = set_request(52.5, 13.4);
  null_label["label"] = nullptr;
  EXPECT_EQ(ok(null_label, kT0)["place"]["label"], "");
}

TEST_F(WeatherTest, OffKeepsThePlaceAndStopsFetching) {
  fetch.answer_body(fixture("forecast-berlin.json"));
  ok(set_request(52.52, 13.41, "celsius", true, "Home"), kT0);
  ok(kRefresh, kT0);
  Json off = ok(kOff, kT0 + 10);
  EXPECT_EQ(off["status"], "off");
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["place"], parse(R"({"label":"Home","latitude":52.52,"longitude":13.41,"units":"celsius"})"));
  // The snapshot is withheld while weather is off, and the answer has no last_error member at all.
  // The answers for an enabled place do carry that member, with null when there is no error.
  EXPECT_TRUE(off["snapshot"].is_null());
  EXPECT_FALSE(off.contains("last_error"));
  Json profile = stored(kProfileFile);
  EXPECT_EQ(profile["enabled"], false);
  EXPECT_EQ(profile["consent"], "weather-consent-v2") << "consent is kept for a later set";

  // By now the interval has long passed, so only the disabled profile can be what holds the fetch
  // back.
  Json refresh = ok(kRefresh, kT0 + 100'000);
  EXPECT_EQ(refresh["status"], "off");
  EXPECT_EQ(fetch.requests.size(), 1u) << "weather off fetches nothing";
}

// Turning off what was never set leaves the disk as it was. Forget differs: it writes cleared
// records even when there was no profile.
TEST_F(WeatherTest, OffWithoutProfileChangesNothing) {
  Json off = ok(kOff, kT0);
  EXPECT_EQ(off["status"], "off");
  EXPECT_TRUE(off["place"].is_null());
  EXPECT_FALSE(std::filesystem::exists(folder / std::string(kProfileFile)));
}

// Off rewrites the stored profile with the enabled flag cleared, so it must first read one it
// accepts. A doubtful file is refused with "storage" and is not replaced.
TEST_F(WeatherTest, OffRefusesAProfileItCannotTrust) {
  TempDir elsewhere;
  // The link, permission and size cases all carry this acceptable text, so each is refused for how
  // the file is stored and not for what it says.
  const std::string valid =
      R"({"enabled":true,"label":"","latitude":1.0,"longitude":2.0,"units":"celsius","consent":"weather-consent-v2","consented_at":1})";
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
  };
  const Case kCases[] = {
      {"symbolic link to a valid profile",
       [&](const std::filesystem::path& p) {
         write_file(elsewhere / "profile.json", valid);
         std::filesystem::create_symlink(elsewhere / "profile.json", p);
       }},
      {"group-writable file", [&](const std::filesystem::path& p) { write_file(p, valid, 0620); }},
      {"folder", [&](const std::filesystem::path& p) { std::filesystem::create_directories(p); }},
      {"not a profile", [&](const std::filesystem::path& p) { write_file(p, R"({"enabled":true})"); }},
      {"enabled without consent",
       [&](const std::filesystem::path& p) {
         write_file(p, R"({"enabled":true,"label":"","latitude":1,"longitude":2,"units":"celsius"})");
       }},
      {"larger than 65,536 bytes",
       [&](const std::filesystem::path& p) { write_file(p, valid + std::string(65'536, ' ')); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    folder = fresh.path() / "tolva";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    // The folder was made private first, so a refusal can only be due to the planted file.
    c.plant(folder / std::string(kProfileFile));
    auto answer = run(kOff, kT0);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "storage");
    // The user sees one general sentence, and the kind "storage" stays internal.
    EXPECT_EQ(failure_text(answer.error()), "Weather is not available.");
  }
  EXPECT_EQ(read_file(elsewhere / "profile.json"), valid) << "the link's target is left alone";
}

// Forget overwrites both files with empty records and does not delete them. Consent goes too, so
// unlike after "off" nothing is left to build on.
TEST_F(WeatherTest, ForgetClearsPlaceAndCache) {
  fetch.answer_body(fixture("forecast-berlin.json"));
  ok(set_request(52.52, 13.41, "celsius", true, "Home"), kT0);
  ok(kRefresh, kT0);
  Json forget = ok(kForget, kT0 + 10);
  EXPECT_EQ(forget["status"], "off");
  // The answer to forget has no place at all, while the later state request reads the cleared
  // profile from disk and shows a place with an empty label.
  EXPECT_TRUE(forget["place"].is_null());
  EXPECT_EQ(read_file(folder / std::string(kProfileFile)),
            R"({"enabled":false,"label":"","latitude":0.0,"longitude":0.0,"units":"fahrenheit","consent":null,"consented_at":null})");
  EXPECT_EQ(read_file(folder / std::string(kCacheFile)),
            R"({"key":"","last_attempt":0,"last_ok":false,"last_error":null,"snapshot":null})");
  Json state_after = ok(kState, kT0 + 20);
  EXPECT_EQ(state_after["status"], "off");
  EXPECT_EQ(state_after["place"]["label"], "") << "the cleared profile is a valid, empty one";
}

TEST_F(WeatherTest, ForgetWithoutProfileStoresTheClearedRecords) {
  Json forget = ok(kForget, kT0);
  EXPECT_EQ(forget["status"], "off");
  EXPECT_EQ(forget["enabled"], false);
  EXPECT_TRUE(forget["place"].is_null());
  EXPECT_TRUE(std::filesystem::exists(folder / std::string(kProfileFile)));
  EXPECT_TRUE(std::filesystem::exists(folder / std::string(kCacheFile)));
}

// The cleared cache has 0 as its last attempt, so the next fetch is already due. Five seconds
// after forget, a new place is therefore fetched without waiting.
TEST_F(WeatherTest, SetAfterForgetFetchesAtOnce) {
  fetch.answer_body(fixture("forecast-berlin.json"));
  ok(kForget, kT0);
  ok(set_request(52.52, 13.41), kT0 + 5);
  EXPECT_EQ(ok(kRefresh, kT0 + 5)["status"], "ok");
  EXPECT_EQ(fetch.requests.size(), 1u);
}

// ---------------------------------------------------------------------------------------------------
// Writes never follow a planted name

TEST_F(WeatherTest, PlantedLinksAreNeverWrittenThrough) {
  TempDir elsewhere;
  const auto victim = elsewhere / "victim";
  write_file(victim, "untouched");
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  // The fixed temporary name a plain create-or-truncate writer would use, and the target name itself.
  std::filesystem::create_symlink(victim, folder / ("." + std::string(kProfileFile) + "." +
                                                    std::to_string(::getpid()) + ".tmp"));
  std::filesystem::create_symlink(victim, folder / std::string(kCacheFile));

  fetch.answer_body(fixture("forecast-berlin.json"));
  ok(set_request(52.52, 13.41), kT0);
  ok(kRefresh, kT0);
  EXPECT_EQ(read_file(victim), "untouched");
  // symlink_status looks at the name itself. A check that follows links would also be satisfied by
  // the planted link, as its target is a regular file too.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / std::string(kCacheFile))));
  // Shows that the write went through and replaced the link, since an untouched victim alone could
  // also mean that nothing was written.
  EXPECT_EQ(stored(kCacheFile)["last_ok"], true);
}

// A folder of the service's own that others can enter is narrowed to 0700 and used. The next test
// has the opposite outcome: a folder owned by someone else is refused.
TEST_F(WeatherTest, FolderOpenToOthersIsClosedAgain) {
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  ok(set_request(52.52, 13.41), kT0);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(WeatherTest, FolderOfAnotherUserIsRefused) {
  // Only root may give a folder to another user, so other accounts skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  auto answer = run(set_request(52.52, 13.41), kT0);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "storage");
}

// Reading for the state is more lenient than the reading done by "off", which refuses the same
// kind of link. The answer "loading" proves that the linked profile was read, because without a
// profile the status would be "off".
TEST_F(WeatherTest, StateFollowsALinkedProfileForReading) {
  TempDir elsewhere;
  write_file(elsewhere / "profile.json",
             R"({"enabled":true,"label":"","latitude":1.0,"longitude":2.0,"units":"celsius","consent":"weather-consent-v2","consented_at":1})");
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(elsewhere / "profile.json", folder / std::string(kProfileFile));
  EXPECT_EQ(ok(kState, kT0)["status"], "loading");
}

// ---------------------------------------------------------------------------------------------------
// Requests and state

TEST_F(WeatherTest, UnreadableRequests) {
  const char* kCases[] = {
      R"([])",
      R"("state")",
      R"({})",
      R"({"action":"STATE"})",
      R"({"action":5})",
      R"({"action":"delete"})",
      R"({"action":"set","latitude":1,"longitude":2,"units":"celsius","consent":true,"city":"Oslo"})",
      R"({"action":"set","latitude":1,"longitude":2,"units":"celsius"})",
      R"({"action":"set","latitude":"1","longitude":2,"units":"celsius","consent":true})",
      R"({"action":"set","latitude":1,"longitude":2,"units":"celsius","consent":"yes"})",
      R"({"action":"set","latitude":1,"longitude":2,"units":"celsius","consent":true,"label":5})",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    auto answer = run(parse(text), kT0);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(failure_text(answer.error()), "Weather request not understood.");
  }
  // Strictness about members applies to set alone. Forget takes even a latitude of the wrong type,
  // because it never uses it.
  EXPECT_TRUE(run(parse(R"({"action":"state","extra":[1,2]})"), kT0).has_value()) << "other actions ignore members";
  EXPECT_TRUE(run(parse(R"({"action":"forget","latitude":"x"})"), kT0).has_value());
}

// The state is worked out from the profile, the cache and the time passed in, so this test needs
// neither files nor a fetcher.
TEST(WeatherState, StatusByCache) {
  Profile profile;
  profile.enabled = true;
  profile.latitude = 52.52;
  profile.longitude = 13.41;
  profile.units = "celsius";
  profile.consent = "weather-consent-v2";
  profile.consented_at = kT0;
  Snapshot snapshot;
  snapshot.observed = "2025-06-01T14:45";
  struct Case {
    const char* name;
    std::optional<Cache> cache;
    std::int64_t now;
    const char* status;
    bool shows_snapshot;
  };
  // Must match the key that the profile above produces. The rows with another key stand for a
  // cache left over from an earlier place.
  const std::string key = "52.52,13.41,celsius";
  // A cache for another place never shows its snapshot, but its last attempt still sets the wait.
  // At 3,599 seconds the status is "waiting", and at 3,600, when the next fetch is due, it is
  // "loading".
  const Case kCases[] = {
      {"no cache", std::nullopt, kT0, "loading", false},
      {"good", Cache{key, kT0, true, std::nullopt, snapshot}, kT0, "ok", true},
      {"failed after a good one", Cache{key, kT0, false, "request", snapshot}, kT0, "last_known", true},
      {"failed, nothing known", Cache{key, kT0, false, "request", std::nullopt}, kT0, "unavailable", false},
      {"other place, before the next attempt", Cache{"1.00,2.00,celsius", kT0, true, std::nullopt, snapshot},
       kT0 + 3'599, "waiting", false},
      {"other place, next attempt due", Cache{"1.00,2.00,celsius", kT0, true, std::nullopt, snapshot}, kT0 + 3'600,
       "loading", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json answer = parse(state(profile, c.cache, c.now).dump());
    EXPECT_EQ(answer["status"], c.status);
    EXPECT_EQ(answer["snapshot"].is_object(), c.shows_snapshot);
    EXPECT_EQ(answer["now"], c.now);
    // The member is present even without an error, so a reader can tell null from a missing
    // answer.
    EXPECT_TRUE(answer.contains("last_error"));
  }
  // Members in the documented order.
  std::vector<std::string> keys;
  // The ordered value is used directly, because the plain one would list its members sorted by
  // name. It needs a name of its own: items() refers to the object, and a temporary would be gone
  // before the loop ran.
  const OrderedJson fresh = state(profile, std::nullopt, kT0);
  for (const auto& [k, v] : fresh.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "enabled", "place", "snapshot", "last_attempt",
                                            "next_attempt_at", "last_error", "now"}));
}

TEST(WeatherState, DataFolder) {
  struct Case {
    const char* name;
    const char* xdg;
    const char* home;
    std::optional<std::string> folder;
  };
  // A relative XDG_DATA_HOME is treated as if it were unset, so the folder never depends on the
  // directory in which the service was started.
  const Case kCases[] = {
      {"absolute XDG_DATA_HOME", "/data/mod", "/home/a", "/data/mod/tolva"},
      {"relative XDG_DATA_HOME falls back to HOME", "data", "/home/a", "/home/a/.local/share/tolva"},
      {"only HOME", nullptr, "/home/a", "/home/a/.local/share/tolva"},
      {"neither", nullptr, nullptr, std::nullopt},
      {"relative XDG_DATA_HOME and no HOME", "data", nullptr, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The lookup is passed in, so the cases can describe an environment without changing the one
    // this test process runs in. Null stands for a variable that is not set.
    auto folder = data_folder([&](const char* name) -> const char* {
      return std::string_view(name) == "XDG_DATA_HOME" ? c.xdg : std::string_view(name) == "HOME" ? c.home : nullptr;
    });
    ASSERT_EQ(folder.has_value(), c.folder.has_value());
    // Both sides may be empty at this point, since the check above only says that they agree.
    if (folder) {
      EXPECT_EQ(folder->string(), *c.folder);
    }
  }
}

TEST(WeatherRules, Temperatures) {
  struct Case {
    Json value;
    std::optional<std::int64_t> want;
  };
  // Rounding goes away from zero at a half: 2.5 gives 3 and -0.5 gives -1, while -0.4 gives 0.
  // -130.01 is refused although it would round to -130. Text, null and booleans are not
  // temperatures, not even "1".
  const Case kCases[] = {
      {-0.5, -1}, {0.5, 1}, {-0.4, 0}, {2.5, 3}, {150, 150}, {150.4, std::nullopt}, {-130, -130},
      {-130.01, std::nullopt}, {"1", std::nullopt}, {nullptr, std::nullopt}, {true, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(temp(c.value), c.want);
  }
}

// The text must have the exact form with dashes, a capital T and two digits for each part after
// the year. A missing digit, a letter among the digits or another separator is enough to refuse
// it.
TEST(WeatherRules, HourTexts) {
  EXPECT_TRUE(time_ok("2025-06-01T14:00"));
  EXPECT_FALSE(time_ok("2025-06-01T14:0"));
  EXPECT_FALSE(time_ok("2025-06-01t14:00"));
  EXPECT_FALSE(time_ok("2025-0a-01T14:00"));
  EXPECT_FALSE(time_ok("2025/06/01T14:00"));
}

}  // namespace
}  // namespace tolva::constellation::weather
