// Build-time tool: lays out the catalogue folder of the built-in modules ("modules" in the resource folder).
//
//   builtin_modules_layout --source <web/modules> --zoneinfo <tzdata folder> --subdivisions <iso_3166-2.json>
//                          --service <weather service program> --out <catalogue folder>
//
// It generates the data payloads from files the system ships (countries, time zones with their cities and
// coordinates from tzdata, first-level subdivisions from iso-codes), copies the hand-written payloads and
// the weather service program, and writes each module.json with its file digests and seal and the
// catalogue registry.json, all through the registry's own digest and canonical JSON code, so that what the
// build lays out is exactly what the registry verifies. The folder is rebuilt from nothing every time: it
// must hold exactly the listed files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "services/weather/weather_api_host.hpp"

namespace fs = std::filesystem;
using tolva::Result;
using tolva::Status;
using tolva::fail;
using tolva::base::Json;

namespace {

// All five paths are required: main treats one that is still empty as a missing flag. `out` is
// deleted and built again by lay_out, so it must name a folder that holds nothing else.
struct Options {
  fs::path source;
  fs::path zoneinfo;
  fs::path subdivisions;
  fs::path service;
  fs::path out;
};

// What write_module needs to know about one module. The fields other than `files` go into the
// manifest as they stand, and nothing there checks that `ui` and `service` name keys of `files`,
// so whoever fills this in must keep them in step.
struct ModuleLayout {
  std::string id;
  std::string version;
  std::vector<std::string> ui;
  // A key of `files`, or empty for a module without a service. The file it names is the one
  // written with mode 0755.
  std::string service;
  std::vector<std::string> network_hosts;
  std::vector<std::string> filesystem_scope;
  std::vector<std::string> permissions;
  std::string state_schema;
  // Relative path -> bytes, for every file but module.json.
  std::map<std::string, std::string> files;
};

// Used both as the key in `files` and as the `service` value. The two must be the same string, or
// the program would be written without its executable bit.
constexpr const char* kWeatherService = "service/tolva-weather-service";

// Relative to the module's own source folder, and kept as the path in the catalogue too.
// gazetteer-core.js is not listed because lay_out generates it; a new hand-written payload must be
// added here to be copied and digested.
const std::vector<std::string> kWeatherSourcePayloads = {
    "payload/gazetteer-postal-AU.js", "payload/gazetteer-postal-CA.js", "payload/gazetteer-postal-DE.js",
    "payload/gazetteer-postal-FR.js", "payload/gazetteer-postal-GB.js", "payload/gazetteer-postal-US.js",
    "payload/place-search.js",        "payload/weather-card.css",       "payload/weather-card.js",
};
// clocks-data.js is left out because clock_zones generates it.
const std::vector<std::string> kClocksSourcePayloads = {"payload/clocks.css", "payload/clocks.js"};

// Binary mode keeps the bytes as they are, which matters for the service program. An empty file is
// a success with an empty string, not an error.
Result<std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + path.string());
  return bytes;
}

// Creates the parent folders as needed and replaces an existing file. The folders get whatever
// mode the umask leaves them; set_folder_modes corrects that at the end.
Status write_all(const fs::path& path, std::string_view bytes, mode_t mode) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("cannot create " + path.parent_path().string());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the test flushes the buffered bytes, so a write that fails only then, as on a
  // full disk, is still reported.
  out.close();
  if (!out) return fail("cannot write " + path.string());
  // Fixed modes whatever the umask: the registry refuses files and folders that group or others may write.
  if (::chmod(path.c_str(), mode) != 0) return fail("cannot set the mode of " + path.string());
  return {};
}

// Empty parts are kept, so n separators give n + 1 parts and columns keep their positions:
// "a\t\tb" split at tabs gives "a", "" and "b". Empty text gives one empty part.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The data lines of a tzdata table: tab-separated fields, comment lines and blank lines left out.
Result<std::vector<std::vector<std::string>>> read_table(const fs::path& path) {
  auto text = read_all(path);
  if (!text) return fail(text.error());
  std::vector<std::vector<std::string>> rows;
  for (auto& line : split(*text, '\n')) {
    // Done before the test for a blank line, so that a line holding just a carriage return counts
    // as blank and no last field ends in one.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    rows.push_back(split(line, '\t'));
  }
  return rows;
}

// One ISO 6709 component of zone.tab: sign, degrees (`degree_digits`), minutes, optional seconds.
Result<double> iso6709_part(std::string_view text, std::size_t degree_digits) {
  // With two degree digits the part has 5 or 7 characters (+DDMM or +DDMMSS), with three it has 6
  // or 8. The reads below rely on this length.
  if (text.size() != degree_digits + 3 && text.size() != degree_digits + 5) return fail("bad coordinate");
  if (text[0] != '+' && text[0] != '-') return fail("bad coordinate");
  // number() subtracts '0' without looking, so everything after the sign must be a digit by then.
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return fail("bad coordinate");
  }
  auto number = [&](std::size_t at, std::size_t width) {
    int value = 0;
    for (char c : text.substr(at, width)) value = value * 10 + (c - '0');
    return value;
  };
  // For "+4230" with two degree digits this is 42 + 30 / 60 = 42.5.
  double value = number(1, degree_digits) + number(1 + degree_digits, 2) / 60.0;
  // For "-0031530" with three degree digits the seconds start at index 6: 3 + 15 / 60 + 30 / 3600
  // is about 3.2583, negated below.
  if (text.size() == degree_digits + 5) value += number(3 + degree_digits, 2) / 3600.0;
  // The sign is applied to the whole sum. Taken with the degrees alone it would be lost for
  // "-0030", which is -0.5, since minus zero degrees is just zero.
  return text[0] == '-' ? -value : value;
}

Result<std::pair<double, double>> iso6709(std::string_view text) {
  // The search starts at 1 to pass over the latitude's own sign. "+4230+00131" splits at 5 into
  // "+4230" and "+00131"; text without a second sign is refused.
  std::size_t split_at = text.find_first_of("+-", 1);
  if (split_at == std::string_view::npos) return fail("bad coordinate " + std::string(text));
  auto latitude = iso6709_part(text.substr(0, split_at), 2);
  auto longitude = iso6709_part(text.substr(split_at), 3);
  if (!latitude || !longitude) return fail("bad coordinate " + std::string(text));
  return std::pair{*latitude, *longitude};
}

// A JavaScript string literal in plain ASCII: the JSON text of the string with every non-ASCII character
// written as \u escapes, so the data reads the same whatever character set the page serves it with.
std::string js_string(std::string_view text) {
  // The JSON text brings its own quotes, so callers add none around the result.
  const std::string json = tolva::base::compact_json(Json(std::string(text)));
  std::string out;
  auto escape = [&out](unsigned unit) {
    char buffer[16];  // room for any unsigned, though units stay below 0x10000
    std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
    out += buffer;
  };
  // The loop header does not advance `i`; each branch moves it past the character it has handled.
  for (std::size_t i = 0; i < json.size();) {
    const auto byte = static_cast<unsigned char>(json[i]);
    if (byte < 0x80) {
      out += json[i++];
      continue;
    }
    // The lead byte gives the length of the UTF-8 sequence, and the mask below keeps its payload
    // bits. The input is taken to be valid UTF-8: nothing here checks the continuation bytes.
    const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : 2;
    unsigned code = byte & (length == 4 ? 0x07 : length == 3 ? 0x0f : 0x1f);
    for (std::size_t k = 1; k < length && i + k < json.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(json[i + k]) & 0x3f);
    }
    i += length;
    if (code >= 0x10000) {
      code -= 0x10000;
      escape(0xd800 + (code >> 10));
      escape(0xdc00 + (code & 0x3ff));
    } else {
      escape(code);
    }
  }
  return out;
}

std::string three_decimals(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  std::string text = buffer;
  // A small negative value such as -0.0002 rounds to "-0.000"; the sign is dropped so that zero
  // has one spelling.
  return text == "-0.000" ? "0.000" : text;
}

// "America/Argentina/Buenos_Aires" -> "Buenos Aires".
std::string city_of_zone(std::string_view zone) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  std::string city(zone.substr(zone.rfind('/') + 1));
  std::replace(city.begin(), city.end(), '_', ' ');
  return city;
}

// One row of zone.tab, with the coordinates in decimal degrees, south and west negative.
struct Zone {
  std::string country;
  std::string zone;
  std::string city;
  double latitude = 0;
  double longitude = 0;
};

// When read_tzdata succeeds, the country of each zone is a key of `countries`; clock_zones looks
// names up on the strength of that.
struct TzData {
  std::map<std::string, std::string> countries;  // code -> name, iso3166.tab
  std::vector<Zone> zones;                        // zone.tab order
};

// Strict on purpose of the result: one malformed row in any of the three tables fails the whole
// layout instead of dropping a place. The countries come first because the zone rows are checked
// against them.
Result<TzData> read_tzdata(const fs::path& zoneinfo) {
  TzData data;
  auto countries = read_table(zoneinfo / "iso3166.tab");
  if (!countries) return fail(countries.error());
  for (const auto& row : *countries) {
    if (row.size() < 2 || row[0].size() != 2) return fail("iso3166.tab: unexpected line");
    data.countries[row[0]] = row[1];
  }
  auto zones = read_table(zoneinfo / "zone.tab");
  if (!zones) return fail(zones.error());
  for (const auto& row : *zones) {
    // Country, coordinates and zone name are needed; a fourth column, the comment, may be absent
    // and is not read.
    if (row.size() < 3) return fail("zone.tab: unexpected line");
    auto where = iso6709(row[1]);
    if (!where) return fail("zone.tab: " + where.error());
    if (!data.countries.contains(row[0])) return fail("zone.tab: unknown country " + row[0]);
    data.zones.push_back(Zone{row[0], row[2], city_of_zone(row[2]), where->first, where->second});
  }
  // zone1970.tab names the zones that differ since 1970; each must have its row in zone.tab, or the
  // clocks would miss a zone the system knows.
  auto zones1970 = read_table(zoneinfo / "zone1970.tab");
  if (!zones1970) return fail(zones1970.error());
  std::set<std::string> known;
  for (const auto& zone : data.zones) known.insert(zone.zone);
  for (const auto& row : *zones1970) {
    // Only the zone name is compared. The country column of this table can list several codes, so
    // it could not be matched with zone.tab's single code.
    if (row.size() < 3 || !known.contains(row[2])) return fail("zone1970.tab: zone missing from zone.tab");
  }
  return data;
}

// First-level subdivisions by country: code -> (region code -> name).
Result<std::map<std::string, std::map<std::string, std::string>>> read_subdivisions(const fs::path& path) {
  auto text = read_all(path);
  if (!text) return fail(text.error());
  auto value = tolva::base::parse_json(*text);
  if (!value) return fail(path.string() + ": " + value.error());
  auto list = value->find("3166-2");
  if (list == value->end() || !list->is_array()) return fail(path.string() + ": no 3166-2 list");
  std::map<std::string, std::map<std::string, std::string>> regions;
  for (const auto& entry : *list) {
    // An entry with a parent lies below the first level. Entries of an unexpected shape are
    // skipped here and below, unlike the tzdata rows, which fail the build.
    if (!entry.is_object() || entry.contains("parent")) continue;
    auto code = entry.find("code");
    auto name = entry.find("name");
    if (code == entry.end() || name == entry.end() || !code->is_string() || !name->is_string()) continue;
    const std::string& full = code->get_ref<const std::string&>();
    // Requires two characters, a hyphen and at least one more, so neither key below is empty:
    // "US-CA" is stored under "US", then "CA".
    if (full.size() < 4 || full[2] != '-') continue;
    regions[full.substr(0, 2)][full.substr(3)] = name->get<std::string>();
  }
  return regions;
}

// The maps iterate in key order and the cities in zone.tab order, so the same input files give the
// same bytes, and with them the same digest and seal.
std::string gazetteer_core(const TzData& tz,
                           const std::map<std::string, std::map<std::string, std::string>>& regions) {
  std::string js =
      "// Generated at build time from tzdata (iso3166.tab, zone.tab) and iso-codes (ISO 3166-2).\n"
      "// Cities are the places that name a time zone; their population is not known here and is 0.\n"
      "var GAZETTEER = {\n\"countries\": [";
  // Empty before the first row and a comma after it, which leaves no comma at the end of the list.
  const char* separator = "";
  for (const auto& [code, name] : tz.countries) {
    js += separator;
    js += "[" + js_string(code) + "," + js_string(name) + "]";
    separator = ",\n";
  }
  js += "],\n\"regions\": {";
  separator = "";
  for (const auto& [country, rows] : regions) {
    // Regions of a country that is not in the list above are left out. The test comes before the
    // separator is added, or a skipped country would leave a stray comma.
    if (!tz.countries.contains(country)) continue;
    js += separator;
    js += js_string(country) + ":{";
    const char* inner = "";
    for (const auto& [code, name] : rows) {
      js += inner;
      js += js_string(code) + ":" + js_string(name);
      inner = ",";
    }
    js += "}";
    separator = ",\n";
  }
  js += "},\n\"cities\": [";
  separator = "";
  for (const auto& zone : tz.zones) {
    js += separator;
    // Rows are read by position: city, country, an empty string, latitude, longitude, population.
    // Changing the order means changing the scripts that read them.
    js += "[" + js_string(zone.city) + "," + js_string(zone.country) + ",\"\"," + three_decimals(zone.latitude) +
          "," + three_decimals(zone.longitude) + ",0]";
    separator = ",\n";
  }
  // The guard lets the same file load as a plain script, where GAZETTEER is a global variable, and
  // as a CommonJS module.
  js += "]\n};\nif (typeof module === 'object' && module.exports) module.exports = GAZETTEER;\n";
  return js;
}

std::string clock_zones(const TzData& tz) {
  std::string js = "// Generated at build time from tzdata (zone.tab, iso3166.tab): [country, zone, city, country name].\n"
                   "var CLOCK_ZONES = [";
  const char* separator = "";
  for (const auto& zone : tz.zones) {
    js += separator;
    // at() would throw for an unknown country; read_tzdata has already refused such a zone.
    js += "[" + js_string(zone.country) + "," + js_string(zone.zone) + "," + js_string(zone.city) + "," +
          js_string(tz.countries.at(zone.country)) + "]";
    separator = ",\n";
  }
  js += "];\nif (typeof module === 'object' && module.exports) module.exports = CLOCK_ZONES;\n";
  return js;
}

// Reads into memory alone, under the same relative path. A missing payload therefore fails the
// build before the output folder is touched.
Status copy_sources(const fs::path& source_module, ModuleLayout& layout, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    auto bytes = read_all(source_module / path);
    if (!bytes) return fail(bytes.error());
    layout.files[path] = std::move(*bytes);
  }
  return {};
}

// Writes the module's files, then its manifest with every file's digest (read back from the written file,
// as the registry reads it) and the seal.
Result<std::string> write_module(const fs::path& out, const ModuleLayout& layout) {
  const fs::path folder = out / layout.id;
  Json files = Json::object();
  for (const auto& [path, bytes] : layout.files) {
    // A module without a service has an empty `service`, which matches no path, so all its files
    // get 0644.
    const mode_t mode = path == layout.service ? 0755 : 0644;
    if (auto written = write_all(folder / path, bytes, mode); !written) return fail(written.error());
    // O_NOFOLLOW makes the open fail if the path is a symbolic link, so the digest is that of a
    // file in the folder itself.
    int fd = ::open((folder / path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("cannot open " + (folder / path).string());
    auto digest = tolva::base::module_file_digest(fd);
    ::close(fd);
    if (!digest) return fail(path + ": " + digest.error());
    files[path] = *digest;
  }
  Json manifest = {
      {"schema", "TOLVA_MODULE_MANIFEST_V1"},
      {"module_id", layout.id},
      {"module_version", layout.version},
      {"publisher", "BraskArray"},
      {"entrypoints", Json{{"service", layout.service}, {"ui", layout.ui}}},
      {"ui_surfaces", std::vector<std::string>{"HOME", "TODAY"}},
      {"service_entrypoint", layout.service},
      {"authority_effect", "NONE"},
      {"House_reads", Json::array()},
      {"House_writes", Json::array()},
      {"network_hosts", layout.network_hosts},
      {"secrets", Json::array()},
      {"filesystem_scope", layout.filesystem_scope},
      {"Mirell_access", "NONE"},
      {"permissions", layout.permissions},
      {"dependencies", Json::array()},
      {"state_schema", layout.state_schema},
      {"lifecycle_schema", "TOLVA_MODULE_LIFECYCLE_V1"},
      {"files", files},
  };
  // The seal is computed while the manifest has no module_sha256 member yet. A field added or
  // changed after this line would not be covered by it.
  auto seal = tolva::base::module_sha256(manifest);
  if (!seal) return fail(layout.id + ": seal " + seal.error());
  manifest["module_sha256"] = *seal;
  // Written after the payloads, since it carries their digests; for the same reason it cannot list
  // itself under "files".
  if (auto written = write_all(folder / "module.json", tolva::base::pretty_json(manifest) + "\n", 0644); !written) {
    return fail(written.error());
  }
  return *seal;
}

Status set_folder_modes(const fs::path& out) {
  std::error_code ec;
  // The iteration below visits what is inside the folder but not the folder itself, so that one is
  // set first.
  if (::chmod(out.c_str(), 0755) != 0) return fail("cannot set the mode of " + out.string());
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory() && ::chmod(it->path().c_str(), 0755) != 0) {
      return fail("cannot set the mode of " + it->path().string());
    }
  }
  // The loop ends both at the last entry and on an error; only `ec` tells the two apart.
  if (ec) return fail("cannot list " + out.string());
  return {};
}

// Everything is read and generated in memory before the output folder is cleared, so bad input
// leaves the former catalogue in place. A failure after that point leaves a partial folder.
Status lay_out(const Options& options) {
  auto tz = read_tzdata(options.zoneinfo);
  if (!tz) return fail(tz.error());
  auto regions = read_subdivisions(options.subdivisions);
  if (!regions) return fail(regions.error());

  ModuleLayout weather{.id = "tolva.weather",
                       .version = "1.2.1",
                       .ui = {"payload/weather-card.css", "payload/weather-card.js"},
                       .service = kWeatherService,
                       .network_hosts = {std::string(tolva::constellation::weather::kWeatherApiHost)},
                       .filesystem_scope = {"$XDG_DATA_HOME/tolva/weather-profile.json",
                                            "$XDG_DATA_HOME/tolva/weather-last.json"},
                       .permissions = {"weather.local_profile", "weather.provider_after_owner_enable"},
                       .state_schema = "TOLVA_WEATHER_STATE_V1",
                       .files = {}};
  if (auto copied = copy_sources(options.source / weather.id, weather, kWeatherSourcePayloads); !copied) {
    return copied;
  }
  weather.files["payload/gazetteer-core.js"] = gazetteer_core(*tz, *regions);
  // The built program is carried as bytes like any payload, so it gets a digest in the manifest
  // too.
  auto service = read_all(options.service);
  if (!service) return fail(service.error());
  weather.files[kWeatherService] = std::move(*service);

  ModuleLayout clocks{.id = "tolva.clocks",
                      .version = "1.0.0",
                      .ui = {"payload/clocks.css", "payload/clocks-data.js", "payload/clocks.js"},
                      .service = "",
                      .network_hosts = {},
                      .filesystem_scope = {},
                      .permissions = {"clocks.local_store"},
                      .state_schema = "TOLVA_CLOCKS_STATE_V1",
                      .files = {}};
  if (auto copied = copy_sources(options.source / clocks.id, clocks, kClocksSourcePayloads); !copied) return copied;
  clocks.files["payload/clocks-data.js"] = clock_zones(*tz);

  std::error_code ec;
  // A folder that does not exist is no error here, so a first build passes.
  fs::remove_all(options.out, ec);
  if (ec) return fail("cannot clear " + options.out.string());
  fs::create_directories(options.out, ec);
  if (ec) return fail("cannot create " + options.out.string());

  Json rows = Json::array();
  for (const ModuleLayout* layout : {&weather, &clocks}) {
    auto seal = write_module(options.out, *layout);
    if (!seal) return fail(seal.error());
    // The same seal that went into the module's own module.json, so a catalogue row matches just
    // that manifest.
    rows.push_back(Json{{"module_id", layout->id}, {"module_version", layout->version}, {"module_sha256", *seal}});
  }
  const Json catalogue = {{"schema", "TOLVA_MODULE_CATALOGUE_V1"}, {"modules", rows}};
  if (auto written = write_all(options.out / "registry.json", tolva::base::pretty_json(catalogue) + "\n", 0644);
      !written) {
    return written;
  }
  // Last, because it can only correct folders that already exist.
  return set_folder_modes(options.out);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Serves both the parsing and the check for missing values, so a flag added here is at once
  // accepted and required.
  const std::map<std::string_view, fs::path*> flags = {{"--source", &options.source},
                                                       {"--zoneinfo", &options.zoneinfo},
                                                       {"--subdivisions", &options.subdivisions},
                                                       {"--service", &options.service},
                                                       {"--out", &options.out}};
  // Takes flag and value in pairs. A last flag without its value is not read, which leaves its
  // option empty for the check below.
  for (int i = 1; i + 1 < argc; i += 2) {
    auto flag = flags.find(argv[i]);
    // Parsing stops at an unknown flag, and the options after it stay empty.
    if (flag == flags.end()) break;
    *flag->second = argv[i + 1];
  }
  for (const auto& [name, value] : flags) {
    if (value->empty()) {
      std::fprintf(stderr, "usage: builtin_modules_layout --source DIR --zoneinfo DIR --subdivisions FILE "
                           "--service FILE --out DIR\n");
      // Status 2 means wrong usage, 1 a layout that failed.
      return 2;
    }
  }
  if (auto done = lay_out(options); !done) {
    std::fprintf(stderr, "builtin_modules_layout: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
