/*
 * Decides whether a routing request may go out and whether the answer to it is acceptable. Both
 * are held to the embedded schema first and then to what a schema cannot say: a digest over
 * another member, equality between members, agreement of answer and request, order among receipts.
 * The functions keep no state and return at the first failure, so the order of the steps decides
 * which code a caller sees. For a sent turn the request is also the reference its receipt chain is
 * compared with.
 */
#include "src/house_client/routing_checks.hpp"

#include <array>
#include <optional>

#include "src/base/digest.hpp"
#include "src/house_client/routing_receipts.hpp"
#include "src/house_client/routing_schemas.hpp"

namespace tolva::house {

using base::member_or_null;
namespace {

using base::Json;


bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

constexpr std::array<std::string_view, 7> kRequestKinds = {
    "RC_GET_STATE_V1",   "RC_SEND_TURN_V1",   "RC_REVOKE_CONSENT_V1", "RC_ROTATE_BRAIN_V1",
    "RC_SET_CONSENT_V1", "RC_END_SESSION_V1", "RC_TURN_STATUS_V1"};

bool is_send_receipt(const Json& type) {
  return is_text(type, "ROUTE_SEND_AUTHORIZED_V1") || is_text(type, "ROUTE_DISPATCH_INTENT_V1") ||
         is_text(type, "ROUTE_DISPATCH_V1") || is_text(type, "ROUTE_TURN_TERMINAL_V1");
}

// A consent grant for a session or for good is not bound to any one turn.
bool is_standing_grant(const Json& receipt) {
  const Json& scope = member_or_null(receipt, "scope");
  return is_text(member_or_null(receipt, "receipt_type"), "ROUTE_CONSENT_GRANTED_V1") &&
         (is_text(scope, "THIS_SESSION") || is_text(scope, "FOREVER"));
}

}  // namespace

bool is_read_only_request(const Json& request) {
  const Json& schema = member_or_null(request, "schema");
  return is_text(schema, "RC_GET_STATE_V1") || is_text(schema, "RC_TURN_STATUS_V1");
}

Status validate_request(const Json& request) {
  const Json& schema = member_or_null(request, "schema");
  std::string_view kind;
  for (std::string_view known : kRequestKinds) {
    // kind views the constant table rather than the request, and stays empty for a missing,
    // non-string or unlisted schema.
    if (is_text(schema, known)) kind = known;
  }
  if (kind.empty()) return fail("RC_UNKNOWN_REQUEST");
  if (auto ok = validate_definition(kind, request); !ok) return ok;
  if (kind == "RC_SEND_TURN_V1") {
    // The schema has made payload a string and payload_sha256 a digest text.
    const Json& payload = member_or_null(request, "payload");
    if (!is_text(member_or_null(request, "payload_sha256"), base::digest(payload.get_ref<const std::string&>()))) {
      return fail("PAYLOAD_DIGEST_MISMATCH");
    }
    if (!base::json_equal(member_or_null(request, "expected_route"),
                          member_or_null(member_or_null(request, "decision_context"), "route"))) {
      return fail("CONSENT_ROUTE_MISMATCH");
    }
  }
  return {};
}

Status validate_response(const Json& request, const Json& answer) {
  if (auto ok = validate_definition("RC_RESPONSE_V1", answer); !ok) return ok;
  if (!base::json_equal(member_or_null(answer, "request_id"), member_or_null(request, "request_id"))) {
    return fail("RC_ACK_REQUEST_MISMATCH");
  }
  const Json& status = member_or_null(answer, "status");
  const Json& failure = member_or_null(answer, "failure");
  if ((is_text(status, "FAILED_OPEN") || is_text(status, "BLOCKED")) && failure.is_null()) {
    return fail("RC_FAILURE_MISSING");
  }
  // An answer without cloud_bytes_sent fails like one that says true: a blocked turn has to state
  // false.
  if (is_text(status, "BLOCKED") && !base::json_equal(member_or_null(failure, "cloud_bytes_sent"), Json(false))) {
    return fail("RC_BLOCKED_DISPATCH_CONFLICT");
  }

  const Json& request_turn = member_or_null(request, "turn_id");
  // Empty until the first receipt, so a sequence may start at 0; after that 4, 7 passes and 4, 7,
  // 7 fails on the third.
  std::optional<std::uint64_t> previous;
  for (const Json& receipt : member_or_null(answer, "receipts")) {
    if (is_send_receipt(member_or_null(receipt, "receipt_type"))) {
      // The digest is recomputed here for the four send receipts whatever the request kind;
      // validate_send_receipts below repeats it for every receipt of a sent turn.
      if (auto ok = check_receipt_digest(receipt); !ok) return ok;
    }
    auto seq = base::json_as_u64(member_or_null(receipt, "journal_seq"));
    if (!seq) return fail("RC_RECEIPT_SEQUENCE");
    if (previous && *seq <= *previous) return fail("RC_RECEIPT_ORDER");
    previous = seq;
    const Json& receipt_turn = member_or_null(receipt, "turn_id");
    // Turns are compared when both sides name one; a null on either side, or a standing grant,
    // skips the comparison.
    if (!is_standing_grant(receipt) && !request_turn.is_null() && !receipt_turn.is_null() &&
        !base::json_equal(request_turn, receipt_turn)) {
      return fail("RC_RECEIPT_TURN_MISMATCH");
    }
  }
  if (is_text(member_or_null(request, "schema"), "RC_SEND_TURN_V1")) {
    if (auto ok = validate_send_receipts(request, answer); !ok) return ok;
  }
  return {};
}

}  // namespace tolva::house
