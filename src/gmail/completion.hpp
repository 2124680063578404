#pragma once

// Completing a connection once the browser returned an authorization code: exchange the code, make sure
// the provider signed in the very address the owner entered, store the account's refresh record in the
// keyring, save the account and mark the setup CONNECTED. Every step re-checks that the setup is still
// current; a keyring write that cannot be followed through is put back as it was found.

#include <optional>
#include <string_view>

#include "src/base/result.hpp"
#include "src/gmail/connection.hpp"
#include "src/gmail/secret_text.hpp"

namespace tolva::gmail {

inline constexpr std::string_view kCredentialReviewRequired = "GMAIL_SETUP_CREDENTIAL_REVIEW_REQUIRED";
inline constexpr std::string_view kDifferentAccountSignedIn =
    "Google signed in a different account. Connect again and choose the email address you entered.";

// `complete_gmail_connection`: nothing, or the failure text the setup thread turns into the setup's end.
Status complete_gmail_connection(SetupContext& context, std::string_view code);

// `restore_credential`: puts back `previous` (or deletes the item when there was none), but only while
// the item still holds exactly `written`. Every failure: kCredentialReviewRequired. The Gmail lock is held
// by the caller.
Status restore_credential(Gmail& gmail, std::string_view key, std::string_view written,
                          const std::optional<SecretText>& previous);

}  // namespace tolva::gmail
