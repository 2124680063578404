#pragma once

// Earlier drafts: the reply drafts of the Transmit drafts store, shown by the outgoing window as
// historical, read-only records that can be read and downloaded but never sent from here. They are shown
// only while the store's legacy principal record approves the store, as it now is, for the current
// native owner. A store holding drafts without that approval is imported by the owner in two steps: a
// prepare answers the store's digest, its draft count and a short-lived handle with a confirmation token
// (kept in memory, bound to the window, 120 s), and a confirm with exactly those values records the
// approval. The listing, reading and export roads write nothing.
//
// Codes: the gate's; "TRANSMIT_OUTGOING_NATIVE_OWNER_REQUIRED"; "TRANSMIT_STORAGE_CUSTODY" (the drafts
// folder cannot be tested or made); check_private_dir's texts; "TRANSMIT_LEGACY_IMPORT_REQUIRED";
// "TRANSMIT_LEGACY_IMPORT_NOT_REQUIRED"; "TRANSMIT_LEGACY_DRAFT_HELD"; "TRANSMIT_LEGACY_EXPORT_TOO_LARGE";
// "TRANSMIT_STORAGE_CHANGED"; "TRANSMIT_OUTGOING_REQUEST_HELD" (the blob store lock is poisoned);
// "TRANSMIT_LEGACY_CONFIRM_HELD"; the private file read's texts and the drafts store's codes.

#include <chrono>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/owner_gate.hpp"
#include "src/base/result.hpp"
#include "src/gmail/gmail_state.hpp"
#include "src/outgoing/outgoing_side.hpp"

namespace tolva::outgoing {

inline constexpr std::chrono::seconds kLegacyImportWindow{120};
inline constexpr std::size_t kLegacyExportLimit = 1'048'576;

// The views of the stored drafts, in their order; a draft's id is bound to the owner binding and to
// every stored field of the draft.
base::Json legacy_draft_views(const base::Json& drafts, std::string_view owner_binding);

Result<base::Json> handle_earlier_drafts(const gmail::SharedGmail& gmail, OutgoingSide& side,
                                         const base::Json& request, const base::SharedOwnerGate& gate);

}  // namespace tolva::outgoing
