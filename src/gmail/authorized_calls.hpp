#pragma once

// Every provider call made for a saved account: the account's refresh record in the keyring becomes a
// fresh access token, the token is proved to still belong to the saved address, the one call is made,
// and its result is accepted only when the Gmail configuration did not change while it ran. The caller's
// authority check runs between all steps, never while the Gmail lock is held.

#include <functional>
#include <string_view>

#include "src/base/result.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/check.hpp"
#include "src/gmail/gmail_state.hpp"

namespace tolva::gmail {

inline constexpr std::string_view kConnectAccountFirst = "Connect this Gmail account before reading its inbox.";
inline constexpr std::string_view kTokenOfOtherAccount =
    "This saved Gmail connection belongs to a different account. Disconnect it and reconnect the account you "
    "want.";
inline constexpr std::string_view kChangedWhileReading = "The Gmail connection changed while reading. Try again.";
inline constexpr std::string_view kLocalConfigHeld = "TRANSMIT_LOCAL_GMAIL_CONFIG_HELD";

// The call made with the access token. Its value is the caller's to keep (captured by the callable); it
// counts only when with_gmail_access answers the account.
using AccessCall = std::function<Status(std::string_view access_token)>;

// `with_gmail_access`: the account as found at the start, or the first failure text. A refresh token the
// provider rotates is written back to the keyring as soon as the refresh succeeded (while the account
// configuration is still the one the call started with), so no later failure can lose it.
Result<Account> with_gmail_access(Gmail& gmail, std::string_view account_id, const Check& authority_check,
                                  const AccessCall& call);

// `load_local_gmail_config`: the configuration scope, 64 lower-case hex characters that change whenever
// the registration file, the account list or the configuration generation changes.
Result<std::string> load_local_gmail_config(Gmail& gmail);

}  // namespace tolva::gmail
