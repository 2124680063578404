#pragma once

// The outgoing actions that never reach the mail provider: the history ("outgoing_status"), the saved
// drafts ("outgoing_drafts", "outgoing_draft_read"), a saved draft's download ("outgoing_draft_export"),
// the abandoning of a prepared operation ("outgoing_abandon") and every "outgoing_legacy_" action. They
// need the owner's authority only, so the window can show history and drafts while no account is
// selected or reachable.
//
// Codes: the gate's; the engine's stored open failure; "TRANSMIT_OUTGOING_ACCOUNT_CHANGED";
// "TRANSMIT_OUTGOING_" + an engine or type code; those of the earlier drafts (earlier_drafts.hpp).

#include "src/base/json.hpp"
#include "src/base/owner_gate.hpp"
#include "src/base/result.hpp"
#include "src/gmail/gmail_state.hpp"
#include "src/outgoing/outgoing_side.hpp"

namespace tolva::outgoing {

inline constexpr std::string_view kAccountChanged = "TRANSMIT_OUTGOING_ACCOUNT_CHANGED";

Result<base::Json> handle_outgoing_local(const gmail::SharedGmail& gmail, OutgoingSide& side,
                                         const base::Json& request, const base::SharedOwnerGate& gate);

}  // namespace tolva::outgoing
