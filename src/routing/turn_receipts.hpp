#pragma once

// The check of one turn's House answer against the turn as it was frozen before sending: every receipt
// bound to the frozen turn id, route, scope, consent record and payload digest; the chain grant,
// authorization, (intent,) dispatch and terminal present and in journal order where the answer claims
// the turn went out; and the answer's status and failure consistent with the receipts. Pure.

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/routing/store_files.hpp"

namespace tolva::routing {

// Runs on an answer the exchange already accepted. Answers nothing, or the first failing code:
// TURN_LEASE_PRECONDITION_UNKNOWN, the receipt chain validator's text, TURN_BINDING_MISMATCH,
// TURN_RECEIPTS_MISSING, TURN_DISPATCH_OUTCOME_UNKNOWN, TURN_RECEIPT_BINDING_MISMATCH, TURN_SCOPE_MISMATCH,
// TURN_CONSENT_MISMATCH, TURN_PAYLOAD_MISMATCH, MULTIPLE_DISPATCH_RECEIPTS, DISPATCH_AUTHORIZATION_MISSING,
// DISPATCH_CONSENT_MISSING, DISPATCH_OUTCOME_CONFLICT, TERMINAL_FAILURE_CODE_CONFLICT,
// BLOCKED_RECEIPT_MISSING, PROVIDER_FAILURE_ROTATION_CONFLICT, REFUSAL_ROTATION_CONFLICT,
// EXHAUSTION_BRAIN_MISMATCH, EXHAUSTION_LEASE_END_MISSING, EXHAUSTION_TERMINAL_MISSING,
// EXHAUSTION_EVIDENCE_MISSING, ACCEPTANCE_BLOCKED_CONFLICT, TERMINAL_RECEIPT_MISSING,
// TERMINAL_DISPATCH_MISSING, TERMINAL_ORDER_CONFLICT, ANSWER_OUTCOME_CONFLICT, TERMINAL_STATUS_CONFLICT.
Status check_turn_receipts(const Frozen& turn, const Json& answer);

}  // namespace tolva::routing
