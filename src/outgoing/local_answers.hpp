#pragma once

// The pieces the owner-local answers are built from: the status row of one operation, the window form of
// a saved draft (the source named by the local message id the read side gives it, not by provider ids),
// and the export object of a file offered for download. All are pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/outgoing/operation_status.hpp"
#include "src/outgoing/owner_views.hpp"

namespace tolva::outgoing {

// The status rows of the engine's rows, in their order; with "account_id" in the request, rows of other
// accounts are left out. Every row has retry_available false.
base::Json status_rows(const base::Json& request, const std::vector<OperationStatus>& rows);
base::Json status_row_json(const OperationStatus& row);

// The serialized saved draft whose "source" (when there is one) carries "id" = the local message id of
// the draft's account and source message in place of provider_message_id and thread_id.
base::Json saved_draft_window_form(const SavedDraft& draft);

// {filename, mime_type, size, sha256, data_base64} of `bytes` (standard Base64 with padding).
base::Json export_object(std::string_view filename, std::string_view mime_type, std::string_view bytes);

// The first row whose "draft_id" equals the request's, or nothing.
std::optional<base::Json> find_legacy_draft(const base::Json& rows, const base::Json& request);

}  // namespace tolva::outgoing
