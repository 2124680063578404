#pragma once

// Provider pages of the "inbox" and "search" reads: one page of the newest summaries of a folder (or of
// a search within it) for one or two saved accounts. Each summary becomes a preview row with a stable
// "mail-" id and its revisions, remembered in the preview table for later message reads. The provider's
// page tokens never reach the page: they stay in the cursor table behind an opaque "cursor-" id, valid
// for 300 seconds, for the same scope and source.
//
// The read dispatcher runs the three steps: `prepare_page` before its pass over the accounts,
// `read_account_page` for each account the page covers, `complete_page` after the pass.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/gmail_state.hpp"
#include "src/gmail/transport.hpp"
#include "src/transmit/source_snapshot.hpp"

namespace tolva::transmit {

inline constexpr std::string_view kCursorOffsetAmbiguous = "TRANSMIT_CURSOR_OFFSET_AMBIGUOUS";
inline constexpr std::string_view kPageAccountSelectionRequired = "TRANSMIT_PAGE_ACCOUNT_SELECTION_REQUIRED";
inline constexpr std::string_view kCursorHeld = "TRANSMIT_CURSOR_HELD";
inline constexpr std::string_view kPreviewHeld = "TRANSMIT_LOCAL_GMAIL_PREVIEW_HELD";

inline constexpr std::size_t kMaxPageAccounts = 2;
inline constexpr std::size_t kMaxPageSummaries = 40;
inline constexpr std::size_t kMaxCursors = 128;
inline constexpr std::chrono::seconds kCursorLifetime{300};

// Account id -> the provider's token of the account's next page, for the accounts that have one.
using NextTokens = std::map<std::string, std::string>;

// The working entry of this read: a fresh first page of the selected accounts, or the copy of the cursor
// the request sent. Codes: "TRANSMIT_CURSOR_OFFSET_AMBIGUOUS", "TRANSMIT_PAGE_ACCOUNT_SELECTION_REQUIRED",
// "TRANSMIT_SOURCE_CHANGED" (a cursor sent with another source's generation), "TRANSMIT_CURSOR_HELD"
// (unknown, expired or foreign cursor), the Gmail lock's text.
Result<gmail::CursorRecord> prepare_page(gmail::Gmail& gmail, const LocalGmailSnapshot& snapshot,
                                         const base::Json& request, const std::vector<gmail::Account>& saved);

// One account's page: its previews in the preview table replaced by this page's, its rows answered and its
// next page token (when the provider has one) put into `next_tokens`. Codes: the access and source
// texts, "TRANSMIT_CURSOR_HELD" (a malformed page token), "TRANSMIT_LOCAL_GMAIL_PREVIEW_HELD" (another
// account's page, more than 40 summaries, a bad, repeated, over-long or control-bearing summary).
Result<std::vector<base::Json>> read_account_page(gmail::Gmail& gmail, const LocalGmailSnapshot& snapshot,
                                                  const gmail::Account& account,
                                                  const gmail::CursorRecord& working, NextTokens& next_tokens);

// The pagination object; a new cursor for the accounts left with a next page. Codes: random_token's, the
// Gmail lock's.
Result<base::Json> complete_page(gmail::Gmail& gmail, const LocalGmailSnapshot& snapshot, const base::Json& request,
                                 const gmail::CursorRecord& working, const NextTokens& next_tokens);

// The preview row of one summary and the revision it carries.
base::Json preview_row(std::string_view account_id, const gmail::InboxSummary& summary);
std::string summary_revision(const gmail::InboxSummary& summary);

}  // namespace tolva::transmit
