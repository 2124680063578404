/*
 * Handles a weather request in stages: parse it into a WeatherAsk, admit it by action, bring the
 * module up, pass it to the service, then move the module to match the reply. "state", "refresh"
 * and "set" must pass module_gate, while "off" and "forget" skip it, so weather can be turned off
 * even when the bundled review no longer matches. WeatherAsk only steers the host; the service
 * receives the original request as its payload. A mark in owner_enabled links calls: recovering an
 * "ACTIVE" module sets it, and a later "state" uses it up.
 */
#include "src/modules/weather_request.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "src/base/utf8.hpp"
#include "src/constellation/weather_api_host.hpp"
#include "src/modules/module_transition.hpp"

namespace tolva::modules {

using base::Json;

namespace {

constexpr std::string_view kNotUnderstood = "Weather request not understood.";
constexpr std::string_view kPlaceRefused = "Weather needs a valid place and explicit owner consent.";
constexpr std::string_view kModuleUnavailable = "Weather module is unavailable.";

// The request as the host reads it. The place members are read only for "set".
struct WeatherAsk {
  // One of the five texts that known_action accepts; both readers test it before storing it.
  std::string action;
  bool array_form = false;
  // Empty when the request gave no label or a null one, which is allowed; a label that is present
  // must also pass valid_weather_label.
  std::optional<std::string> label;
  double latitude = 0;
  double longitude = 0;
  std::string units;
  bool consent = false;
};

bool known_action(const std::string& action) {
  return action == "state" || action == "refresh" || action == "set" || action == "off" || action == "forget";
}

// The five place members of a "set", in either form; false when one has the wrong kind.
bool read_place(const Json& label, const Json& latitude, const Json& longitude, const Json& units,
                const Json& consent, WeatherAsk& ask) {
  // The label may be null, but the other four need their exact kind. All kinds are tested before
  // the first assignment, so a refused place leaves `ask` unchanged.
  if (!label.is_null() && !label.is_string()) return false;
  if (!latitude.is_number() || !longitude.is_number() || !units.is_string() || !consent.is_boolean()) return false;
  if (label.is_string()) ask.label = label.get<std::string>();
  ask.latitude = latitude.get<double>();
  ask.longitude = longitude.get<double>();
  ask.units = units.get<std::string>();
  ask.consent = consent.get<bool>();
  return true;
}

// For actions other than "set", extra members are ignored. A "set" is strict: an unknown key
// refuses the whole request.
std::optional<WeatherAsk> read_object(const Json& request) {
  const Json& action = base::member_or_null(request, "action");
  if (!action.is_string() || !known_action(action.get<std::string>())) return std::nullopt;
  WeatherAsk ask;
  ask.action = action.get<std::string>();
  if (ask.action != "set") return ask;
  for (const auto& [key, value] : request.items()) {
    if (key != "action" && key != "label" && key != "latitude" && key != "longitude" && key != "units" &&
        key != "consent") {
      return std::nullopt;
    }
  }
  // This has to precede the request["..."] reads below, since operator[] on a const object is
  // undefined for a missing key. The label is not required, so it is read through member_or_null.
  for (const char* required : {"latitude", "longitude", "units", "consent"}) {
    if (!request.contains(required)) return std::nullopt;
  }
  if (!read_place(base::member_or_null(request, "label"), request["latitude"], request["longitude"],
                  request["units"], request["consent"], ask)) {
    return std::nullopt;
  }
  return ask;
}

// The array form goes by position: action, label, latitude, longitude, units, consent. A "set"
// therefore needs exactly 6 elements, with null holding the place of a missing label, and the
// other actions exactly 1.
std::optional<WeatherAsk> read_array(const Json& request) {
  if (request.empty() || !request[0].is_string() || !known_action(request[0].get<std::string>())) {
    return std::nullopt;
  }
  WeatherAsk ask;
  ask.action = request[0].get<std::string>();
  ask.array_form = true;
  if (ask.action != "set") {
    if (request.size() != 1) return std::nullopt;
    return ask;
  }
  if (request.size() != 6) return std::nullopt;
  if (!read_place(request[1], request[2], request[3], request[4], request[5], ask)) return std::nullopt;
  return ask;
}

std::optional<WeatherAsk> read_weather_ask(const Json& request) {
  if (request.is_object()) return read_object(request);
  if (request.is_array()) return read_array(request);
  return std::nullopt;
}

// Both bounds are inclusive: latitude 90 and longitude -180 pass, 90.5 for latitude does not.
// Consent has to be true, not merely present, and units must match one of the two lower-case
// words.
bool usable_place(const WeatherAsk& ask) {
  return std::isfinite(ask.latitude) && std::isfinite(ask.longitude) && std::fabs(ask.latitude) <= 90 &&
         std::fabs(ask.longitude) <= 180 && ask.consent && (ask.units == "celsius" || ask.units == "fahrenheit") &&
         (!ask.label || valid_weather_label(*ask.label));
}

Json core_setup_state_answer() {
  return Json{{"core_setup_required", true}, {"enabled", false}, {"module_running", false}, {"unavailable", true}};
}

Json not_running_answer() { return Json{{"enabled", false}, {"module_running", false}, {"unavailable", true}}; }

// The answer after a removal when the service could not be told about it.
Json profile_retained_answer() {
  return Json{{"core_setup_required", true}, {"enabled", false}, {"profile_retained", true}, {"unavailable", true}};
}

// A core state that cannot be read counts as incomplete, so "state" gets the setup answer and
// "off" or "forget" removes the installation instead of failing.
bool setup_is_complete(const ModuleHost& host) {
  auto complete = core_setup::setup_complete(host.core);
  return complete && *complete;
}

// The row shows a running service by a non-negative integer service_pid. A signed value is tested
// as well as an unsigned one, because the JSON library keeps them as different kinds; null, a
// fraction or a negative number means not running.
bool service_running(const Json& listing) {
  const Json* row = find_module_row(listing, kWeatherModule);
  if (row == nullptr) return false;
  const Json& pid = base::member_or_null(*row, "service_pid");
  return pid.is_number_unsigned() || (pid.is_number_integer() && pid.get<std::int64_t>() >= 0);
}

// The weather row's state as `module_state` reads it, from a listing already taken.
std::string state_in(const Json& listing) {
  const Json* row = find_module_row(listing, kWeatherModule);
  if (row == nullptr) return "AVAILABLE";
  const Json& state = base::member_or_null(*row, "state");
  return state.is_string() ? state.get<std::string>() : std::string("AVAILABLE");
}

// An already "ACTIVE" module is left alone, so the registry is not asked to move it to the state
// it is in.
Status to_active(ModuleHost& host) {
  if (module_state(host, kWeatherModule) == "ACTIVE") return {};
  if (auto moved = host.registry.transition(kWeatherModule, "ACTIVE"); !moved) return fail(moved.error());
  return {};
}

// Before a "set" is passed on: whatever the module needs to run with a fresh service.
Status bring_up_for_set(ModuleHost& host, const std::string& current, bool running) {
  // The caller has already refused "DISCONNECTED". A half-bound module is only bound and an
  // "AVAILABLE" one installed first, as to_ready does, but a "READY" or "ACTIVE" module with a
  // running service needs nothing.
  if (current == "BOUND" || current == "PERMISSIONS") return bind_and_ready(host, kWeatherModule);
  if (current == "AVAILABLE") {
    if (auto installed = host.registry.install(kWeatherModule); !installed) return fail(installed.error());
    return bind_and_ready(host, kWeatherModule);
  }
  // "QUIET" is recovered whether or not its service runs; for "READY" and "ACTIVE" the missing
  // service is the reason. "READY" with a service_pid of 120 falls through, while "READY" with a
  // null one is recovered.
  if (((current == "READY" || current == "ACTIVE") && !running) || current == "QUIET") {
    if (auto recovered = host.registry.recover(kWeatherModule); !recovered) return fail(recovered.error());
  }
  return {};
}

// The owner turns weather off while the module may not run. The service is told when it can
// still be told; the installation goes either way.
Result<Json> off_before_setup(ModuleHost& host, const Json& request) {
  const Json action = request.is_object() ? base::member_or_null(request, "action") : Json(nullptr);
  // Sent before the removal, because the installation that answers it is about to go. A failure
  // here is kept in `told` and does not stop module_off.
  auto told = host.registry.request(kWeatherModule,
                                    Json{{"operation", action}, {"scope", "local"}, {"payload", request}});
  if (auto off = module_off(host, kWeatherModule); !off) return fail(off.error());
  // Reached only once the removal has succeeded; a failed one returns above and keeps the mark.
  host.owner_enabled.erase(std::string(kWeatherModule));
  if (told) return *told;
  return profile_retained_answer();
}

}  // namespace

bool valid_weather_label(std::string_view text) {
  // The limit counts characters, not bytes: 40 two-byte letters take 80 bytes and still pass. A
  // text for which no count can be given is refused.
  auto count = base::scalar_count(text);
  if (!count || *count > 40) return false;
  if (base::trim_white_space(text) != text) return false;
  if (base::contains_control(text)) return false;
  return text.find_first_of("<>") == std::string_view::npos;
}

Result<Json> weather_request(ModuleHost& host, const Json& request) {
  auto ask = read_weather_ask(request);
  if (!ask) return fail(kNotUnderstood);
  const std::string& action = ask->action;
  const std::string id(kWeatherModule);

  // Admission.
  if (action == "state") {
    // Tested ahead of module_gate so that the card gets an answer it can show, where the gate
    // would give a failure text.
    if (!setup_is_complete(host)) return core_setup_state_answer();
    if (auto gate = module_gate(host, kWeatherModule); !gate) return fail(gate.error());
  } else if (action == "refresh") {
    if (auto gate = module_gate(host, kWeatherModule); !gate) return fail(gate.error());
  } else if (action == "set") {
    // The place is checked before the gate and before any bring-up, so a bad place or missing
    // consent never installs or recovers anything.
    if (!usable_place(*ask)) return fail(kPlaceRefused);
    if (auto gate = module_gate(host, kWeatherModule); !gate) return fail(gate.error());
  } else if (!setup_is_complete(host)) {
    return off_before_setup(host, request);
  }

  // Bringing the module up as the action needs.
  const Json listing = host.registry.list();
  // State and service_pid come from the same listing, so the decisions below do not mix two
  // moments.
  const std::string current = state_in(listing);
  if (current == "DISCONNECTED") return fail(kModuleUnavailable);
  const bool running = service_running(listing);
  if (action == "refresh" || action == "state") {
    // Neither active nor served: "state" only reports this and does not start the module, while
    // "refresh" fails. A "READY" module with a running service goes on to the request.
    if (current != "ACTIVE" && !running) {
      if (action == "refresh") return fail(kModuleUnavailable);
      return not_running_answer();
    }
    if (current == "ACTIVE" && !running) {
      // The program restarted or the service died: the owner had it on, so it comes back on once the
      // service confirms the place ("state" below).
      host.owner_enabled.insert(id);
      // The mark is already set at this point, so it outlives a failed recovery and a later
      // "state" can still use it.
      if (auto recovered = host.registry.recover(kWeatherModule); !recovered) return fail(recovered.error());
    }
  } else if (action == "set") {
    if (auto up = bring_up_for_set(host, current, running); !up) return fail(up.error());
  }

  if (ask->array_form) return fail("Missing Weather action");
  Json service_request = {{"operation", action}, {"scope", "local"}, {"payload", request}};
  // The operation and the payload stay the same for a refresh; only the scope changes, and the one
  // host it concerns is named.
  if (action == "refresh") {
    service_request["scope"] = "network";
    service_request["host"] = std::string(constellation::weather::kWeatherApiHost);
  }
  auto reply = host.registry.request(kWeatherModule, service_request);
  if (!reply) return fail(reply.error());
  // An error text inside a delivered reply counts as a failure too. It returns before the state
  // changes below, so a "set" that the service refuses does not activate the module.
  const Json& error = base::member_or_null(*reply, "error");
  if (error.is_string()) return fail(error.get<std::string>());

  // Following the reply.
  if (action == "set") {
    if (auto active = to_active(host); !active) return fail(active.error());
  } else if (action == "state") {
    // erase reads and clears the mark in one step, so it serves one "state" reply. If the service
    // then reports enabled as false, or not as a boolean, the module is not activated and the mark
    // is gone.
    const bool was_enabled_by_owner = host.owner_enabled.erase(id) > 0;
    const Json& enabled = base::member_or_null(*reply, "enabled");
    if (was_enabled_by_owner && enabled.is_boolean() && enabled.get<bool>()) {
      if (auto active = to_active(host); !active) return fail(active.error());
    }
  } else if (action == "off" || action == "forget") {
    // The state is read afresh and only "ACTIVE" is moved; a module that was "READY" keeps its
    // state after an "off".
    if (module_state(host, kWeatherModule) == "ACTIVE") {
      if (auto quiet = host.registry.transition(kWeatherModule, "QUIET"); !quiet) return fail(quiet.error());
    }
  }
  return reply;
}

Result<Json> tolva_weather(Modules& modules, const Json& request) {
  return with_module_host(modules, [&](ModuleHost& host) { return weather_request(host, request); });
}

}  // namespace tolva::modules
