#pragma once

// The owner's views of the journal: every operation's status, the saved drafts (operations still
// PREPARED), one saved draft, one receipt, and the export of a saved draft as text or as the message
// file. They run under the owner gate (the owner's own authority), never send anything and write no file.
// A single unreadable record makes a list fail as a whole.
//
// Codes: "OWNER_AUTHORITY_WITHDRAWN", "INVALID_OPERATION_ID", "OPERATION_NOT_PREPARED",
// "EXPORT_TOO_LARGE"; codes of the journal, records and engine pass through unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "src/base/owner_gate.hpp"
#include "src/base/result.hpp"
#include "src/outgoing/engine.hpp"

namespace tolva::outgoing {

struct SavedDraft {
  std::string operation_id;
  AccountData account;
  DraftInput authored;
  Preview preview;
  std::optional<ContextData> source;
  std::string preview_sha256;
  std::uint64_t expires_at = 0;
  bool operator==(const SavedDraft&) const = default;
};

SavedDraft saved_draft_of(const Record& record);

// The generic JSON objects of the views (keys in ascending byte order).
base::Json account_preview(const AccountData& account);
// provider_message_id, thread_id, source_revision, sender, reply_to, subject; null without a source.
base::Json source_preview(const std::optional<ContextData>& context);
// operation_id, account, authored, preview, source, preview_sha256, expires_at, requires_fresh_review.
base::Json to_json(const SavedDraft& draft);

enum class ExportFormat { TEXT, EML };
inline constexpr std::size_t kTextExportLimit = 65'536;
inline constexpr std::size_t kEmlExportLimit = 33'554'432;

// "draft-<operation id>.txt" or ".eml", and the media type the file is offered with.
std::string export_file_name(std::string_view operation_id, ExportFormat format);
std::string_view export_media_type(ExportFormat format);

// Runs the owner gate once; any refusal is "OWNER_AUTHORITY_WITHDRAWN".
Status check_owner_authority(const base::OwnerGate& gate);

// The status row of a record: the engine's remembered outcome for it, else the record's own (durable).
OperationStatus status_row(const OutgoingEngine& engine, const Record& record);

Result<std::vector<OperationStatus>> list_operations(const OutgoingEngine& engine, const base::OwnerGate& gate);
Result<OperationStatus> load_operation_receipt(const OutgoingEngine& engine, std::string_view operation_id,
                                                const base::OwnerGate& gate);
Result<std::vector<SavedDraft>> list_saved_drafts(const OutgoingEngine& engine,
                                                   const std::optional<std::string>& account_id,
                                                   const base::OwnerGate& gate);
Result<SavedDraft> read_saved_draft(const OutgoingEngine& engine, std::string_view operation_id,
                                     const base::OwnerGate& gate);
// TEXT: the body exactly as the owner wrote it; EML: the frozen message text that would be sent.
Result<std::string> export_operation(const OutgoingEngine& engine, std::string_view operation_id,
                                      ExportFormat format, const base::OwnerGate& gate);
// The last check after an export or read is wrapped: gate, engine lock and session, gate, lock file.
Status check_owner_journal(const OutgoingEngine& engine, const base::OwnerGate& gate);

}  // namespace tolva::outgoing
