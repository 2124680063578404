#pragma once

// Removing one saved Gmail account from this computer: its keyring credential, its entry in
// accounts.json, everything the Gmail state learned under the old configuration, and a setup still
// running for the same address. Mail at the provider is not touched.

#include <string_view>

#include "src/base/json.hpp"
#include "src/base/owner_gate.hpp"
#include "src/base/result.hpp"
#include "src/gmail/gmail_state.hpp"

namespace tolva::gmail {

inline constexpr std::string_view kNoLongerSaved = "That Gmail connection is no longer saved.";

// `disconnect_gmail_account`: the fresh State answer, or the failure text. The whole change holds the
// Gmail lock; the owner gate runs inside it.
Result<base::Json> disconnect_gmail_account(Gmail& gmail, std::string_view account_id,
                                            const base::SharedOwnerGate& gate);

}  // namespace tolva::gmail
