#pragma once

// What became of one frozen turn: an RC_TURN_STATUS_V1 to the House, believed only when its receipts
// tell a coherent story about that turn. Serves the status command, a repeated send of a frozen message
// and the recovery after a send whose outcome could not be established. The caller holds the House lock
// and the routing lock.

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/routing/house_exchange.hpp"
#include "src/routing/store_files.hpp"

namespace tolva::routing {

// The House's answer, the exchange's error text unchanged (recorded as read-only, never ambiguous), or
// "TURN_STATUS_AMBIGUOUS:" followed directly by the receipt check's code.
Result<Json> query_turn_status(HouseExchange& exchange, const Frozen& turn);

}  // namespace tolva::routing
