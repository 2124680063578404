#pragma once

// The two actions that can lead to a sent message. outgoing_prepare freezes what the owner wrote into a
// new PREPARED operation and answers the exact preview with a confirmation token; outgoing_confirm checks
// that token and hands the operation to the engine's send, which posts it once through the mail provider.
// The handler only gathers and checks the inputs, calls the engine in a fixed order and shapes the
// answer; the engine owns the journal, the token and the delivery states.
//
// Codes of its own: "TRANSMIT_OUTGOING_JOURNAL_HELD", "TRANSMIT_OUTGOING_REQUEST_HELD",
// "TRANSMIT_OUTGOING_KIND_CHANGED", "TRANSMIT_OUTGOING_SOURCE_UNAVAILABLE",
// "TRANSMIT_OUTGOING_SOURCE_CHANGED", "TRANSMIT_OUTGOING_BUSY", "TRANSMIT_OUTGOING_BLOB_UNAVAILABLE",
// "TRANSMIT_OUTGOING_BLOB_CHANGED"; "TRANSMIT_OUTGOING_" + an engine or type code; the texts of the
// gate, the authority check, the private file read, the authorized Gmail call and the reply source pass
// through unchanged.

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/gmail/gmail_state.hpp"
#include "src/outgoing/outgoing_authority.hpp"
#include "src/outgoing/outgoing_side.hpp"

namespace tolva::outgoing {

Result<base::Json> handle_outgoing_delivery(const gmail::SharedGmail& gmail, OutgoingSide& side,
                                            const base::Json& request, const SharedAuthority& authority);

}  // namespace tolva::outgoing
