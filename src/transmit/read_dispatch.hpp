#pragma once

// The Transmit read dispatcher: the read side of `tolva_transmit`, run as one blocking job per request.
// It checks that the caller still holds mail authority, loads the local Gmail source (the app
// registration and the account list) under the Gmail lock, and makes one read snapshot: the source it
// read from, an inventory object per saved account and what the action fetched. The answer composition
// turns the snapshot into the page's answer; the dispatcher never answers the page and writes no file.
//
// Between reads the Gmail state keeps three read tables (previews, cursors, attachments); the Gmail lock
// is held only for the source load and for each single look-up or change of a table, never while the
// provider, the keyring or the drafts store is used.

#include <string_view>

#include "src/base/json.hpp"
#include "src/base/owner_gate.hpp"
#include "src/base/result.hpp"
#include "src/gmail/gmail_state.hpp"
#include "src/transmit/source_snapshot.hpp"

namespace tolva::transmit {

inline constexpr std::string_view kOutgoingWindowHeld = "TRANSMIT_OUTGOING_WINDOW_HELD";
inline constexpr std::string_view kMainWindowRequired = "TRANSMIT_MAIN_WINDOW_REQUIRED";
inline constexpr std::string_view kSetupRequired = "TRANSMIT_SETUP_REQUIRED";
inline constexpr std::string_view kAccountUnavailable = "TRANSMIT_ACCOUNT_UNAVAILABLE";

// `dispatch_transmit_read`: the snapshot of one read, or the first failure: "TRANSMIT_OUTGOING_WINDOW_HELD"
// (a window key that is empty, over 128 bytes or holds a control character), the gate's code,
// "TRANSMIT_MAIN_WINDOW_REQUIRED", "TRANSMIT_REQUEST_HELD", "TRANSMIT_SETUP_REQUIRED", the registration
// and account list texts, "TRANSMIT_LOCAL_GMAIL_CONFIG_HELD" (registration bytes that are not JSON),
// "TRANSMIT_ACCOUNT_UNAVAILABLE" (an account id that names no saved account), "TRANSMIT_SOURCE_CHANGED"
// (a request naming what an older source or read showed), and the texts of the page, folder, attachment,
// message and drafts steps. The command layer rejects the call with the text and advances the session.
Result<LocalGmailSnapshot> dispatch_transmit_read(const gmail::SharedGmail& gmail, std::string_view window_label,
                                                  const base::Json& request, bool setup_complete,
                                                  const base::MailWindowContext& context);

}  // namespace tolva::transmit
