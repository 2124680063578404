#pragma once

// The secret kept in the keyring for each account: its refresh token with the facts it was issued for,
// as compact JSON in this member order: schema "TOLVA_GMAIL_REFRESH_V2", scope (the two Gmail scopes),
// client_fingerprint, account_id, address, refresh_token.

#include <string_view>

#include "src/base/result.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/secret_text.hpp"

namespace tolva::gmail {

inline constexpr std::string_view kRefreshSchema = "TOLVA_GMAIL_REFRESH_V2";

// `refresh_record_json`. Failure: "Gmail connection could not be prepared for your keyring."
Result<SecretText> refresh_record_json(std::string_view client_id, const Account& account,
                                       std::string_view refresh_token);

// `read_refresh_record`: the refresh token when the record is exactly the one for this client and account.
// Every refusal: "Reconnect this Gmail account to grant read and send access. Your saved connection and
// local mail have been preserved."
Result<SecretText> read_refresh_record(std::string_view text, std::string_view client_id, const Account& account);

}  // namespace tolva::gmail
