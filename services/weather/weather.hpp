#pragma once

// The weather module's service program: it keeps the owner's place and the last forecast in two files of
// its data folder and answers one request line with one reply line. This is its logic; main.cpp is the
// line loop around `handle`.
//
// Failures of `handle_with` are kinds ("place", "consent", "storage", "host", "request", "response",
// "status:<code>"); `handle` turns them into the texts the card shows.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.hpp"

namespace tolva::constellation::weather {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Limits.
inline constexpr std::size_t kLineLimit = 65'536;         // one request line, newline included
inline constexpr std::uint64_t kFileLimit = 65'536;       // each of the two files
inline constexpr std::size_t kBodyLimit = 262'144;        // one forecast body
inline constexpr std::int64_t kGoodInterval = 3'600;      // seconds between fetches after a good one
inline constexpr std::int64_t kFailedInterval = 900;      // ... after a failed one
inline constexpr std::string_view kConsentMarker = "weather-consent-v2";
inline constexpr std::string_view kProfileFile = "weather-profile.json";
inline constexpr std::string_view kCacheFile = "weather-last.json";

// ---------------------------------------------------------------------------------------------------
// Records, members in the order they are written.

struct Profile {
  bool enabled = false;
  std::string label;
  double latitude = 0;
  double longitude = 0;
  std::string units = "fahrenheit";
  std::optional<std::string> consent;
  std::optional<std::int64_t> consented_at;
};

struct Cond {
  std::string kind;
  std::string label;
  bool night = false;
};

struct Hour {
  std::string time;
  std::int64_t temp = 0;
  Cond cond;
};

struct Day {
  std::string date;
  Cond cond;
  std::int64_t high = 0;
  std::int64_t low = 0;
};

struct Snapshot {
  std::int64_t fetched_at = 0;
  std::string observed;
  std::int64_t temp = 0;
  Cond cond;
  std::int64_t high = 0;
  std::int64_t low = 0;
  std::vector<Hour> hours;
  std::vector<Day> days;
};

struct Cache {
  std::string key;
  std::int64_t last_attempt = 0;
  bool last_ok = false;
  std::optional<std::string> last_error;
  std::optional<Snapshot> snapshot;
};

// The request line as read: the page's request object.
struct WeatherRequest {
  enum class Action { state, refresh, set, off, forget };
  Action action = Action::state;
  // "set" only.
  std::string label;  // an absent or null label is the empty text
  double latitude = 0;
  double longitude = 0;
  std::string units;
  bool consent = false;
};

// ---------------------------------------------------------------------------------------------------
// The network seam

// Where the forecast comes from: the HTTPS scheme and the weather API host; anything else is refused
// before a fetch ("host").
struct Endpoint {
  std::string scheme;
  std::string host;
};

struct FetchReply {
  long status = 0;
  std::string body;
  // False when the body could not be read whole (a transfer error or more than kBodyLimit bytes).
  bool body_complete = true;
};

// One GET of `path_and_query` at the endpoint with the program's two headers. A failure before the
// answer's head arrived is the error "request".
using Fetcher = std::function<Result<FetchReply>(const Endpoint&, const std::string& path_and_query)>;

// ---------------------------------------------------------------------------------------------------
// Requests

// The reply to one parsed request line: the weather state, or the failure text for {"error": text}.
// Uses the process environment for the data folder, the real clock and the real network.
Result<OrderedJson> handle(const Json& request);

// `handle` with everything from outside given: the endpoint, the data folder, now (seconds since the
// Unix epoch) and the fetcher. Answers the weather state or a failure kind. One request at a time runs
// in the process.
Result<OrderedJson> handle_with(const Endpoint& endpoint, const std::filesystem::path& folder, std::int64_t now,
                                const Json& request, const Fetcher& fetch);

// The failure text `handle` answers for a kind of `handle_with`.
std::string failure_text(std::string_view kind);

// Reads a request value; failure "Weather request not understood.".
Result<WeatherRequest> read_weather_request(const Json& request);

// The data folder: $XDG_DATA_HOME/tolva when that is set and absolute, else $HOME/.local/share/tolva;
// nothing when neither gives one. `getenv` is injectable for tests.
std::optional<std::filesystem::path> data_folder(const std::function<const char*(const char*)>& getenv);

// ---------------------------------------------------------------------------------------------------
// State and files

// The weather state answered to every successful request.
OrderedJson state(const std::optional<Profile>& profile, const std::optional<Cache>& cache, std::int64_t now);

// The stored records; a missing, unreadable or invalid file is nothing.
std::optional<Profile> load_profile(const std::filesystem::path& folder);
std::optional<Cache> load_cache(const std::filesystem::path& folder);
// Writes fail with "storage".
Status save_profile(const std::filesystem::path& folder, const Profile& profile);
Status save_cache(const std::filesystem::path& folder, const Cache& cache);

// Replaces `name` in `folder` with `bytes`: the folder (created 0700 with its missing parents) must be
// owned by this user and is kept 0700; the bytes go to a fresh temporary created exclusively without
// following links, are synced and renamed over the name, and the folder is synced. Failure "storage".
Status write_private(const std::filesystem::path& folder, std::string_view name, std::string_view bytes);

// The record forms (members in the order of the records) and their readers.
OrderedJson profile_json(const Profile& profile);
OrderedJson cache_json(const Cache& cache);
OrderedJson snapshot_json(const Snapshot& snapshot);
std::optional<Profile> read_profile(const Json& value);  // nothing unless valid
std::optional<Cache> read_cache(const Json& value);

// ---------------------------------------------------------------------------------------------------
// Rules

// At most 40 characters, no leading or trailing white space, no control character, no "<" or ">".
bool valid_label(std::string_view label);
bool valid_units(std::string_view units);
// Coordinates finite and within ±90 and ±180.
bool valid_place(double latitude, double longitude);
// A temperature value: a finite JSON number from -130 to 150, rounded to whole degrees with halves away
// from zero.
std::optional<std::int64_t> temp(const Json& value);
// "YYYY-MM-DDTHH:MM" with digits where the form has letters.
bool time_ok(std::string_view text);
// The condition of a WMO weather code by day or night.
Cond condition(std::int64_t code, bool day);
// Degrees rounded to two decimals, halves away from zero.
double round_coordinate(double degrees);
// "52.52,13.41,celsius".
std::string place_key(const Profile& profile);
// "/v1/forecast?latitude=..." for the profile's place and units.
std::string forecast_path(const Profile& profile);
// A forecast body in the weather API's format; failure "response".
Result<Snapshot> parse_forecast(std::string_view body, std::int64_t now);

}  // namespace tolva::constellation::weather
