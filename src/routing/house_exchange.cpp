/*
 * Sends a routing request to the House and accepts the answer only after checking it.
 * exchange_with_house validates the request, notes whether it changes state, sends it through
 * send_routing_request and gives the answer to check_routing_response. A failed call or a refused
 * answer leaves a code in the caller's HouseExchange, while the returned error keeps the
 * underlying text. The codes are found by searching that text for markers, so rewording an error
 * can change its code.
 */
#include "src/routing/house_exchange.hpp"

#include <algorithm>

#include "src/base/result.hpp"
#include "src/house_client/routing_checks.hpp"
#include "src/house_client/routing_schemas.hpp"

namespace tolva::routing {

using base::member_or_null;

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }


bool is_turn_receipt(std::string_view type) {
  return type == "ROUTE_SEND_AUTHORIZED_V1" || type == "ROUTE_SEND_BLOCKED_V1" || type == "ROUTE_DISPATCH_INTENT_V1" ||
         type == "ROUTE_DISPATCH_V1" || type == "ROUTE_TURN_TERMINAL_V1";
}

// The code of a failed answer check: the correlation and receipt markers, else an invalid answer.
std::string check_failure_code(std::string_view text) {
  // An answer did arrive by this point, so unlike failure_code_of this never reports
  // HOUSE_UNAVAILABLE; RC_ANSWER_DEPTH, for one, becomes HOUSE_RESPONSE_INVALID.
  if (contains(text, "RC_ACK_REQUEST_MISMATCH")) return "REQUEST_CORRELATION_MISMATCH";
  if (contains(text, "RC_RECEIPT")) return "RECEIPT_INVALID";
  return "HOUSE_RESPONSE_INVALID";
}

// The arrays and objects open at the deepest point of `value` (a scalar: 0).
std::size_t nesting_depth(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  // An object holding the array [1] gives 2, and an empty object still counts as 1.
  for (const Json& member : value) deepest = std::max(deepest, nesting_depth(member));
  return deepest + 1;
}

}  // namespace

std::string failure_code_of(std::string_view text) {
  // The narrow markers come first: RC_RECEIPT_ROUTE_MISSING also contains RC_ and would otherwise
  // end as HOUSE_RESPONSE_INVALID.
  if (contains(text, "RC_ACK_REQUEST_MISMATCH")) return "REQUEST_CORRELATION_MISMATCH";
  if (contains(text, "RC_RECEIPT")) return "RECEIPT_INVALID";
  if (text.starts_with("PROTOCOL:") || contains(text, "RC_") || contains(text, "$: ") || contains(text, "$.")) {
    return "HOUSE_RESPONSE_INVALID";
  }
  return "HOUSE_UNAVAILABLE";
}

Result<Json> send_routing_request(house::Desktop& desktop, Json request) {
  auto answer = desktop.routing_request(std::move(request));
  if (!answer) return fail(answer.error().display());
  return std::move(*answer);
}

Status check_routing_response(const Json& request, const Json& answer) {
  // The routing reply and the stores carry House values a few levels below their own, and every reader
  // of the program stops at 127 levels: an answer nested nearly that deep could be taken but never shown.
  if (nesting_depth(answer) > kRoutingAnswerDepth) return fail("RC_ANSWER_DEPTH");
  if (auto valid = house::validate_response(request, answer); !valid) return valid;
  if (member_or_null(answer, "status") == "HELD" && member_or_null(answer, "failure").is_null()) {
    return fail("RC_FAILURE_MISSING");
  }
  const std::string request_schema = member_or_null(request, "schema").is_string()
                                         ? member_or_null(request, "schema").get<std::string>()
                                         : std::string();
  for (const Json& receipt : member_or_null(answer, "receipts")) {
    const Json& type_value = member_or_null(receipt, "receipt_type");
    const std::string type = type_value.is_string() ? type_value.get<std::string>() : std::string();
    const bool turn = is_turn_receipt(type);
    const bool granted = type == "ROUTE_CONSENT_GRANTED_V1";
    if (turn || granted || type == "ROUTE_CONSENT_REVOKED_V1") {
      if (!house::validate_definition("route", member_or_null(receipt, "route"))) return fail("RC_RECEIPT_ROUTE_MISSING");
    }
    bool needs_turn = false;
    if (turn && type != "ROUTE_SEND_BLOCKED_V1") {
      needs_turn = true;
    } else if (type == "ROUTE_SEND_BLOCKED_V1") {
      // A blocked send may come without a turn, except in reply to a status or send request. A
      // turn_id that is present must be well formed in either case.
      needs_turn = request_schema == "RC_TURN_STATUS_V1" || request_schema == "RC_SEND_TURN_V1" ||
                   !member_or_null(receipt, "turn_id").is_null();
    } else if (granted) {
      // A ONCE grant without a turn_id fails with RC_RECEIPT_TURN_MISSING, while a FOREVER grant
      // passes without one.
      needs_turn = member_or_null(receipt, "scope") == "ONCE";
    }
    if (needs_turn && !house::validate_definition("id", member_or_null(receipt, "turn_id"))) {
      return fail("RC_RECEIPT_TURN_MISSING");
    }
  }
  return {};
}

Result<Json> exchange_with_house(HouseExchange& exchange, Json request) {
  if (auto valid = house::validate_request(request); !valid) return propagate(valid);
  const bool state_changing = !house::is_read_only_request(request);
  // Set before the call, since a request that fails may still have reached the House.
  if (state_changing) exchange.mutation_sent = true;
  // The call consumes request, and the answer check needs it afterwards.
  const Json sent = request;
  auto answer = send_routing_request(*exchange.desktop, std::move(request));
  if (!answer) {
    // A later success in the same exchange does not clear this code.
    exchange.failure_code = failure_code_of(answer.error());
    // A failed read leaves nothing in doubt; after a failed change the House may or may not have
    // acted.
    exchange.failure_ambiguous = state_changing;
    return answer;
  }
  if (auto checked = check_routing_response(sent, *answer); !checked) {
    exchange.failure_code = check_failure_code(checked.error());
    exchange.failure_ambiguous = state_changing;
    return propagate(checked);
  }
  exchange.house_answers.push_back(*answer);
  return answer;
}

}  // namespace tolva::routing
