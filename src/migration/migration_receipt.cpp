/*
 * Reads, judges and writes the move's progress record and its completion marker. Reading returns
 * raw bytes under a verified lease; parsing and the acceptance checks are separate steps, so a
 * caller can still keep the exact bytes of a record it rejects. Changes are made to the caller's
 * JSON object first and then saved whole. Completion writes the marker before the receipt, and the
 * comparison of the two leaves out the members that this order can make differ.
 */
#include "src/migration/migration_receipt.hpp"

#include "src/base/bounded_read.hpp"
#include "src/base/result.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/migration/staged_save.hpp"

namespace tolva::migration {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJournalUnsafe = "TWIN_MIGRATION_JOURNAL_UNSAFE";

// Both the receipt and the marker get their text here, so neither is written with content that the
// reader would refuse.
Result<std::string> serialise_receipt(const base::Json& receipt) {
  // The compact writer never fails; the canonical one refuses what could not be read back (strings
  // that are not UTF-8, numbers that are not finite).
  if (!base::canonical_json(receipt)) return fail("TWIN_MIGRATION_RECEIPT");
  return base::compact_json(receipt);
}

bool schema_is_ours(const base::Json& value) {
  const base::Json& schema = base::member_or_null(value, "schema");
  return schema.is_string() && schema.get_ref<const std::string&>() == kMigrationSchema;
}

bool has_member(const base::Json& value, const char* name) { return value.is_object() && value.contains(name); }

}  // namespace

Result<std::optional<std::string>> read_migration_journal(const MigrationLease& lease, std::string_view name) {
  if (auto verified = verify_migration_lease(lease); !verified) return propagate(verified);
  auto file = base::open_file_at(lease.root_handle.get(), name);
  if (!file) {
    // Only a missing name counts as absence; a link, a permission error or another failure must
    // not pass for a fresh start.
    if (file.error().kind != base::FsFailure::NotFound) return fail(kJournalUnsafe);
    // Absence is believed only while the lease still holds, because the name could also be missing
    // from a folder that has been replaced.
    if (auto verified = verify_migration_lease(lease); !verified) return propagate(verified);
    return std::optional<std::string>{};
  }
  auto first = base::identity_of(file->get());
  if (!first || !first->is_regular() || first->permissions() != 0600 ||
      first->owner_uid != base::effective_uid() || first->links != 1 || first->bytes > kMigrationJournalLimit) {
    return fail(kJournalUnsafe);
  }
  auto bytes = base::read_within(file->get(), kMigrationJournalLimit, first->bytes);
  // A file that shrank after its size was taken gives fewer bytes: 900 read where 1000 were
  // recorded is refused rather than parsed as a cut-off record.
  if (!bytes || bytes->size() != first->bytes) return fail(kJournalUnsafe);
  auto after = base::identity_of(file->get());
  // Comparing the whole identity, not just the key, also notices a file rewritten in place during
  // the read.
  if (!after || *after != *first) return fail(kJournalUnsafe);
  // The name must still lead to the file that was read.
  auto again = base::open_file_at(lease.root_handle.get(), name);
  if (!again) return fail(kJournalUnsafe);
  auto again_id = base::identity_of(again->get());
  if (!again_id || *again_id != *first) return fail(kJournalUnsafe);
  again->reset();
  if (auto verified = verify_migration_lease(lease); !verified) return propagate(verified);
  return std::optional<std::string>(std::move(*bytes));
}

Status write_migration_receipt(const fs::path& path, const base::Json& receipt) {
  auto text = serialise_receipt(receipt);
  if (!text) return propagate(text);
  return save_migration_file(path, *text);
}

// With the clock at 1000 seconds and a counter value of 3 the name ends in ".corrupt-1000-3"; the
// counter separates copies made within the same second.
std::string corrupt_receipt_copy_name(const base::Clock& clock) {
  return std::string(kReceiptName) + ".corrupt-" + std::to_string(epoch_seconds(clock)) + "-" +
         std::to_string(next_file_counter());
}

Status write_corrupt_receipt_copy(const MigrationLease& lease, const fs::path& path, std::string_view bytes) {
  if (auto verified = verify_migration_lease(lease); !verified) return verified;
  const fs::path name = path.filename();
  // The file is created by its bare name through the root handle, so the folder part of the path
  // would otherwise be ignored. For root "/a/b", "/a/b/x" passes, while "/a/b/../x" is refused
  // because ".." counts as a component.
  if (name.empty() || name == "." || name == ".." || !same_path_components(path.parent_path(), lease.root)) {
    return fail(kJournalUnsafe);
  }
  // Creation is exclusive, so an earlier copy under the same name makes this fail and is not
  // overwritten.
  auto file = base::create_file_at(lease.root_handle.get(), name.native(), 0600);
  if (!file) return fail(kJournalUnsafe);
  if (!base::write_all(file->get(), bytes) || !base::sync_fd(file->get()) ||
      !base::sync_fd(lease.root_handle.get())) {
    return fail(kJournalUnsafe);
  }
  return verify_migration_lease(lease);
}

// Marking a phase twice leaves one entry but saves both times. The phase is added in memory before
// the save, so after a failed save the caller's object lists it although the file may not.
Status mark_migration_phase(const fs::path& path, base::Json& receipt, std::string_view phase) {
  base::Json& phases = receipt["phases"];
  if (phases.is_array() && !migration_phase_done(receipt, phase)) phases.push_back(std::string(phase));
  return write_migration_receipt(path, receipt);
}

bool migration_phase_done(const base::Json& receipt, std::string_view phase) {
  const base::Json& phases = base::member_or_null(receipt, "phases");
  if (!phases.is_array()) return false;
  for (const auto& entry : phases) {
    if (entry.is_string() && entry.get_ref<const std::string&>() == phase) return true;
  }
  return false;
}

std::optional<base::Json> parse_migration_json(std::string_view bytes) {
  auto parsed = base::parse_general_json(bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<base::Json> accept_migration_receipt(const base::Json& value) {
  if (!schema_is_ours(value)) return std::nullopt;
  return value;
}

std::optional<base::Json> accept_completion_marker(const base::Json& value) {
  if (!is_complete_journal(value)) return std::nullopt;
  return value;
}

// The schema is checked too, so a "COMPLETE" status under another schema does not count as a
// finished move.
bool is_complete_journal(const base::Json& value) {
  const base::Json& status = base::member_or_null(value, "status");
  return schema_is_ours(value) && status.is_string() && status.get_ref<const std::string&>() == "COMPLETE";
}

bool has_typed_phases(const base::Json& value) {
  return has_member(value, "typed_binding") || has_member(value, "typed_records") ||
         has_member(value, "typed_mail");
}

bool is_foreign_typed_receipt(const base::Json& value) { return has_typed_phases(value) && !schema_is_ours(value); }

// A member that is null on one side and absent on the other is a disagreement. The status and
// completion_pending are not compared: if a run stops after the marker is saved and before the
// receipt is, the two can still agree although only the marker says COMPLETE.
bool receipt_and_marker_agree(const base::Json& receipt, const base::Json& marker) {
  for (const char* name :
       {"schema", "from", "to", "files", "phases", "rebind", "typed_binding", "typed_records", "typed_mail"}) {
    const bool in_receipt = has_member(receipt, name);
    if (in_receipt != has_member(marker, name)) return false;
    if (in_receipt && !base::json_equal(receipt.at(name), marker.at(name))) return false;
  }
  return true;
}

// No status is set, so a new receipt cannot be taken for a complete one.
base::Json base_receipt() {
  base::Json receipt = base::Json::object();
  receipt["schema"] = std::string(kMigrationSchema);
  receipt["from"] = std::string(channel::kFreeBundleId);
  receipt["to"] = std::string(channel::kLiteBundleId);
  receipt["files"] = std::uint64_t{0};
  receipt["phases"] = base::Json::array();
  receipt["rebind"] = base::Json::object();
  return receipt;
}

Status complete_migration(const fs::path& receipt_path, const fs::path& marker_path, base::Json& receipt) {
  receipt["status"] = "COMPLETE";
  receipt["completion_pending"] = false;
  // Serialising before either save means that a receipt with unusable content leaves both files
  // untouched.
  auto text = serialise_receipt(receipt);
  if (!text) return propagate(text);
  // The marker first: a receipt that says COMPLETE always has its marker written before it, and a
  // marker that could not be written leaves a receipt that asks for completion at the next start.
  if (!save_migration_file(marker_path, *text)) {
    receipt["status"] = "IN_PROGRESS";
    receipt["completion_pending"] = true;
  }
  // The receipt is serialised again because its status may just have been set back. Success here
  // does not prove completion: with a failed marker and a saved receipt the answer is still
  // success, and only the receipt's status tells.
  return write_migration_receipt(receipt_path, receipt);
}

}  // namespace tolva::migration
