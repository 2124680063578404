#pragma once

// Confirm, send and abandon: the three operations that move a PREPARED operation to its end.
//
// SENDING is durable before the provider is called; the delivery step is called at most once; an outcome
// that is not proven (a failed or faulting delivery, a bad provider answer, lost authority, a lost journal
// session, a failed final write) becomes UNKNOWN with its reason and is never sent again by anything here.
// After SENDING is written a send answers a receipt, never a code (but for "SERIALIZE", which this
// writer cannot produce).
//
// Codes before SENDING (nothing sent, file unchanged): "INVALID_CONFIRMATION_FORMAT",
// "LIVE_AUTHORITY_WITHDRAWN", "OWNER_AUTHORITY_WITHDRAWN", "INVALID_OPERATION_ID", "INVALID_NATIVE_ACCOUNT",
// "ACCOUNT_IDENTITY_CHANGED", "OPERATION_NOT_PREPARED", the confirmation check's codes, the journal's and
// "ENGINE_SESSION_REPLACED".

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "src/base/owner_gate.hpp"
#include "src/base/result.hpp"
#include "src/outgoing/prepare.hpp"

namespace tolva::outgoing {

struct ProviderIds {
  std::string message_id;
  std::string thread_id;
};

// Hands a copy of the frozen operation to the mail provider once: the provider's ids, or why the outcome
// is not known (AUTHORITY_WITHDRAWN, TRANSPORT_AMBIGUOUS, INVALID_PROVIDER_RECEIPT). Never retries.
using DeliveryStep = std::function<std::expected<ProviderIds, FailureReason>(const FrozenData& frozen)>;

// Checks a confirmation under the journal lock and changes nothing; answers what to hand to the send.
Result<ConfirmRequest> confirm_operation(const OutgoingEngine& engine, std::string_view operation_id,
                                          std::string_view preview_sha256, std::string_view confirm_token,
                                          const ConfirmBinding& binding, std::uint64_t now,
                                          const LiveAuthority& authority);

// Checks everything again, writes SENDING, calls `deliver` at most once and records SENT or UNKNOWN.
Result<DeliveryReceipt> send_operation(OutgoingEngine& engine, const ConfirmRequest& request,
                                        const ConfirmBinding& binding, std::uint64_t now,
                                        const LiveAuthority& authority, const DeliveryStep& deliver);

// Drops a PREPARED operation of the given account.
Result<DeliveryReceipt> abandon_operation(const OutgoingEngine& engine, std::string_view operation_id,
                                           const AccountData& account, const base::OwnerGate& gate);

}  // namespace tolva::outgoing
