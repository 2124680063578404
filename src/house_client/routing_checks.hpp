#pragma once

// The desktop's own checks of the routing wire, on top of the embedded schemas: every routing request
// before it leaves, and every House answer to one.

#include "src/base/json.hpp"
#include "src/base/result.hpp"

namespace tolva::house {

// `validate_request`: "RC_UNKNOWN_REQUEST" unless schema names one of the seven request kinds; then the
// kind's definition (RC_SCHEMA_MISMATCH:<kind>); for RC_SEND_TURN_V1 the payload digest
// ("PAYLOAD_DIGEST_MISMATCH") and expected_route equal to the decision's route ("CONSENT_ROUTE_MISMATCH").
Status validate_request(const base::Json& request);

// RC_GET_STATE_V1 and RC_TURN_STATUS_V1 only read the House; every other request, a missing schema
// included, changes its record (a turn dispatched, consent set or revoked, the brain rotated, a session
// ended).
bool is_read_only_request(const base::Json& request);

// `validate_response`: the answer must be an RC_RESPONSE_V1 (RC_SCHEMA_MISMATCH:RC_RESPONSE_V1) echoing the
// request's request_id ("RC_ACK_REQUEST_MISMATCH"); FAILED_OPEN and BLOCKED carry a failure
// ("RC_FAILURE_MISSING"), BLOCKED one that sent no cloud bytes ("RC_BLOCKED_DISPATCH_CONFLICT"); send
// receipts carry their digest; journal_seq rises ("RC_RECEIPT_SEQUENCE", "RC_RECEIPT_ORDER"); receipts of
// a turn name the request's turn ("RC_RECEIPT_TURN_MISMATCH"); an RC_SEND_TURN_V1 answer's receipt chain
// passes validate_send_receipts against the request.
Status validate_response(const base::Json& request, const base::Json& answer);

}  // namespace tolva::house
