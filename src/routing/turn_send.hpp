#pragma once

// Sending one conversation turn to the House, under the ONCE override or a standing consent of the
// House's active route. A turn under LOCAL_PRIVATE never leaves this machine. A turn is named by its
// client message id: the same message again only asks the House for its status. The turn is frozen and
// stored before the House hears of it, and an answer is believed only after its receipts check against
// the frozen turn. The caller holds the House lock and the routing lock.

#include <optional>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/routing/decision_context.hpp"
#include "src/routing/house_exchange.hpp"
#include "src/routing/routing_state.hpp"

namespace tolva::routing {

// What a send under LOCAL_PRIVATE answers: nothing stored, nothing sent, the draft kept.
Json local_private_receipt();

// The decision context of the first ACTIVE grant of `thread_id` on `route`.
std::optional<Json> active_thread_grant_context(const std::vector<ThreadGrant>& grants, std::string_view thread_id,
                                                const Json& route);

// "TURN_OUTCOME_AMBIGUOUS:" + first, or + first + "; " + second.
std::string ambiguous_turn_outcome(std::string_view first, std::optional<std::string_view> second = std::nullopt);

// {client_message_id, thread_id, payload}. Answers the local-private receipt, a checked House answer to
// the send, or the House's status answer of the frozen turn; or a failure text: "RC_INVALID_OWNER_REQUEST",
// "RC_REQUIRED:<member>", "RC_PAYLOAD_REQUIRED", "TURN_ID_REUSE_MISMATCH", "TURN_OUTCOME_AMBIGUOUS:...",
// "ROUTE_STALE:ONCE_ATTEMPT_CLOSED", a turn store failure, "CONSENT_HOLD", the route gate's texts,
// "ROUTE_STALE:ONCE_INVALIDATED_ROUTE_CHANGED", "CONSENT_REQUIRED", the request check's text,
// "CONSENT_HOLD: newer owner choice is in effect". Never sends the same turn twice by itself.
Result<Json> send_turn(Routing& record, HouseExchange& exchange, const Json& request);

}  // namespace tolva::routing
