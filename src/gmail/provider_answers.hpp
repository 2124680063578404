#pragma once

// What the transport asks of the mail provider and how it judges the answers, apart from the sending:
// the answer reader with its texts, token answers, folder queries and the shape checks of folder pages.
// Pure functions; the transport (https_transport.hpp) puts them around its requests.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/http_client.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/gmail/secret_text.hpp"
#include "src/gmail/transport.hpp"

namespace tolva::gmail {

// The provider texts (exact).
inline constexpr std::string_view kProviderUnreachable =
    "Google account access could not be completed. Check your connection, or reconnect the account.";
inline constexpr std::string_view kProviderReconnect =
    "Google account access could not be completed. Reconnect the account.";
inline constexpr std::string_view kProviderUnreadable = "Google account data could not be read.";
inline constexpr std::string_view kProviderTooMuch = "Google returned too much account data.";
inline constexpr std::string_view kProviderUnsupported = "Google returned an unsupported account response.";
inline constexpr std::string_view kTokensUnusable =
    "Google did not return a usable Gmail read and send connection. Try reconnecting.";
inline constexpr std::string_view kProfileUnidentified = "Google did not identify the selected Gmail account.";

inline constexpr std::string_view kFoldersHeld = "TRANSMIT_FOLDERS_HELD";
inline constexpr std::string_view kPreviewHeld = "TRANSMIT_LOCAL_GMAIL_PREVIEW_HELD";
inline constexpr std::string_view kCursorHeld = "TRANSMIT_CURSOR_HELD";
inline constexpr std::string_view kMessageHeld = "TRANSMIT_LOCAL_GMAIL_MESSAGE_HELD";
inline constexpr std::string_view kAttachmentHeld = "TRANSMIT_ATTACHMENT_HELD";
inline constexpr std::string_view kSendPayloadHeld = "TRANSMIT_SEND_PAYLOAD_HELD";

// Answer body limits, in bytes, per kind of call.
inline constexpr std::size_t kTokenAnswerLimit = 32'768;
inline constexpr std::size_t kProfileAnswerLimit = 16'384;
inline constexpr std::size_t kListAnswerLimit = 65'536;  // message lists and message metadata
inline constexpr std::size_t kLabelsAnswerLimit = 1'048'576;
inline constexpr std::size_t kMessageAnswerLimit = 1'048'576;
// The unpadded URL-safe base64 length of 5 MiB (6,990,508) with room for the resource around it.
inline constexpr std::size_t kAttachmentAnswerLimit = 7'056'042;
inline constexpr std::size_t kSendAnswerLimit = 32'768;
inline constexpr std::size_t kMaxRawMessage = 33'554'432;
inline constexpr std::size_t kPageSize = 20;

// `read_json_answer`: a call that failed or answered 400 or more is kProviderUnreachable; another status
// than 200 kProviderReconnect; a body that broke off kProviderUnreadable; one over the call's limit
// kProviderTooMuch; one that is not one JSON value kProviderUnsupported. The body is zeroed after parsing.
Result<base::Json> read_json_answer(Result<base::HttpResponse> outcome);

// Zeroes every string (and key) held in the value, then empties it: for answers that carried tokens.
void wipe_json(base::Json& value);

enum class TokenCall { Exchange, Refresh };

// `parse_token_response`; every refusal is kTokensUnusable. The token texts are taken out of `answer`,
// and its other strings zeroed, whatever the outcome.
Result<TokenResponse> parse_token_response(base::Json& answer, TokenCall call);

// `scope_grants_read_and_send`: split on single spaces, empty pieces skipped, exactly the read and the
// send scope, in either order.
bool scope_grants_read_and_send(std::string_view scope);

// The form of a token request: "name=value&..." percent-encoded, in the given order, built in a buffer
// reserved up front so that no copy of a secret is left behind.
SecretText token_form(const std::vector<std::pair<std::string_view, std::string_view>>& fields);

// A provider identifier: 1 to `max_length` characters of A-Z a-z 0-9 - _.
bool is_provider_id(std::string_view id, std::size_t max_length = 128);

// What a folder id asks of the provider and which fetched messages it keeps.
struct FolderQuery {
  std::optional<std::string> label;  // sent as labelIds
  std::string q;                     // sent as "q" when not empty
  bool include_spam_trash = false;
  std::vector<std::string> keep_any;  // kept when its labels hold one of these (when not empty)
  std::vector<std::string> keep_none;  // ... and none of these
};

// Nothing for an unknown folder id.
std::optional<FolderQuery> folder_query(std::string_view folder_id, std::string_view search_text);

// The list request's query parameters, in the order they are sent.
std::vector<std::pair<std::string, std::string>> folder_list_parameters(const FolderQuery& query,
                                                                        const std::optional<std::string>& cursor);

// The metadata read's query parameters, in the order they are sent.
std::vector<std::pair<std::string, std::string>> metadata_parameters();

// The message ids of a list answer (none when "messages" is absent). kPreviewHeld when it is not an
// array, holds more than 20, or an id is unusable or repeated.
Result<std::vector<std::string>> page_message_ids(const base::Json& list);

// The next page token of a list answer; kCursorHeld when present and unusable or equal to `cursor`.
Result<std::optional<std::string>> next_page_token(const base::Json& list, const std::optional<std::string>& cursor);

// The row of one fetched message of the page, nothing when the folder does not keep it. Codes:
// kPreviewHeld (another id, no headers array), kFoldersHeld (bad labelIds).
Result<std::optional<InboxSummary>> page_row(const base::Json& metadata, std::string_view id,
                                             const FolderQuery& query);

// The cleaned text of a member value: "" unless a string; control characters dropped; at most
// `max_chars` characters kept.
std::string clean_preview_text(const base::Json* value, std::size_t max_chars);

// The value of the first header of the message's payload named `name` (ASCII case-insensitive), "" when
// there is none or its value is not a string.
const base::Json* find_header(const base::Json& message, std::string_view name);

// The send body: {"raw": unpadded URL-safe base64 of the message, "threadId": the thread when given}.
Result<SecretText> send_body(std::string_view raw_message, const std::optional<std::string>& thread_id);

}  // namespace tolva::gmail
