#pragma once

// The two steps of the delivery path that talk to the mail provider for the engine. A reply or forward's
// source message is read again, straight from the provider, into the context that is frozen into the
// operation (at prepare, and again just before the send). The delivery step proves the account and the
// source once more, posts the message once, and reports the provider's ids or why the outcome is not
// known; it never retries.

#include <string_view>

#include "src/base/result.hpp"
#include "src/gmail/secret_text.hpp"
#include "src/outgoing/outgoing_authority.hpp"
#include "src/outgoing/send.hpp"

namespace tolva::outgoing {

inline constexpr std::string_view kReplyUnavailable = "TRANSMIT_OUTGOING_REPLY_UNAVAILABLE";

// `resolve_reply_source`: the fresh context of the source, or the authority check's text, the message
// read's texts, "TRANSMIT_OUTGOING_SOURCE_CHANGED" (another revision), "TRANSMIT_OUTGOING_REPLY_UNAVAILABLE"
// (a reply to a message the read side marks not eligible), "TRANSMIT_OUTGOING_REQUEST_HELD" (the view
// lacks one of its texts), "TRANSMIT_OUTGOING_" + a context code.
Result<ContextData> resolve_reply_source(const SharedAuthority& authority, const AccountData& account,
                                         std::string_view provider_message_id, std::string_view source_revision,
                                         bool reply);

// `deliver_through_gmail`: the delivery step the engine's send calls once, bound to the authority and
// the account's access token. A thread id goes to the provider only for a REPLY with a frozen context.
DeliveryStep deliver_through_gmail(SharedAuthority authority, gmail::SecretText access_token);

}  // namespace tolva::outgoing
