#pragma once

// The "folders" and "attachment" reads. A folder list offers, per account, the provider's system labels
// the window knows (under our own display names) and two folders of our own, "ALL" and "ARCHIVE". An
// attachment read serves the data of one attachment of a message an earlier "message" read showed, only
// while the message, its revision and the local Gmail source are unchanged; its answer is finished here.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/gmail_state.hpp"
#include "src/transmit/source_snapshot.hpp"

namespace tolva::transmit {

inline constexpr std::string_view kFoldersHeld = "TRANSMIT_FOLDERS_HELD";
inline constexpr std::string_view kAttachmentSchema = "TOLVA_TRANSMIT_ATTACHMENT_V1";
inline constexpr std::size_t kMaxLabels = 10'000;

// `folder_label`: a provider label id to (folder id, display name); nothing for a label the window does
// not offer.
std::optional<std::pair<std::string, std::string>> folder_label(std::string_view label_id);

// The folders of the selected account (or of every saved account), in list order, each list ending with
// ALL and ARCHIVE. Codes: the access texts, "TRANSMIT_FOLDERS_HELD" (a malformed labels answer).
Result<std::vector<base::Json>> list_folders(gmail::Gmail& gmail, const LocalGmailSnapshot& snapshot,
                                             const base::Json& request, const std::vector<gmail::Account>& saved);

// The attachment answer ("TOLVA_TRANSMIT_ATTACHMENT_V1"). Codes: "TRANSMIT_SOURCE_CHANGED" (another
// source generation, a message or attachment revision that moved), "TRANSMIT_ATTACHMENT_HELD" (an unknown
// attachment, request fields that differ from its record, a record of another configuration or scope,
// over 5,242,880 bytes, nothing to fetch), "TRANSMIT_ATTACHMENT_SIZE_CHANGED", the data decoder's codes,
// the message read's and the access texts.
Result<base::Json> read_attachment(gmail::Gmail& gmail, const LocalGmailSnapshot& snapshot, const base::Json& request);

}  // namespace tolva::transmit
