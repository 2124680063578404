#pragma once

// Reading one message of a saved account in full: the provider resource becomes the completed local
// message view (the converted view plus its public id, account, digests, attachment list and revisions),
// and every attachment of the message is recorded in the Gmail state's attachment table for the
// attachment read and the outgoing side. The caller's authority check runs before and after every
// provider call.

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/gmail/check.hpp"
#include "src/gmail/gmail_state.hpp"

namespace tolva::transmit {

inline constexpr std::string_view kMessageHeld = "TRANSMIT_LOCAL_GMAIL_MESSAGE_HELD";
inline constexpr std::size_t kMaxAttachmentRecords = 256;

// The hex SHA-256 of "BRASK.TOLVA/LOCAL_GMAIL/message/v1|<account id>|<provider id>", without a prefix:
// the one id of a message, shared by its preview row and its full view, which add "mail-" where they show it.
std::string projection_digest(std::string_view account_id, std::string_view provider_message_id);

// `read_local_gmail_message`: the completed view, or the first failure: "TRANSMIT_LOCAL_GMAIL_MESSAGE_HELD"
// (an unusable provider id, before anything is loaded), the account access texts (unknown account, another
// signed-in account, a connection that changed while reading), the conversion codes,
// "TRANSMIT_LOCAL_GMAIL_SOURCE_CHANGED" (the configuration scope moved during the read), the authority
// check's text. A rotated refresh token is stored as soon as the provider hands it out. The message's
// earlier attachment records are replaced by the ones of this read; when the table is full, records of
// other messages make room (smallest ids first), never the ones this read has just written.
Result<base::Json> read_local_gmail_message(gmail::Gmail& gmail, std::string_view account_id,
                                            std::string_view provider_message_id, const gmail::Check& authority_check);

}  // namespace tolva::transmit
