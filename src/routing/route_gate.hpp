#pragma once

// The route gate: whether anything may go to an outside model provider now. Outside routes must be on,
// the House must report a verified, guarded, unheld route, and a route the caller names must still be
// the House's active one; a stale route drops the armed ONCE override.

#include <optional>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/routing/house_exchange.hpp"
#include "src/routing/routing_state.hpp"

namespace tolva::routing {

// True when the House state's active_route (null when missing) is not equal to `route`.
bool route_differs(const Json& house_state, const Json& route);

// Answers the House state (null when the answer had none), or "CORE_OUTSIDE_ROUTE_DISABLED" (before any
// request), the state read's error text, "HOUSE_ROUTING_HOLD", or "ROUTE_STALE" (then `once_route` is
// cleared). A House on hold answers HOUSE_ROUTING_HOLD even when the route changed too.
Result<Json> check_route_gate(Routing& record, HouseExchange& exchange, const std::optional<Json>& expected_route);

}  // namespace tolva::routing
