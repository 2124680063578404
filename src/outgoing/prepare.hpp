#pragma once

// Prepare and the confirmation token. A prepare freezes the owner's draft into a new PREPARED record and
// answers the exact preview with a token that expires; nothing reaches the mail provider. The token is an
// HMAC over the record's binding under a key that lives only in the memory of the engine that prepared
// it: it cannot outlive the process, move to another operation or preview, or be made from the files.
//
// Codes: "INVALID_CONFIRMATION_SCOPE", "INVALID_EXPIRY", "RANDOM_UNAVAILABLE", "JOURNAL_OPERATION_LIMIT",
// "OPERATION_NOT_PREPARED", "INVALID_NATIVE_ACCOUNT", "CONFIRMATION_BINDING_OR_EXPIRY",
// "INVALID_CONFIRMATION_TOKEN", "ACCOUNT_IDENTITY_CHANGED", "INVALID_OPERATION_ID",
// "LIVE_AUTHORITY_WITHDRAWN"; codes of the composition, journal and engine pass through.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.hpp"
#include "src/outgoing/composition.hpp"
#include "src/outgoing/engine.hpp"
#include "src/outgoing/owner_views.hpp"

namespace tolva::outgoing {

struct PreparedOperation {
  std::string operation_id;
  std::string preview_sha256;
  Preview preview;
  std::string confirm_token;
  std::uint64_t expires_at = 0;
};

struct ConfirmRequest {
  std::string operation_id;
  std::string preview_sha256;
  std::string confirm_token;
  bool operator==(const ConfirmRequest&) const = default;
};

// What the confirming window derives again from what it shows now.
struct ConfirmBinding {
  AccountData account;
  std::string window;
  std::optional<ContextData> context;
};

// Runs the live authority once; any refusal is "LIVE_AUTHORITY_WITHDRAWN".
Status check_live_authority(const LiveAuthority& authority);

Result<PreparedOperation> prepare_operation(const OutgoingEngine& engine, const AccountData& account,
                                             const std::optional<ContextData>& context, const DraftInput& draft,
                                             const std::vector<BlobData>& pool, const AttachmentPolicy& policy,
                                             std::string_view window, std::uint64_t now, std::uint64_t lifetime,
                                             const LiveAuthority& authority);

// The token's input: ["TOLVA_OUTGOING_CONFIRM_V1",owner,session,nonce,window,expires_at,operation_id,
// preview_sha256] as compact JSON.
std::string confirmation_token_input(const Record& record);
std::string confirmation_token(const OutgoingEngine& engine, const Record& record);

// The one check of a confirmation, run by confirm and again by send; the caller holds the journal lock.
Status check_confirmation(const OutgoingEngine& engine, const Record& record, const ConfirmRequest& request,
                                 const ConfirmBinding& binding, std::uint64_t now);

// Proves a fresh prepare against the journal before the window is answered; answers the token again.
Result<std::string> verify_prepared_operation(const OutgoingEngine& engine, const PreparedOperation& prepared,
                                               const ConfirmBinding& binding, std::uint64_t now,
                                               const LiveAuthority& authority);

// Preparing again from an earlier PREPARED operation of the same account (the generation may have moved).
Result<SavedDraft> load_resumable_operation(const OutgoingEngine& engine, std::string_view operation_id,
                                             const AccountData& account, const LiveAuthority& authority);
Result<std::vector<BlobData>> take_resumed_inputs(const OutgoingEngine& engine, std::string_view operation_id,
                                                   const AccountData& account, const LiveAuthority& authority);

// The account rule of a binding or a stored-record action: "INVALID_NATIVE_ACCOUNT" when it fails.
Status check_account_form(const AccountData& account);
// Id, address and connected_at equal (the generation may move): else "ACCOUNT_IDENTITY_CHANGED".
Status check_same_account(const AccountData& frozen, const AccountData& given);

}  // namespace tolva::outgoing
