#pragma once

// Routing receipts: each receipt's digest over its RFC 8785 canonical form, and the check of a sent
// turn's whole receipt chain against the turn as it was frozen before sending.

#include <string>

#include "src/base/json.hpp"
#include "src/base/result.hpp"

namespace tolva::house {

// The digest a receipt must carry: `digest` of base::write_jcs of the receipt without its top-level
// receipt_sha256. "RC_RECEIPT_OBJECT_REQUIRED" for a non-object; the canonical writer's
// "RC_JCS_UNSUPPORTED_NUMBER", "RC_JCS_DEPTH" or "RC_JCS_STRING".
Result<std::string> receipt_digest(const base::Json& receipt);

// The receipt digest check: receipt_digest, then "RC_RECEIPT_HASH_MISMATCH" unless receipt_sha256 is a
// string equal to it.
Status check_receipt_digest(const base::Json& receipt);

// `validate_send_receipts`: checks the answer's receipts array against the frozen turn (turn_id,
// payload_sha256, expected_route, decision_context, expected_lease_id and optionally payload): every
// receipt's schema, digest, order and id; the send receipts against the frozen turn; the consent grant
// against its decision; the links between send receipts with their shared members; and the lease and
// handoff evidence of the terminal outcome. Receipts that are absent are not required. The first
// failure is answered (the codes are listed beside each step in the source).
Status validate_send_receipts(const base::Json& frozen, const base::Json& answer);

}  // namespace tolva::house
