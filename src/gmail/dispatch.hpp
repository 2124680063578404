#pragma once

// The answer to the page's Gmail panel (`tolva_gmail`): the actions "state", "connect" {address, name,
// category}, "cancel" {flow_id} and "disconnect" {account_id}. Every other request answers "Gmail request
// not understood.". Runs inside a blocking job; may block on the Gmail lock, the Gmail folder, the
// keyring and the browser launch.

#include <string_view>

#include "src/base/json.hpp"
#include "src/base/owner_gate.hpp"
#include "src/base/result.hpp"
#include "src/gmail/gmail_state.hpp"

namespace tolva::gmail {

inline constexpr std::string_view kRequestNotUnderstood = "Gmail request not understood.";
inline constexpr std::string_view kMainWindowOnly = "Gmail setup is available only in the main Tolva window.";
inline constexpr std::string_view kFinishLocalSetup = "Finish your local Tolva setup before connecting Gmail.";
inline constexpr std::string_view kNoLongerWaiting = "That account setup is no longer waiting.";

// `dispatch_gmail_request`: `window_label` is the calling window's label, `request` the page's request,
// `setup_complete` the core setup gate the command layer took, `gate` the request's owner gate. The
// value resolves the page's call, the error text rejects it.
Result<base::Json> dispatch_gmail_request(const SharedGmail& gmail, std::string_view window_label,
                                          const base::Json& request, bool setup_complete,
                                          const base::SharedOwnerGate& gate);

}  // namespace tolva::gmail
