/*
 * Asks the House about a frozen turn by its id and payload digest, and passes the answer on only
 * once check_turn_receipts finds it consistent with that turn.
 */
#include "src/routing/turn_status.hpp"

#include "src/base/digest.hpp"
#include "src/routing/turn_receipts.hpp"

namespace tolva::routing {

Result<Json> query_turn_status(HouseExchange& exchange, const Frozen& turn) {
  Json request = base::envelope("RC_TURN_STATUS_V1");
  request["turn_id"] = turn.turn_id;
  request["payload_sha256"] = turn.payload_sha256;
  auto answer = exchange_with_house(exchange, std::move(request));
  if (!answer) return answer;
  if (auto checked = check_turn_receipts(turn, *answer); !checked) return fail("TURN_STATUS_AMBIGUOUS:" + checked.error());
  return answer;
}

}  // namespace tolva::routing
