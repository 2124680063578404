#pragma once

// Setting a standing consent for the House's current route: FOREVER (every thread, in the owner store) or
// THIS_THREAD (one thread, in the thread store). The consent is written PENDING before the House is
// asked and turns ACTIVE only when the House's answer carries a matching grant receipt whose digest
// verifies. The caller holds the House lock and the routing lock.

#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/routing/house_exchange.hpp"
#include "src/routing/routing_state.hpp"

namespace tolva::routing {

// {"scope": "FOREVER", "route": route}. Answers the House's RC_RESPONSE_V1 answer (a status other than OK
// is an answer, not an error) or an error text: "RC_INVALID_OWNER_REQUEST", "RC_REQUIRED:scope",
// "RC_BAD_STANDING_SCOPE", "CONSENT_HOLD: revoke reconciliation required", "CONSENT_HOLD: newer owner
// choice is in effect", the route's schema text, the route gate's texts, "OWNER_GENERATION_EXHAUSTED",
// the store writer's texts, the exchange's texts, "CONSENT_ACK_MISMATCH", or the receipt digest check's
// text for a matching grant that does not verify.
Result<Json> set_forever_consent(Routing& record, HouseExchange& exchange, const Json& request);

// {"thread_id": id, "route": route}. A FOREVER consent in force for the route is revoked first. Answers as
// set_forever_consent, with "RC_REQUIRED:thread_id" and "THIS_THREAD_STABLE_ID_REQUIRED" for a bad id.
Result<Json> set_thread_consent(Routing& record, HouseExchange& exchange, const Json& request);

void drop_owner_grants_for_route(Routing& record, const Json& route);
void drop_thread_grants(Routing& record, std::string_view thread_id);

// A clean route-stale refusal of a set for `route`: BLOCKED with failure ROUTE_STALE and no cloud bytes,
// no receipts, no turn result, another active route, and the stores on disk equal to memory.
bool clean_route_stale_refusal(const Routing& record, const Json& answer, const Json& route);

}  // namespace tolva::routing
