#pragma once

// `dispatch_outgoing_request`: the one entry of the outgoing side of the Transmit window, run by
// `tolva_transmit` on the blocking pool for every "outgoing_" request. It checks the request and the
// caller's standing, then sends the owner-local actions (history, saved drafts, exports, abandon, earlier
// drafts) to their handler under the owner gate alone, and the delivery and attachment actions to theirs
// under an `OutgoingAuthority` built for the call.
//
// Codes of its own steps: "TRANSMIT_OUTGOING_REQUEST_HELD", "TRANSMIT_OUTGOING_WINDOW_HELD" (a window key
// that is empty, over 128 bytes or holds a control character), the gate's codes,
// "TRANSMIT_OUTGOING_NATIVE_OWNER_REQUIRED" (no usable outgoing owner binding), the scope's codes; then
// those of the handler the action goes to.

#include "src/base/json.hpp"
#include "src/base/owner_gate.hpp"
#include "src/base/result.hpp"
#include "src/gmail/gmail_state.hpp"

namespace tolva::outgoing {

inline constexpr std::string_view kWindowHeld = "TRANSMIT_OUTGOING_WINDOW_HELD";
inline constexpr std::string_view kNativeOwnerRequired = "TRANSMIT_OUTGOING_NATIVE_OWNER_REQUIRED";

Result<base::Json> dispatch_outgoing_request(const gmail::SharedGmail& gmail, const base::Json& request,
                                             const base::SharedOwnerGate& gate);

// A window key or owner binding of 1 to `max_bytes` bytes of UTF-8 without a control character.
bool is_plain_key(std::string_view text, std::size_t max_bytes);

}  // namespace tolva::outgoing
