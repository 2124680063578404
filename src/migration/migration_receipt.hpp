#pragma once

// The migration receipt "migrated-from-free.json" and the done marker "migrated-from-free.done" in the
// lite channel's folder: the move's whole progress as one JSON object (written compact with sorted
// members through the staged save), read only through the migration lease as a private single-link file
// that must not change while it is read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/migration/migration_lease.hpp"

namespace tolva::migration {

inline constexpr std::string_view kReceiptName = "migrated-from-free.json";
inline constexpr std::string_view kMarkerName = "migrated-from-free.done";
inline constexpr std::string_view kMigrationSchema = "TOLVA_CHANNEL_MIGRATION_V2";
inline constexpr std::uint64_t kMigrationJournalLimit = 4194304;

// `read_migration_journal`: the bytes of `name` opened through the lease's root handle, or nothing when
// it is absent. The lease is verified before and after. "TWIN_MIGRATION_JOURNAL_UNSAFE" unless it is a
// regular 0600 single-link file of ours of at most 4 MiB, read whole, with the same identity after the
// read and when opened again by name; or a lease failure.
Result<std::optional<std::string>> read_migration_journal(const MigrationLease& lease, std::string_view name);

// `write_migration_receipt`: the receipt compact with sorted members through `save_migration_file`.
// "TWIN_MIGRATION_RECEIPT" when it cannot be serialised (a string that is not UTF-8, a number that is
// not finite); otherwise the save's codes.
Status write_migration_receipt(const std::filesystem::path& path, const base::Json& receipt);

// "migrated-from-free.json.corrupt-" + seconds since the Unix epoch + "-" + the next file counter value.
std::string corrupt_receipt_copy_name(const base::Clock& clock = base::system_clock());

// `write_corrupt_receipt_copy`: keeps the exact bytes of an unusable receipt in a new file `path` directly
// in the lease's root, created exclusively with mode 0600 and flushed with the folder. The lease is
// verified before and after. "TWIN_MIGRATION_JOURNAL_UNSAFE" (a partly written copy stays).
Status write_corrupt_receipt_copy(const MigrationLease& lease, const std::filesystem::path& path,
                                  std::string_view bytes);

// `mark_migration_phase`: appends `phase` to receipt.phases (when it is an array without it) and saves.
Status mark_migration_phase(const std::filesystem::path& path, base::Json& receipt, std::string_view phase);
// `migration_phase_done`: receipt.phases is an array holding `phase`.
bool migration_phase_done(const base::Json& receipt, std::string_view phase);

// `parse_migration_json`: the general JSON reader (white space around the value allowed); nothing when
// the bytes are not one JSON text.
std::optional<base::Json> parse_migration_json(std::string_view bytes);
// `accept_migration_receipt`: the value when its schema is "TOLVA_CHANNEL_MIGRATION_V2".
std::optional<base::Json> accept_migration_receipt(const base::Json& value);
// `accept_completion_marker`: the value when its schema is that and its status is "COMPLETE".
std::optional<base::Json> accept_completion_marker(const base::Json& value);
bool is_complete_journal(const base::Json& value);
// `has_typed_phases`: any of typed_binding, typed_records, typed_mail is a member.
bool has_typed_phases(const base::Json& value);
// `is_foreign_typed_receipt`: typed phases under a schema that is not "TOLVA_CHANNEL_MIGRATION_V2".
bool is_foreign_typed_receipt(const base::Json& value);
// `receipt_and_marker_agree`: schema, from, to, files, phases, rebind and the three typed members are
// each absent in both or present in both with equal values.
bool receipt_and_marker_agree(const base::Json& receipt, const base::Json& marker);

// The receipt a move starts from: {schema, from, to, files 0, phases [], rebind {}}.
base::Json base_receipt();

// `complete_migration`: sets status "COMPLETE" and completion_pending false, saves the marker first and
// then the receipt. When the marker cannot be saved the receipt is saved with status "IN_PROGRESS" and
// completion_pending true instead (the marker's failure is dropped); the answer is the receipt save's.
Status complete_migration(const std::filesystem::path& receipt_path, const std::filesystem::path& marker_path,
                          base::Json& receipt);

}  // namespace tolva::migration
