#pragma once

// A passive mail item: one House reply draft, native Gmail reply draft or authored outgoing message with
// its delivery history, carried into the lite channel as a self-describing document that is never sent,
// retried or trusted as current there. The item file is the document as compact JSON with sorted members
// and one line feed.
//
// Codes: "MAIL_TRANSFER_PASSIVE_SHAPE", "MAIL_TRANSFER_VARIANT", "MAIL_TRANSFER_HOUSE_ROW",
// "MAIL_TRANSFER_OUTGOING_DATA", "MAIL_TRANSFER_OUTGOING_HISTORY", "MAIL_TRANSFER_RECIPIENTS",
// "MAIL_TRANSFER_OUTGOING_CONTEXT", "MAIL_TRANSFER_ATTACHMENTS", "MAIL_TRANSFER_PREVIEW",
// "MAIL_TRANSFER_HISTORICAL_STATE", "MAIL_TRANSFER_ORIGIN", "MAIL_TRANSFER_JSON", and the drafts store's
// "TRANSMIT_STORED_DRAFT_HELD" for a native reply draft.

#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"

namespace tolva::migration {

using base::Json;

inline constexpr std::string_view kItemSchema = "TOLVA_RECOVERED_MAIL_DATA_V1";

// The document with its fixed schema and flags; checks nothing.
Json build_passive_item(std::string_view variant, const Json& data);
// The item file's bytes.
Result<std::string> write_item_document(const Json& item);
Status check_passive_mail_item(const Json& item);
// The compact JSON array of the members that identify the item at its source (no line feed).
Result<std::string> passive_origin_key(std::string_view variant, const Json& data);
// "UNSENT" for the drafts; the outgoing record's delivery state (or "" when it is not a text).
std::string passive_source_state(std::string_view variant, const Json& data);

}  // namespace tolva::migration
