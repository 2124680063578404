#pragma once

// The one conversion from a stored journal record file to the content of an outgoing item carried to the
// other release channel: what the owner wrote, the account and source it was bound to, the attachments
// with their bytes, the frozen preview and message text, and the delivery state reached. The receiving
// side never sends such an item by itself.
//
// Pure: reads no file. Codes: "JOURNAL_RECORD_INVALID" and those of check_record_binding (the frozen
// message must still re-derive, the stored state and receipt must cohere).

#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/outgoing/journal_record.hpp"

namespace tolva::outgoing {

Result<base::Json> outgoing_transfer_item(std::string_view record_bytes, std::string_view expected_owner_id,
                                           std::string_view file_name);

}  // namespace tolva::outgoing
