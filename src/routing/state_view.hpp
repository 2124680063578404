#pragma once

// The state read: one RC_GET_STATE_V1 to the House, and the routing state brought up to date with the
// answer (the House state, the route-stale retry marking, a new session when the lease is held or
// stopped, and the active thread grants revoked when it is stopped).

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/routing/house_exchange.hpp"
#include "src/routing/routing_state.hpp"

namespace tolva::routing {

// Answers the panel state {"schema": "ROUTING_PANEL_STATE_V1", "house_response": the answer}, or the
// exchange's error text (then only the retry marking changes: it becomes absent). The caller holds the
// House lock and the routing lock.
Result<Json> read_routing_state(Routing& record, HouseExchange& exchange);

// Whether held consent could be taken up again under `house_state`: consent held, outside routes on, no
// store reason to hold, no newer owner choice, the model verified, the guard LIVE, the lease neither
// HOLD nor STOPPED, and the store files equal to memory.
bool hold_release_allowed(const Routing& record, const Json& house_state);

}  // namespace tolva::routing
