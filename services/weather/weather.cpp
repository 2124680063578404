/*
 * Answers one weather request at a time by reading and writing two small JSON files, the profile
 * and the cache, in a private data folder. A request enters through handle, which finds the folder
 * and the time, and handle_with runs the chosen action under one lock. The files are the state
 * shared between requests, so an action loads what it needs, saves what it changed and builds its
 * reply with state. A refresh must save its attempt before it fetches; the answer is then checked
 * by parse_forecast, saved again and reported.
 */
#include "services/weather/weather.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "services/weather/forecast_client.hpp"
#include "src/base/atomic_publish.hpp"
#include "src/base/dir_chain.hpp"
#include "src/base/json.hpp"
#include "src/base/private_fs.hpp"
#include "src/base/random.hpp"
#include "src/base/utf8.hpp"
#include "src/constellation/weather_api_host.hpp"

namespace tolva::constellation::weather {
namespace {

// Serves as failure kind and as reply text at once, so failure_text has to pass it through
// unchanged.
constexpr std::string_view kNotUnderstood = "Weather request not understood.";

// ---------------------------------------------------------------------------------------------------
// Small readers

std::optional<double> number_value(const Json& value) {
  // Unsigned is asked before integer because is_number_integer is also true for unsigned values;
  // read as signed, one above the signed maximum would come out negative.
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return std::nullopt;
}

// A JSON integer as a weather code; an integer beyond the 64-bit signed range is no known code.
std::optional<std::int64_t> integer_code(const Json& value) {
  // The -1 stands in no row of condition, so a code such as 9223372036854775808 ends as
  // "Unsettled" instead of failing the whole forecast. A float or a text gives no value, which the
  // callers do treat as a failure.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? -1 : static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Missing or not an integer reads as day; an integer reads as day unless it is 0.
bool is_day(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return true;
  auto code = integer_code(*it);
  return !code || *code != 0;
}

// An addition can overflow only when both numbers have the same sign, so the sign of b alone tells
// which end to stop at. The sum is built from last_attempt, which comes from a file and may be any
// 64-bit number.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  return out;
}

// std::to_chars ignores the locale, so the decimal mark is a point in the URL and in the cache key
// alike. The buffer is ample for coordinates; a number too long for it, such as 1e300, gives
// "nan".
std::string two_decimals(double value) {
  std::array<char, 64> text{};
  auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 2);
  if (ec != std::errc{}) return "nan";
  return std::string(text.data(), end);
}

// ---------------------------------------------------------------------------------------------------
// Files

enum class ReadOutcome { ok, absent, unusable };

// The outcome starts as unusable, so an early return reports failure unless it says otherwise. The
// bytes are filled in only together with ok.
struct FileRead {
  ReadOutcome outcome = ReadOutcome::unusable;
  std::string bytes;
};

// A file of at most kFileLimit bytes that nobody but its owner may write. Opened without blocking so a
// planted FIFO cannot hang the program; `follow` decides whether a symbolic link is followed.
FileRead read_small_file(const std::filesystem::path& path, bool follow) {
  FileRead out;
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // Without following, a symbolic link makes open fail with ELOOP and so counts as unusable, not
    // absent. act_off depends on that difference: absent means nothing to turn off, unusable is a
    // storage failure.
    out.outcome = errno == ENOENT ? ReadOutcome::absent : ReadOutcome::unusable;
    return out;
  }
  struct stat st {};
  // The checks are made on the open descriptor, so they hold for the very file that is read, even
  // if the name is given to another file meanwhile. Mode 0644 passes, 0664 does not.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            static_cast<std::uint64_t>(st.st_size) <= kFileLimit && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  std::string bytes;
  if (ok) {
    std::array<char, 8'192> piece{};
    for (;;) {
      ssize_t n = ::read(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      bytes.append(piece.data(), static_cast<std::size_t>(n));
      // The size is tested again while reading because the file may grow after fstat.
      if (bytes.size() > kFileLimit) {
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!ok) return out;
  out.outcome = ReadOutcome::ok;
  out.bytes = std::move(bytes);
  return out;
}

// The parser's own error is dropped, since callers need to know only that the bytes are no JSON.
std::optional<Json> parse_file_json(const std::string& bytes) {
  auto value = base::parse_json(bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// ---------------------------------------------------------------------------------------------------
// Record forms

OrderedJson cond_json(const Cond& cond) {
  // The member names must stay in step with read_cond, which reads this form back from the cache
  // file.
  OrderedJson out = OrderedJson::object();
  out["kind"] = cond.kind;
  out["label"] = cond.label;
  out["night"] = cond.night;
  return out;
}

// The part of the profile that goes into replies; the consent fields stay in the file.
OrderedJson place_json(const Profile& profile) {
  OrderedJson out = OrderedJson::object();
  out["label"] = profile.label;
  out["latitude"] = profile.latitude;
  out["longitude"] = profile.longitude;
  out["units"] = profile.units;
  return out;
}

// A missing member and one that json_as_i64 refuses give the same empty result, so the caller
// needs one test for both.
std::optional<std::int64_t> i64_member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  return base::json_as_i64(*it);
}

std::optional<std::string> text_member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<Cond> read_cond(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto kind = text_member(value, "kind");
  auto label = text_member(value, "label");
  auto night = bool_member(value, "night");
  if (!kind || !label || !night) return std::nullopt;
  return Cond{*kind, *label, *night};
}

// All or nothing: one missing or mistyped member in any hour or day rejects the snapshot.
// read_cache then rejects the whole cache, which load_cache reports as if there were none. A new
// member required here therefore makes cache files written before it unreadable.
std::optional<Snapshot> read_snapshot(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Snapshot s;
  auto fetched_at = i64_member(value, "fetched_at");
  auto observed = text_member(value, "observed");
  auto temp_now = i64_member(value, "temp");
  auto high = i64_member(value, "high");
  auto low = i64_member(value, "low");
  auto cond = value.find("cond");
  auto hours = value.find("hours");
  auto days = value.find("days");
  // This test has to come before the first dereference below, of the optionals as well as of the
  // iterators.
  if (!fetched_at || !observed || !temp_now || !high || !low || cond == value.end() || hours == value.end() ||
      days == value.end() || !hours->is_array() || !days->is_array()) {
    return std::nullopt;
  }
  auto c = read_cond(*cond);
  if (!c) return std::nullopt;
  s.fetched_at = *fetched_at;
  s.observed = *observed;
  s.temp = *temp_now;
  s.cond = *c;
  s.high = *high;
  s.low = *low;
  for (const auto& h : *hours) {
    if (!h.is_object()) return std::nullopt;
    auto time = text_member(h, "time");
    auto t = i64_member(h, "temp");
    auto hc = h.find("cond");
    if (!time || !t || hc == h.end()) return std::nullopt;
    auto cc = read_cond(*hc);
    if (!cc) return std::nullopt;
    s.hours.push_back(Hour{*time, *t, *cc});
  }
  for (const auto& d : *days) {
    if (!d.is_object()) return std::nullopt;
    auto date = text_member(d, "date");
    auto dh = i64_member(d, "high");
    auto dl = i64_member(d, "low");
    auto dc = d.find("cond");
    if (!date || !dh || !dl || dc == d.end()) return std::nullopt;
    auto cc = read_cond(*dc);
    if (!cc) return std::nullopt;
    s.days.push_back(Day{*date, *cc, *dh, *dl});
  }
  return s;
}

// ---------------------------------------------------------------------------------------------------
// Forecast parts

const Json* array_member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_array()) return nullptr;
  return &*it;
}

// Picks up to six coming hours. With a current time of 12:15 and hourly entries, 13:00, 14:00 and
// 15:00 are the first three, then the 6th, 9th and 12th follow: 18:00, 21:00 and 00:00. Fewer
// later entries give a shorter or empty list, which is no failure.
Result<std::vector<Hour>> pick_hours(const Json& hourly, const std::string& current_time) {
  if (!hourly.is_object()) return fail("response");
  const Json* times = array_member(hourly, "time");
  const Json* temps = array_member(hourly, "temperature_2m");
  const Json* codes = array_member(hourly, "weather_code");
  const Json* days = array_member(hourly, "is_day");
  if (!times || !temps || !codes || !days) return fail("response");
  const std::size_t n = times->size();
  // The four arrays are parallel, joined by index, so equal lengths are required before any
  // element is taken.
  if (n < 1 || n > 400 || temps->size() != n || codes->size() != n || days->size() != n) return fail("response");
  std::vector<Hour> out;
  std::size_t coming = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Json& time = (*times)[i];
    if (!time.is_string() || !time_ok(time.get_ref<const std::string&>())) return fail("response");
    const std::string& text = time.get_ref<const std::string&>();
    // Comparing as text gives time order because time_ok has fixed the width and the zero padding
    // of both strings. An entry equal to the current time is left out. Once six are picked, the
    // loop goes on just to check the form of the remaining times.
    if (text <= current_time || out.size() >= 6) continue;
    ++coming;
    // The next three hours, then every third: a short look ahead that still reaches the night.
    if (!(coming <= 3 || coming % 3 == 0)) continue;
    // Temperature and code are read for picked hours only, so a null in a skipped hour does no
    // harm, while one in a picked hour fails the forecast.
    auto t = temp((*temps)[i]);
    auto code = integer_code((*codes)[i]);
    if (!t || !code) return fail("response");
    auto day = integer_code((*days)[i]);
    out.push_back(Hour{text, *t, condition(*code, !day || *day != 0)});
  }
  return out;
}

// The first day's high and low, kept apart from the days that follow it.
struct Daily {
  std::int64_t high = 0;
  std::int64_t low = 0;
  std::vector<Day> days;
};

// Entry 0 is the current day and gives only its high and low; the entries after it become the list
// of coming days, at most five. With the seven days that forecast_path asks for, entries 1 to 5
// are used and entry 6 is left. At least two entries are needed, so the list is never empty on
// success.
Result<Daily> read_daily(const Json& daily) {
  if (!daily.is_object()) return fail("response");
  const Json* times = array_member(daily, "time");
  const Json* codes = array_member(daily, "weather_code");
  const Json* highs = array_member(daily, "temperature_2m_max");
  const Json* lows = array_member(daily, "temperature_2m_min");
  if (!times || !codes || !highs || !lows) return fail("response");
  const std::size_t n = times->size();
  if (n < 2 || n > 20 || codes->size() != n || highs->size() != n || lows->size() != n) return fail("response");
  for (const auto& time : *times) {
    if (!time.is_string()) return fail("response");
    const std::string& text = time.get_ref<const std::string&>();
    // A bare date is checked by completing it to the form time_ok knows: "2024-05-01" is tested as
    // "2024-05-01T00:00".
    if (text.size() != 10 || !time_ok(text + "T00:00")) return fail("response");
  }
  Daily out;
  auto high = temp((*highs)[0]);
  auto low = temp((*lows)[0]);
  if (!high || !low) return fail("response");
  out.high = *high;
  out.low = *low;
  for (std::size_t i = 1; i < n && out.days.size() < 5; ++i) {
    auto h = temp((*highs)[i]);
    auto l = temp((*lows)[i]);
    auto code = integer_code((*codes)[i]);
    if (!h || !l || !code) return fail("response");
    // A whole day has no night form, so its condition is made as for daytime.
    out.days.push_back(Day{(*times)[i].get<std::string>(), condition(*code, true), *h, *l});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Actions

Result<OrderedJson> stored_state(const std::filesystem::path& folder, std::int64_t now) {
  // Reads both files again, so the reply shows what the next request will find on disk.
  return state(load_profile(folder), load_cache(folder), now);
}

Result<OrderedJson> act_set(const WeatherRequest& request, const std::filesystem::path& folder, std::int64_t now) {
  // Consent is asked first, so without it nothing is checked further and nothing is written.
  if (!request.consent) return fail("consent");
  if (!valid_place(request.latitude, request.longitude) || !valid_units(request.units) ||
      !valid_label(request.label)) {
    return fail("place");
  }
  Profile profile;
  profile.enabled = true;
  profile.label = request.label;
  // Two decimals are kept, so neither the file nor the network request carries a finer position:
  // 52.5163 becomes 5251.63, then 5252, then 52.52.
  profile.latitude = round_coordinate(request.latitude);
  profile.longitude = round_coordinate(request.longitude);
  profile.units = request.units;
  // read_profile refuses an enabled profile that lacks this marker or the time below, so both must
  // be set or the saved profile would read back as none.
  profile.consent = std::string(kConsentMarker);
  profile.consented_at = now;
  // The cache is left alone. Its key tells state whether it belongs to the new place, and its last
  // attempt still holds back the next fetch.
  if (auto saved = save_profile(folder, profile); !saved) return std::unexpected(saved.error());
  return stored_state(folder, now);
}

Result<OrderedJson> act_off(const std::filesystem::path& folder, std::int64_t now) {
  // The profile is judged without following a link: turning weather off must not act on a file that
  // something else planted under the profile's name.
  FileRead file = read_small_file(folder / kProfileFile, false);
  // No profile already means off, so nothing is written.
  if (file.outcome == ReadOutcome::absent) return stored_state(folder, now);
  if (file.outcome != ReadOutcome::ok) return fail("storage");
  auto value = parse_file_json(file.bytes);
  // A damaged profile is reported, not replaced, so turning weather off does not overwrite a file
  // it could not understand.
  if (!value) return fail("storage");
  auto profile = read_profile(*value);
  if (!profile) return fail("storage");
  // Only this flag changes; place, units and consent are written back as they were read.
  profile->enabled = false;
  if (auto saved = save_profile(folder, *profile); !saved) return std::unexpected(saved.error());
  return stored_state(folder, now);
}

Result<OrderedJson> act_forget(const std::filesystem::path& folder, std::int64_t now) {
  Profile cleared;  // off, empty label, 0/0, fahrenheit, no consent
  // The profile goes first: if clearing the cache then fails, weather is already off and the place
  // is gone from the profile.
  if (auto saved = save_profile(folder, cleared); !saved) return std::unexpected(saved.error());
  if (auto saved = save_cache(folder, Cache{}); !saved) return std::unexpected(saved.error());
  // Built from nothing instead of from the files, so the place in this reply is null and not the
  // cleared 0/0 one.
  return state(std::nullopt, std::nullopt, now);
}

// Fetches when the profile is on and the waiting time is over; otherwise it answers from the
// files. A failed fetch is still a successful reply: its reason goes into last_error and the
// status shows what is left to display.
Result<OrderedJson> act_refresh(const Endpoint& endpoint, const std::filesystem::path& folder, std::int64_t now,
                                const Fetcher& fetch) {
  const std::optional<Profile> profile = load_profile(folder);
  if (!profile || !profile->enabled) return state(profile, std::nullopt, now);
  const std::optional<Cache> previous = load_cache(folder);
  if (previous) {
    // A last attempt in the future, after the clock was set back, counts as zero seconds ago
    // instead of a negative span.
    const std::int64_t since = previous->last_attempt > now ? 0 : now - previous->last_attempt;
    // The interval holds whatever place the cache is for, so a new place also waits its turn.
    if (since < (previous->last_ok ? kGoodInterval : kFailedInterval)) return state(profile, previous, now);
  }

  Cache cache;
  cache.key = place_key(*profile);
  cache.last_attempt = now;
  // False until the answer has been checked. If the program dies during the fetch, the file
  // already describes a failed attempt and the next one waits kFailedInterval.
  cache.last_ok = false;
  // Old weather is carried over only for the same place and units; under another key it would be
  // shown as the new place's weather.
  if (previous && previous->key == cache.key) {
    cache.snapshot = previous->snapshot;
    cache.last_error = previous->last_error;
  }
  // The attempt is on disk before anything leaves the machine, so a crash cannot turn into a burst.
  if (!save_cache(folder, cache)) {
    // Nothing is fetched when the attempt cannot be recorded. The reply uses the previous cache,
    // because the new one was not saved, and overrides the status that state worked out from it.
    OrderedJson answer = state(profile, previous, now);
    answer["status"] = "unavailable";
    return answer;
  }

  // Wrapped in a lambda so that every check can leave with a failure kind, which then ends in
  // last_error instead of leaving act_refresh.
  auto snapshot = [&]() -> Result<Snapshot> {
    // The host is compared with the built-in one before the coordinates are put into any request.
    if (endpoint.scheme != kWeatherApiScheme || endpoint.host != kWeatherApiHost) return fail("host");
    if (!valid_units(profile->units) || !std::isfinite(profile->latitude) || !std::isfinite(profile->longitude)) {
      return fail("place");
    }
    auto reply = fetch(endpoint, forecast_path(*profile));
    if (!reply) return fail("request");
    // The code is kept in the kind, so a 503 is stored as "status:503".
    if (reply->status != 200) return fail("status:" + std::to_string(reply->status));
    if (!reply->body_complete || reply->body.size() > kBodyLimit) return fail("response");
    return parse_forecast(reply->body, now);
  }();
  if (snapshot) {
    cache.snapshot = std::move(*snapshot);
    cache.last_ok = true;
    cache.last_error.reset();
  } else {
    // The snapshot carried over above stays in place, so state answers "last_known" if there is
    // one and "unavailable" if not.
    cache.last_error = snapshot.error();
  }
  (void)save_cache(folder, cache);  // the answer stands even when the result cannot be kept
  return state(profile, cache, now);
}

// A function-local static is built on first use, and only once even with several threads. It
// orders requests within this process.
std::mutex& request_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Rules

bool valid_label(std::string_view label) {
  // The limit counts Unicode scalars, not bytes, so a two-byte letter such as é counts as one.
  // Text for which no count is given is refused.
  auto count = base::scalar_count(label);
  if (!count || *count > 40) return false;
  // Outer white space is refused, not cut off, so a label is stored exactly as it was sent or not
  // at all.
  if (base::trim_white_space(label) != label) return false;
  if (base::contains_control(label)) return false;
  return label.find_first_of("<>") == std::string_view::npos;
}

bool valid_units(std::string_view units) { return units == "celsius" || units == "fahrenheit"; }

// The limits themselves are valid: latitude 90 and longitude -180 both pass.
bool valid_place(double latitude, double longitude) {
  return std::isfinite(latitude) && std::isfinite(longitude) && std::fabs(latitude) <= 90 &&
         std::fabs(longitude) <= 180;
}

// Rounds to whole degrees: 72.5 gives 73 and -0.5 gives -1. The range is tested before rounding,
// so 150.2 is refused though it would round to 150, and the cast cannot overflow.
std::optional<std::int64_t> temp(const Json& value) {
  auto v = number_value(value);
  if (!v || !std::isfinite(*v) || *v < -130 || *v > 150) return std::nullopt;
  return static_cast<std::int64_t>(std::round(*v));  // std::round: halves away from zero
}

// Checks the form, not the calendar: each d in the pattern wants a digit and every other character
// must match exactly. What callers build on is the fixed width, which lets times be ordered as
// plain text.
bool time_ok(std::string_view text) {
  static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return false;
  }
  return true;
}

// Turns a weather code into a kind, a label and the night flag. A code without a row, such as 4 or
// the -1 from integer_code, gives "unknown" and "Unsettled" instead of a failure, so a new code
// does not cost the user the forecast.
Cond condition(std::int64_t code, bool day) {
  struct Row {
    std::int64_t code;
    const char* kind;
    const char* label;
  };
  // Kinds and labels are also saved in the cache, so after a change here a stored snapshot keeps
  // the old words until the next good fetch.
  static constexpr Row kRows[] = {
      {0, "clear", "Clear"},          {1, "clear", "Mainly clear"},
      {2, "partly", "Partly cloudy"}, {3, "overcast", "Overcast"},
      {45, "fog", "Fog"},             {48, "fog", "Fog"},
      {51, "rain", "Drizzle"},        {53, "rain", "Drizzle"},
      {55, "rain", "Drizzle"},        {56, "rain", "Freezing drizzle"},
      {57, "rain", "Freezing drizzle"}, {61, "rain", "Light rain"},
      {63, "rain", "Rain"},           {65, "rain", "Heavy rain"},
      {66, "rain", "Freezing rain"},  {67, "rain", "Freezing rain"},
      {71, "snow", "Light snow"},     {73, "snow", "Snow"},
      {75, "snow", "Heavy snow"},     {77, "snow", "Snow grains"},
      {80, "rain", "Rain showers"},   {81, "rain", "Rain showers"},
      {82, "rain", "Rain showers"},   {85, "snow", "Snow showers"},
      {86, "snow", "Snow showers"},   {95, "storm", "Thunderstorm"},
      {96, "storm", "Thunderstorm with hail"}, {99, "storm", "Thunderstorm with hail"},
  };
  for (const auto& row : kRows) {
    if (row.code == code) return Cond{row.kind, row.label, !day};
  }
  return Cond{"unknown", "Unsettled", !day};
}

// Halves go away from zero on both sides of it: -33.8688 becomes -3386.88, then -3387, then
// -33.87.
double round_coordinate(double degrees) { return std::round(degrees * 100.0) / 100.0; }

// Names what a cached snapshot is valid for, for example "52.52,13.40,celsius". The units belong
// to it because stored temperatures are not converted; the label does not, so renaming a place
// keeps its weather.
std::string place_key(const Profile& profile) {
  return two_decimals(profile.latitude) + "," + two_decimals(profile.longitude) + "," + profile.units;
}

// Nothing is escaped here, which works because the numbers come from two_decimals and act_refresh
// checks the units first. The fields asked for must match the names read by parse_forecast,
// pick_hours and read_daily.
std::string forecast_path(const Profile& profile) {
  return "/v1/forecast?latitude=" + two_decimals(profile.latitude) + "&longitude=" + two_decimals(profile.longitude) +
         "&current=temperature_2m,weather_code,is_day&hourly=temperature_2m,weather_code,is_day"
         "&daily=weather_code,temperature_2m_max,temperature_2m_min&temperature_unit=" +
         profile.units + "&timezone=auto&forecast_days=7";
}

// Takes the body apart into a snapshot or fails as a whole; no half-filled snapshot gets out. The
// time in "current" does double duty: it is stored as observed and decides which hours still lie
// ahead.
Result<Snapshot> parse_forecast(std::string_view body, std::int64_t now) {
  auto parsed = base::parse_json(body);
  if (!parsed || !parsed->is_object()) return fail("response");
  const Json& root = *parsed;
  auto current = root.find("current");
  if (current == root.end() || !current->is_object()) return fail("response");
  auto observed = text_member(*current, "time");
  // The form has to be checked before pick_hours compares this text with the hourly times.
  if (!observed || !time_ok(*observed)) return fail("response");
  auto temp_it = current->find("temperature_2m");
  if (temp_it == current->end()) return fail("response");
  auto now_temp = temp(*temp_it);
  auto code_it = current->find("weather_code");
  if (!now_temp || code_it == current->end()) return fail("response");
  auto code = integer_code(*code_it);
  if (!code) return fail("response");

  auto hourly = root.find("hourly");
  if (hourly == root.end()) return fail("response");
  auto hours = pick_hours(*hourly, *observed);
  if (!hours) return std::unexpected(hours.error());
  auto daily_it = root.find("daily");
  if (daily_it == root.end()) return fail("response");
  auto daily = read_daily(*daily_it);
  if (!daily) return std::unexpected(daily.error());

  Snapshot s;
  // This is the service's own clock in seconds, whereas observed is the time text given by the
  // API.
  s.fetched_at = now;
  s.observed = *observed;
  s.temp = *now_temp;
  s.cond = condition(*code, is_day(*current, "is_day"));
  s.high = daily->high;
  s.low = daily->low;
  s.hours = std::move(*hours);
  s.days = std::move(daily->days);
  return s;
}

// ---------------------------------------------------------------------------------------------------
// Records

OrderedJson profile_json(const Profile& profile) {
  // The form saved in the profile file. Unset consent fields are written as null, which
  // read_profile takes the same as missing.
  OrderedJson out = OrderedJson::object();
  out["enabled"] = profile.enabled;
  out["label"] = profile.label;
  out["latitude"] = profile.latitude;
  out["longitude"] = profile.longitude;
  out["units"] = profile.units;
  out["consent"] = profile.consent ? OrderedJson(*profile.consent) : OrderedJson(nullptr);
  out["consented_at"] = profile.consented_at ? OrderedJson(*profile.consented_at) : OrderedJson(nullptr);
  return out;
}

// One form serves both the reply and the cache file, so a change here reaches the program's
// readers and has to be matched in read_snapshot.
OrderedJson snapshot_json(const Snapshot& s) {
  OrderedJson out = OrderedJson::object();
  out["fetched_at"] = s.fetched_at;
  out["observed"] = s.observed;
  out["temp"] = s.temp;
  out["cond"] = cond_json(s.cond);
  out["high"] = s.high;
  out["low"] = s.low;
  OrderedJson hours = OrderedJson::array();
  for (const auto& h : s.hours) {
    OrderedJson hour = OrderedJson::object();
    hour["time"] = h.time;
    hour["temp"] = h.temp;
    hour["cond"] = cond_json(h.cond);
    hours.push_back(std::move(hour));
  }
  out["hours"] = std::move(hours);
  OrderedJson days = OrderedJson::array();
  for (const auto& d : s.days) {
    OrderedJson day = OrderedJson::object();
    day["date"] = d.date;
    day["cond"] = cond_json(d.cond);
    day["high"] = d.high;
    day["low"] = d.low;
    days.push_back(std::move(day));
  }
  out["days"] = std::move(days);
  return out;
}

// The form saved in the cache file, read back by read_cache.
OrderedJson cache_json(const Cache& cache) {
  OrderedJson out = OrderedJson::object();
  out["key"] = cache.key;
  out["last_attempt"] = cache.last_attempt;
  out["last_ok"] = cache.last_ok;
  out["last_error"] = cache.last_error ? OrderedJson(*cache.last_error) : OrderedJson(nullptr);
  out["snapshot"] = cache.snapshot ? snapshot_json(*cache.snapshot) : OrderedJson(nullptr);
  return out;
}

// Treats the file as foreign input: a wrong type, a place out of range or an enabled profile
// without consent all give no profile, which state reports as off.
std::optional<Profile> read_profile(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Profile p;
  auto enabled = bool_member(value, "enabled");
  auto label = text_member(value, "label");
  auto units = text_member(value, "units");
  auto lat = value.find("latitude");
  auto lon = value.find("longitude");
  if (!enabled || !label || !units || lat == value.end() || lon == value.end()) return std::nullopt;
  auto latitude = number_value(*lat);
  auto longitude = number_value(*lon);
  if (!latitude || !longitude) return std::nullopt;
  p.enabled = *enabled;
  p.label = *label;
  p.latitude = *latitude;
  p.longitude = *longitude;
  p.units = *units;
  if (auto it = value.find("consent"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    p.consent = it->get<std::string>();
  }
  if (auto it = value.find("consented_at"); it != value.end() && !it->is_null()) {
    auto at = base::json_as_i64(*it);
    if (!at) return std::nullopt;
    p.consented_at = *at;
  }
  // The same rules as in act_set, applied again because the file may have been edited by hand.
  if (!valid_place(p.latitude, p.longitude) || !valid_units(p.units) || !valid_label(p.label)) return std::nullopt;
  // An empty optional compares unequal to the marker, so missing consent is caught here too. A
  // disabled profile may lack consent, which is what act_forget writes.
  if (p.enabled && (p.consent != kConsentMarker || !p.consented_at)) return std::nullopt;
  return p;
}

// A broken snapshot rejects the whole cache, its last attempt included. A refresh then finds no
// earlier attempt to wait for and may fetch at once.
std::optional<Cache> read_cache(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Cache c;
  auto key = text_member(value, "key");
  auto last_attempt = i64_member(value, "last_attempt");
  auto last_ok = bool_member(value, "last_ok");
  if (!key || !last_attempt || !last_ok) return std::nullopt;
  c.key = *key;
  c.last_attempt = *last_attempt;
  c.last_ok = *last_ok;
  if (auto it = value.find("last_error"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    c.last_error = it->get<std::string>();
  }
  if (auto it = value.find("snapshot"); it != value.end() && !it->is_null()) {
    c.snapshot = read_snapshot(*it);
    if (!c.snapshot) return std::nullopt;
  }
  return c;
}

// ---------------------------------------------------------------------------------------------------
// Files

std::optional<Profile> load_profile(const std::filesystem::path& folder) {
  // Links are followed here, unlike in act_off. A missing, unusable or invalid file gives the same
  // empty result, so trouble with the profile reads as weather off.
  FileRead file = read_small_file(folder / kProfileFile, true);
  if (file.outcome != ReadOutcome::ok) return std::nullopt;
  auto value = parse_file_json(file.bytes);
  if (!value) return std::nullopt;
  return read_profile(*value);
}

// Every kind of trouble gives no cache, so a damaged file is simply replaced by the next refresh.
std::optional<Cache> load_cache(const std::filesystem::path& folder) {
  FileRead file = read_small_file(folder / kCacheFile, true);
  if (file.outcome != ReadOutcome::ok) return std::nullopt;
  auto value = parse_file_json(file.bytes);
  if (!value) return std::nullopt;
  return read_cache(*value);
}

// Does not check the profile; one that breaks the rules of read_profile would be saved and then
// read back as none.
Status save_profile(const std::filesystem::path& folder, const Profile& profile) {
  return write_private(folder, kProfileFile, base::compact_json(profile_json(profile)));
}

Status save_cache(const std::filesystem::path& folder, const Cache& cache) {
  return write_private(folder, kCacheFile, base::compact_json(cache_json(cache)));
}

namespace {

// getrandom(2) as the source of temporary file names; the service carries no crypto library. A name only
// has to be unlikely to be taken: the file is created exclusively, so a failed read (bytes left zero)
// cannot make it overwrite anything.
class KernelRandom final : public base::RandomSource {
 public:
  // getrandom may deliver fewer bytes than asked, so the loop goes on from where it stopped.
  void fill(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

// Replaces one file in the data folder. The steps depend on each other: the folder is opened, its
// owner and mode are checked on that descriptor, and the file is written relative to the same
// descriptor, so a folder renamed or swapped in between is not written to by mistake. Every
// failure becomes "storage".
Status write_private(const std::filesystem::path& folder, std::string_view name, std::string_view bytes) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec).lexically_normal();
  if (ec) return fail("storage");
  // The folder is opened (and made, 0700) from "/" by descriptor without following a link.
  auto dir = base::DirChain::open(absolute.string(), true);
  if (!dir) return fail("storage");
  auto id = dir->identity();
  // The owner is checked before the mode is changed or anything is written.
  if (!id || !id->is_directory() || id->owner_uid != base::effective_uid()) return fail("storage");
  // A folder left open to others by an older writer is closed again; it is ours.
  if (id->permissions() != 0700 && ::fchmod(dir->fd(), 0700) != 0) return fail("storage");
  KernelRandom random;
  base::AtomicWriteOptions options;
  // For a file named "x" the temporary names begin with ".x.", so leftovers are hidden and show
  // which file they belong to.
  options.temp_prefix = "." + std::string(name) + ".";
  if (!base::write_file_atomic(dir->fd(), name, bytes, random, options)) return fail("storage");
  return {};
}

// ---------------------------------------------------------------------------------------------------
// State

OrderedJson state(const std::optional<Profile>& profile, const std::optional<Cache>& cache, std::int64_t now) {
  // Works only from its arguments and touches no file, so act_refresh can describe a result it
  // failed to save. The status depends on whether there is a cache, whether its key matches the
  // profile, and how the last attempt ended.
  OrderedJson out = OrderedJson::object();
  if (!profile || !profile->enabled) {
    out["status"] = "off";
    out["enabled"] = false;
    out["place"] = profile ? place_json(*profile) : OrderedJson(nullptr);
    out["snapshot"] = nullptr;
    out["last_attempt"] = nullptr;
    out["next_attempt_at"] = nullptr;
    out["now"] = now;
    return out;
  }
  const std::string key = place_key(*profile);
  std::optional<std::int64_t> next_attempt_at;
  // Worked out for a cache of another place too, because the interval in act_refresh does not look
  // at the place. The sum saturates, so an extreme last_attempt from the file cannot wrap round.
  if (cache) next_attempt_at = add_saturating(cache->last_attempt, cache->last_ok ? kGoodInterval : kFailedInterval);
  std::string status;
  if (!cache) {
    status = "loading";
  } else if (cache->key == key) {
    // For the same place: no snapshot is "unavailable", a snapshot from a good last attempt is
    // "ok", and one kept through a failed attempt is "last_known".
    status = !cache->snapshot ? "unavailable" : cache->last_ok ? "ok" : "last_known";
  } else {
    // The limit agrees with act_refresh. With a last attempt at 1000 and an interval of 600, 1599
    // still gives "waiting" and 1600 gives "loading", the first second in which a refresh would
    // fetch.
    status = now < *next_attempt_at ? "waiting" : "loading";
  }
  out["status"] = status;
  out["enabled"] = true;
  out["place"] = place_json(*profile);
  // Both of these statuses imply that the cache and its snapshot exist, so the dereference is
  // valid.
  out["snapshot"] = (status == "ok" || status == "last_known") ? snapshot_json(*cache->snapshot) : OrderedJson(nullptr);
  out["last_attempt"] = cache ? OrderedJson(cache->last_attempt) : OrderedJson(nullptr);
  out["next_attempt_at"] = next_attempt_at ? OrderedJson(*next_attempt_at) : OrderedJson(nullptr);
  // An error that belongs to another place is held back, as its snapshot is.
  out["last_error"] = cache && cache->key == key && cache->last_error ? OrderedJson(*cache->last_error)
                                                                      : OrderedJson(nullptr);
  out["now"] = now;
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Requests

Result<WeatherRequest> read_weather_request(const Json& request) {
  // Checks form only; whether the place is valid and consent is given is left to act_set, which
  // has its own failure kinds for them.
  if (!request.is_object()) return fail(std::string(kNotUnderstood));
  auto action = text_member(request, "action");
  if (!action) return fail(std::string(kNotUnderstood));
  WeatherRequest out;
  if (*action == "state") {
    out.action = WeatherRequest::Action::state;
  } else if (*action == "refresh") {
    out.action = WeatherRequest::Action::refresh;
  } else if (*action == "off") {
    out.action = WeatherRequest::Action::off;
  } else if (*action == "forget") {
    out.action = WeatherRequest::Action::forget;
  } else if (*action == "set") {
    out.action = WeatherRequest::Action::set;
  } else {
    return fail(std::string(kNotUnderstood));
  }
  // The other actions take no arguments, and extra members beside them are ignored.
  if (out.action != WeatherRequest::Action::set) return out;

  // Setting a place is strict: one unknown member, a misspelt name for instance, refuses the
  // request instead of being dropped unnoticed.
  for (const auto& [key, value] : request.items()) {
    if (key != "action" && key != "label" && key != "latitude" && key != "longitude" && key != "units" &&
        key != "consent") {
      return fail(std::string(kNotUnderstood));
    }
  }
  auto lat = request.find("latitude");
  auto lon = request.find("longitude");
  auto units = text_member(request, "units");
  auto consent = bool_member(request, "consent");
  // Consent must be present as true or false. A false passes here and is turned down in act_set,
  // so the user gets the sentence about consent and not "not understood".
  if (lat == request.end() || lon == request.end() || !units || !consent) return fail(std::string(kNotUnderstood));
  auto latitude = number_value(*lat);
  auto longitude = number_value(*lon);
  if (!latitude || !longitude) return fail(std::string(kNotUnderstood));
  if (auto label = request.find("label"); label != request.end() && !label->is_null()) {
    if (!label->is_string()) return fail(std::string(kNotUnderstood));
    out.label = label->get<std::string>();
  }
  out.latitude = *latitude;
  out.longitude = *longitude;
  out.units = *units;
  out.consent = *consent;
  return out;
}

// The lookup is passed in, so the rule can be run without the real environment. An XDG_DATA_HOME
// of /srv/data gives /srv/data/tolva; a relative or unset one is passed over, and a HOME of
// /home/u gives /home/u/.local/share/tolva.
std::optional<std::filesystem::path> data_folder(const std::function<const char*(const char*)>& getenv) {
  if (const char* xdg = getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / "tolva";
  }
  if (const char* home = getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local" / "share" / "tolva";
  }
  return std::nullopt;
}

// Turns an internal kind into the sentence for the user. Kinds without a line of their own, such
// as "storage", share the general one; those from a failed fetch do not come here but stay in
// last_error.
std::string failure_text(std::string_view kind) {
  if (kind == "place") return "That place is not valid.";
  if (kind == "consent") return "Weather stays off until you turn it on.";
  if (kind == kNotUnderstood) return std::string(kNotUnderstood);
  return "Weather is not available.";
}

Result<OrderedJson> handle_with(const Endpoint& endpoint, const std::filesystem::path& folder, std::int64_t now,
                                const Json& request, const Fetcher& fetch) {
  // Held for the whole request, the fetch included, because a refresh loads, changes and saves the
  // cache. Another thread's request waits until the fetch has ended.
  std::lock_guard guard(request_lock());
  auto read = read_weather_request(request);
  if (!read) return std::unexpected(read.error());
  switch (read->action) {
    case WeatherRequest::Action::state:
      return stored_state(folder, now);
    case WeatherRequest::Action::set:
      return act_set(*read, folder, now);
    case WeatherRequest::Action::off:
      return act_off(folder, now);
    case WeatherRequest::Action::forget:
      return act_forget(folder, now);
    case WeatherRequest::Action::refresh:
      return act_refresh(endpoint, folder, now, fetch);
  }
  // Each action returns inside the switch; this covers an enum value outside the named ones.
  return fail(std::string(kNotUnderstood));
}

Result<OrderedJson> handle(const Json& request) {
  // Read here once before the folder and the clock are looked up, and again in handle_with. The
  // error is already a full sentence, as is the one for a missing folder, so both skip
  // failure_text.
  if (auto read = read_weather_request(request); !read) return std::unexpected(read.error());
  auto folder = data_folder([](const char* name) { return std::getenv(name); });
  if (!folder) return fail("No local data directory.");
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0, so no negative time is stored.
  const std::int64_t now = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  auto answer = handle_with(Endpoint{std::string(kWeatherApiScheme), std::string(kWeatherApiHost)}, *folder, now,
                            request, fetch_forecast);
  if (!answer) return std::unexpected(failure_text(answer.error()));
  return answer;
}

}  // namespace tolva::constellation::weather
