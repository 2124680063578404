/*
 * Reads the House state once and tests it in a fixed order, so a route is compared only after the
 * hold checks have passed.
 */
#include "src/routing/route_gate.hpp"

#include "src/routing/state_view.hpp"

namespace tolva::routing {

using base::member_or_null;

bool route_differs(const Json& house_state, const Json& route) {
  return !base::json_equal(member_or_null(house_state, "active_route"), route);
}

Result<Json> check_route_gate(Routing& record, HouseExchange& exchange, const std::optional<Json>& expected_route) {
  if (!record.outside_routes_enabled) return fail("CORE_OUTSIDE_ROUTE_DISABLED");
  auto panel = read_routing_state(record, exchange);
  if (!panel) return fail(panel.error());
  const Json& response = member_or_null(*panel, "house_response");
  Json house_state = member_or_null(response, "house_state");
  const Json& lease = member_or_null(member_or_null(house_state, "lease"), "state");
  // A missing status, model_id_verified or guard_state reads as null and so holds; the string
  // "true" holds too, since only the boolean matches.
  if (member_or_null(response, "status") != "OK" || member_or_null(house_state, "model_id_verified") != Json(true) ||
      member_or_null(house_state, "guard_state") != "LIVE" || lease == "HOLD" || lease == "STOPPED") {
    return fail("HOUSE_ROUTING_HOLD");
  }
  // Without an expected route nothing is compared, and the earlier failures leave `once_route`
  // armed.
  if (expected_route && route_differs(house_state, *expected_route)) {
    record.once_route.reset();
    return fail("ROUTE_STALE");
  }
  return house_state;
}

}  // namespace tolva::routing
