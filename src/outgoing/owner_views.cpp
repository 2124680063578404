/*
 * Gives the owner read-only views of the delivery journal: operation states, saved drafts and
 * exports. Each of these reads passes a small function to read_as_owner, which checks the gate,
 * holds the journal lock while the function runs, and checks the gate again before the answer
 * leaves. Under that lock records are found by id or listed, and drafts and exports accept just
 * those still PREPARED. The conversions to SavedDraft and JSON take neither gate nor lock.
 */
#include "src/base/result.hpp"
#include "src/outgoing/owner_views.hpp"

#include <type_traits>
#include <utility>

namespace tolva::outgoing {

namespace {

using base::Json;


std::string record_name(std::string_view operation_id) { return std::string(operation_id) + ".json"; }

// The operation id, then its record, under the held engine lock.
Result<StoredRecord> read_one(const OutgoingEngine& engine, const JournalLock& lock, std::string_view operation_id) {
  // Checked before the id becomes a file name: 32 lower hex characters cannot hold a path
  // separator or a dot.
  if (!is_lower_hex(operation_id, 32)) return fail("INVALID_OPERATION_ID");
  return read_operation_record(engine.record_binding(), lock, record_name(operation_id));
}

// All or nothing: one record that cannot be read fails the whole call, so a caller does not take a
// partial list for a full one.
Result<std::vector<Record>> read_all(const OutgoingEngine& engine, const JournalLock& lock) {
  auto names = list_journal(lock);
  if (!names) return propagate(names);
  std::vector<Record> records;
  records.reserve(names->size());
  for (const auto& name : *names) {
    auto stored = read_operation_record(engine.record_binding(), lock, name);
    if (!stored) return propagate(stored);
    records.push_back(std::move(stored->record));
  }
  return records;
}

Json from_ordered(const base::OrderedJson& value) { return Json(value); }

}  // namespace

// The values go in by position, so their order must follow SavedDraft's members. The record's
// state is not looked at; the readers below pass only PREPARED records.
SavedDraft saved_draft_of(const Record& r) {
  return SavedDraft{r.frozen.operation_id, r.frozen.account,        r.frozen.draft, r.frozen.preview,
                    r.frozen.context,      r.frozen.preview_sha256, r.expires_at};
}

Json account_preview(const AccountData& a) {
  return Json{{"id", a.id}, {"address", a.address}, {"connected_at", a.connected_at}, {"generation", a.generation}};
}

Json source_preview(const std::optional<ContextData>& c) {
  // A draft without a source gives JSON null, so the source key is still present in the answer.
  if (!c) return nullptr;
  return Json{{"provider_message_id", c->provider_id}, {"thread_id", c->thread_id},
              {"source_revision", c->source_revision}, {"sender", c->sender},
              {"reply_to", c->reply_to},              {"subject", c->subject}};
}

Json to_json(const SavedDraft& d) {
  Json out = Json::object();
  out["operation_id"] = d.operation_id;
  out["account"] = account_preview(d.account);
  out["authored"] = from_ordered(outgoing::to_json(d.authored));
  out["preview"] = from_ordered(outgoing::to_json(d.preview));
  out["source"] = source_preview(d.source);
  out["preview_sha256"] = d.preview_sha256;
  out["expires_at"] = d.expires_at;
  // Set for each saved draft whatever its expires_at, which is passed on without being compared
  // with a clock.
  out["requires_fresh_review"] = true;
  return out;
}

std::string export_file_name(std::string_view operation_id, ExportFormat format) {
  return "draft-" + std::string(operation_id) + (format == ExportFormat::EML ? ".eml" : ".txt");
}

std::string_view export_media_type(ExportFormat format) {
  return format == ExportFormat::EML ? "message/rfc822" : "text/plain;charset=utf-8";
}

Status check_owner_authority(const base::OwnerGate& gate) {
  // The base check is true on a refusal, the reverse of a Status, which is true on success. Its
  // own code is dropped, so the caller sees the same code for each kind of refusal.
  if (base::check_owner_gate(gate)) return fail("OWNER_AUTHORITY_WITHDRAWN");
  return {};
}

OperationStatus status_row(const OutgoingEngine& engine, const Record& record) {
  // An outcome the engine remembers goes before the record; the record's own state is used only
  // when there is none.
  if (auto remembered = engine.remembered_outcome(record.frozen.operation_id)) return *remembered;
  return status_of(record, true);
}

namespace {

// Whether the owner read also proves, after the second gate, that the lock file is still the journal's
// (the reads whose answer leaves the engine as content: saved drafts, exports).
enum class LockRecheck { No, Yes };

// The owner read bracket: the gate, the engine's journal lock, `read` under it, and the gate again. The
// second look is the rule that matters: the owner may withdraw authority while the read runs, and an
// answer read across a withdrawal must not be given out. Every owner read goes through here, so that look
// cannot be left out of one of them.
template <class Read>
auto read_as_owner(const OutgoingEngine& engine, const base::OwnerGate& gate, LockRecheck recheck, Read&& read)
    -> std::invoke_result_t<Read&, const JournalLock&> {
  if (auto ok = check_owner_authority(gate); !ok) return propagate(ok);
  // Held until this function returns, so the second gate check and the lock check below still run
  // under it.
  auto lock = lock_engine_journal(engine);
  if (!lock) return propagate(lock);
  auto answer = read(std::as_const(*lock));
  // A failed read leaves at once without the second look, since it carries an error and no answer
  // to hold back.
  if (!answer) return answer;
  if (auto ok = check_owner_authority(gate); !ok) return propagate(ok);
  if (recheck == LockRecheck::Yes) {
    if (auto ok = check_journal_lock(*lock); !ok) return propagate(ok);
  }
  return answer;
}

// A prepared record only: a sent or failed one is no draft to show or export.
Result<StoredRecord> read_prepared(const OutgoingEngine& engine, const JournalLock& lock,
                                    std::string_view operation_id) {
  auto stored = read_one(engine, lock, operation_id);
  if (!stored) return stored;
  if (stored->record.state != DeliveryState::PREPARED) return fail("OPERATION_NOT_PREPARED");
  return stored;
}

}  // namespace

Result<std::vector<OperationStatus>> list_operations(const OutgoingEngine& engine, const base::OwnerGate& gate) {
  // The lambda spells out its return type because its returns differ in type and read_as_owner
  // takes its own result type from it.
  return read_as_owner(engine, gate, LockRecheck::No,
                       [&](const JournalLock& lock) -> Result<std::vector<OperationStatus>> {
                         auto records = read_all(engine, lock);
                         if (!records) return propagate(records);
                         std::vector<OperationStatus> rows;
                         rows.reserve(records->size());
                         for (const auto& record : *records) rows.push_back(status_row(engine, record));
                         return rows;
                       });
}

Result<OperationStatus> load_operation_receipt(const OutgoingEngine& engine, std::string_view operation_id,
                                                const base::OwnerGate& gate) {
  return read_as_owner(engine, gate, LockRecheck::No, [&](const JournalLock& lock) -> Result<OperationStatus> {
    auto stored = read_one(engine, lock, operation_id);
    if (!stored) return propagate(stored);
    return status_row(engine, stored->record);
  });
}

Result<std::vector<SavedDraft>> list_saved_drafts(const OutgoingEngine& engine,
                                                   const std::optional<std::string>& account_id,
                                                   const base::OwnerGate& gate) {
  return read_as_owner(engine, gate, LockRecheck::Yes, [&](const JournalLock& lock) -> Result<std::vector<SavedDraft>> {
    auto records = read_all(engine, lock);
    if (!records) return propagate(records);
    std::vector<SavedDraft> drafts;
    for (const auto& record : *records) {
      if (record.state != DeliveryState::PREPARED) continue;
      // No account id means the drafts of all accounts; an id that matches none gives an empty
      // list, not an error. The filter runs after read_all, so an unreadable record of another
      // account still fails the call.
      if (account_id && record.frozen.account.id != *account_id) continue;
      drafts.push_back(saved_draft_of(record));
    }
    return drafts;
  });
}

Result<SavedDraft> read_saved_draft(const OutgoingEngine& engine, std::string_view operation_id,
                                     const base::OwnerGate& gate) {
  return read_as_owner(engine, gate, LockRecheck::Yes, [&](const JournalLock& lock) -> Result<SavedDraft> {
    auto stored = read_prepared(engine, lock, operation_id);
    if (!stored) return propagate(stored);
    return saved_draft_of(stored->record);
  });
}

Result<std::string> export_operation(const OutgoingEngine& engine, std::string_view operation_id,
                                      ExportFormat format, const base::OwnerGate& gate) {
  return read_as_owner(engine, gate, LockRecheck::Yes, [&](const JournalLock& lock) -> Result<std::string> {
    auto stored = read_prepared(engine, lock, operation_id);
    if (!stored) return propagate(stored);
    // EML gives the frozen message, TEXT the draft's body alone, without recipients or subject.
    // The text can be moved out because stored belongs to this call.
    std::string content = format == ExportFormat::EML ? std::move(stored->record.frozen.mime)
                                                      : std::move(stored->record.frozen.draft.body);
    const std::size_t limit = format == ExportFormat::EML ? kEmlExportLimit : kTextExportLimit;
    // Measured in bytes: content of exactly the limit passes, and longer content is refused, not
    // cut.
    if (content.size() > limit) return fail("EXPORT_TOO_LARGE");
    return content;
  });
}

Status check_owner_journal(const OutgoingEngine& engine, const base::OwnerGate& gate) {
  // The empty read leaves just the bracket: gate, lock, gate, lock file. No record is read here,
  // so the answer says nothing about the records.
  return read_as_owner(engine, gate, LockRecheck::Yes, [](const JournalLock&) -> Status { return {}; });
}

}  // namespace tolva::outgoing
