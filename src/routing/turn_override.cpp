/*
 * Sets or clears the override that steers the owner's turns: a route armed for one use, or the
 * local private mode. The two exclude each other, so setting one clears the other. Each path
 * claims an owner choice before it touches either, and a failed claim leaves both as they were.
 */
#include "src/routing/turn_override.hpp"

#include "src/house_client/routing_schemas.hpp"
#include "src/routing/consent_standing.hpp"
#include "src/routing/route_gate.hpp"

namespace tolva::routing {

namespace {

Json local_answer(std::string_view schema) {
  Json answer = Json::object();
  answer["schema"] = schema;
  answer["authority_effect"] = "NONE";
  answer["cloud_bytes_sent"] = false;
  return answer;
}

Result<Json> arm_once(Routing& record, HouseExchange& exchange, const Json& route) {
  // An invalid route or a held store is refused before the choice is claimed, so a route armed
  // earlier survives it.
  if (auto valid = house::validate_definition("route", route); !valid) return fail(valid.error());
  if (consent_store_held(record)) return fail("CONSENT_HOLD");
  auto generation = claim_owner_choice(record);
  if (!generation) return fail(generation.error());
  // The earlier route goes before the gate is asked, so a refusal from here on leaves no route
  // armed.
  record.once_route.reset();
  if (auto gate = check_route_gate(record, exchange, route); !gate) return fail(gate.error());
  // The hold comes from the stores alone now: one that only a refused route explained ends here.
  record.hold = consent_store_held(record);
  if (record.hold) return fail("CONSENT_HOLD");
  // The claim was made before the gate check, so it is compared again before the new route is
  // armed.
  if (auto current = require_current_choice(record, *generation); !current) return fail(current.error());
  record.once_route = route;
  record.local_private = false;
  Json answer = Json::object();
  answer["schema"] = kOnceArmedSchema;
  answer["route"] = route;
  answer["authority_effect"] = "NONE";
  return answer;
}

}  // namespace

Result<Json> set_turn_override(Routing& record, HouseExchange& exchange, const Json& request) {
  // The retry marking is dropped even when the request is then refused.
  record.retry_available.reset();
  if (auto keys = check_request_keys(request, {"scope", "route"}); !keys) return fail(keys.error());
  auto scope = required_identifier(request, "scope");
  if (!scope) return fail(scope.error());
  if (*scope == "ONCE") {
    auto it = request.find("route");
    // A missing route becomes null and is left to the schema check in arm_once.
    return arm_once(record, exchange, it == request.end() ? Json(nullptr) : *it);
  }
  if (*scope == "LOCAL_PRIVATE") {
    if (auto generation = claim_owner_choice(record); !generation) return fail(generation.error());
    record.local_private = true;
    record.once_route.reset();
    return local_answer(kLocalPrivateSchema);
  }
  return fail("RC_BAD_TURN_OVERRIDE");
}

Result<Json> clear_turn_override(Routing& record) {
  record.retry_available.reset();
  if (auto generation = claim_owner_choice(record); !generation) return fail(generation.error());
  record.local_private = false;
  record.once_route.reset();
  return local_answer(kOverrideClearedSchema);
}

}  // namespace tolva::routing
