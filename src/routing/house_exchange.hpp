#pragma once

// The one road of every routing request to the House: the request check, the signed call through the
// House client, the desktop's own check of the answer, and the record of what happened in the command's
// `HouseExchange`. The caller holds the House lock (and then the routing lock) for the whole command.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/house_client/house_client.hpp"

namespace tolva::routing {

using base::Json;

// One per routing command. `failure_code` is one of REQUEST_CORRELATION_MISMATCH, RECEIPT_INVALID,
// HOUSE_RESPONSE_INVALID, HOUSE_UNAVAILABLE; `failure_ambiguous` goes with it (the failed request was
// state-changing). `mutation_sent` turns true once a state-changing request was handed to the client.
struct HouseExchange {
  explicit HouseExchange(house::Desktop& client) : desktop(&client) {}
  std::vector<Json> house_answers;
  std::optional<std::string> failure_code;
  bool failure_ambiguous = false;
  bool mutation_sent = false;
  house::Desktop* desktop;
};

// The failure code a House client's error text stands for.
std::string failure_code_of(std::string_view error_text);

// Desktop::routing_request; a House error comes back as its display text.
Result<Json> send_routing_request(house::Desktop& desktop, Json request);

// validate_response, then a HELD answer must carry a failure ("RC_FAILURE_MISSING"), the route and turn
// of the turn and consent receipts must be well formed ("RC_RECEIPT_ROUTE_MISSING",
// "RC_RECEIPT_TURN_MISSING"), and the answer may nest at most kRoutingAnswerDepth arrays and objects
// ("RC_ANSWER_DEPTH").
inline constexpr std::size_t kRoutingAnswerDepth = 120;
Status check_routing_response(const Json& request, const Json& answer);

// The request check (its text returned unchanged, nothing recorded), the call and the answer check. A
// failure records its code in `exchange` and returns the underlying text; an accepted answer is kept in
// `house_answers` and returned.
Result<Json> exchange_with_house(HouseExchange& exchange, Json request);

}  // namespace tolva::routing
