#pragma once

// Between the command runner and the work of each routing command: `Routing::execute` (declared with
// `Routing`) and the dispatcher by command name, with the three branches that need no file of their own:
// ending the routing session, rotating the House's brain, and finding a frozen turn for a status query.
// The caller holds the House lock and the routing lock.

#include <cstdint>
#include <optional>
#include <string>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/routing/house_exchange.hpp"
#include "src/routing/routing_state.hpp"

namespace tolva::routing {

// What the runner hands over: the command's name, its exchange record and its input object.
struct OwnerRequest {
  std::string command;
  HouseExchange& exchange;
  Json input;
};

// Dispatches by command name. Failure texts of its own: "RC_INVALID_OWNER_REQUEST", "RC_REQUIRED:<member>",
// "CONSENT_HOLD: newer owner choice is in effect", "TARGET_ALREADY_ACTIVE", "UNKNOWN_NATIVE_TURN"; the
// branches' texts pass through.
Result<Json> handle_owner_request(OwnerRequest& request, Routing& record);

// Session end: a new routing session from the start, overrides dropped, consent held until the House
// answers OK to RC_END_SESSION_V1 and the stores allow it.
Result<Json> end_session(Routing& record, HouseExchange& exchange, const Json& input);

// Brain rotation: the House state read through the route gate, then RC_ROTATE_BRAIN_V1 carrying the
// House's own active brain and lease, never values from the page.
Result<Json> rotate_brain(Routing& record, HouseExchange& exchange, const Json& input);

// The status of the frozen turn whose turn_id is asked for.
Result<Json> turn_status_lookup(Routing& record, HouseExchange& exchange, const Json& input);

}  // namespace tolva::routing
