#pragma once

// Withdrawing a standing consent: the FOREVER consent of a route, or the consent of one thread. The
// proof is written REVOKE_PENDING before the House is asked and becomes REVOKED only when the answer
// carries a matching revocation receipt whose digest verifies; until then consent stays held and no set
// may run. The caller holds the House lock and the routing lock.

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/routing/house_exchange.hpp"
#include "src/routing/routing_state.hpp"

namespace tolva::routing {

// {"thread_id": id, "route": route}; the stored grant's route is the one sent. Answers the House's answer
// or an error text: "RC_INVALID_OWNER_REQUEST", "RC_REQUIRED:thread_id", "THIS_THREAD_STABLE_ID_REQUIRED",
// the route's schema text, "CONSENT_HOLD: newer owner choice is in effect", "RC_BAD_REVOKE_THREAD_NONE",
// the exchange's texts, "REVOKE_ACK_MISMATCH", or a store writer's text (with ":REVOCATION_NOT_DURABLE:"
// and the in-place rewrite's text when that failed too).
Result<Json> revoke_thread_consent(Routing& record, HouseExchange& exchange, const Json& request);

// {"scope": "FOREVER" or absent, "route": route}. Answers as revoke_thread_consent, with
// "RC_BAD_REVOKE_SCOPE" for another scope text.
Result<Json> revoke_standing_consent(Routing& record, HouseExchange& exchange, const Json& request);

}  // namespace tolva::routing
