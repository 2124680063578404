/*
 * Moves the records as a small state machine whose position is kept in the receipt and saved
 * before a child run starts, so a later call can pick up where an interrupted one stopped. The
 * entry point reads the saved state and goes to the export, to the import or straight to done, and
 * a successful export runs on into the import within the same call. A refused export or import
 * ends as a saved reason and false, while a failed root check or a failed save leaves as an error.
 */
#include "src/migration/typed_records_phase.hpp"

#include <cstdint>

#include "src/base/result.hpp"
#include "src/migration/channel_files.hpp"
#include "src/migration/migration_receipt.hpp"

namespace tolva::migration {

namespace fs = std::filesystem;

namespace {

// Records why the phase stopped and saves: the answer is not done, or the save's failure.
Result<bool> stop_with(const fs::path& receipt_path, base::Json& receipt, std::string reason) {
  // The reason goes beside the job record, not into it, so the job's state stays as it was and the
  // next call resumes from there.
  receipt["recovery_reason"] = std::move(reason);
  if (auto saved = write_migration_receipt(receipt_path, receipt); !saved) return propagate(saved);
  return false;
}

Result<bool> run_import(const fs::path& receipt_path, base::Json& receipt, const TypedUpgradeRunner& runner,
                        const fs::path& source_path, const fs::path& destination_path, const RecordsRoots& roots) {
  base::Json& job = receipt["typed_records"];
  const auto records = base::json_as_u64(base::member_or_null(job, "records"));
  // Tested before the state changes, so an incomplete record stays as it was found and the typed
  // reads further down meet strings.
  if (!base::member_or_null(job, "manifest_sha256").is_string() ||
      !base::member_or_null(job, "snapshot_sha256").is_string() || !records) {
    return fail("TWIN_TYPED_JOB_INVALID");
  }
  // Saved before the child starts: an interruption leaves IMPORTING, and the next call repeats the
  // import with the same digest instead of exporting again.
  job["state"] = "IMPORTING";
  if (auto saved = write_migration_receipt(receipt_path, receipt); !saved) return propagate(saved);
  if (auto ok = verify_records_roots(roots); !ok) return propagate(ok);
  const std::string manifest = job["manifest_sha256"].get<std::string>();
  auto imported = typed_import(runner, source_path, destination_path, manifest);
  // Looked at before the import's own result, so a changed root outranks success and refusal
  // alike.
  if (auto ok = verify_records_roots(roots); !ok) return propagate(ok);
  if (!imported) return stop_with(receipt_path, receipt, imported.error());
  // Keeps the addition below from wrapping round to a matching count. With 10 exported records, 7
  // imported and 3 existing pass, while 7 and 2 stop the phase.
  const bool sum_fits = imported->imported <= UINT64_MAX - imported->existing;
  if (imported->snapshot_sha256 != receipt["typed_records"]["snapshot_sha256"].get<std::string>() || !sum_fits ||
      imported->imported + imported->existing != *records) {
    return stop_with(receipt_path, receipt, "TWIN_TYPED_METADATA_INVALID");
  }
  base::Json& done = receipt["typed_records"];
  done["state"] = "IMPORTED";
  done["imported"] = imported->imported;
  done["existing"] = imported->existing;
  if (auto saved = write_migration_receipt(receipt_path, receipt); !saved) return propagate(saved);
  return true;
}

Result<bool> run_export(const fs::path& receipt_path, base::Json& receipt, const TypedUpgradeRunner& runner,
                        const fs::path& source_path, const fs::path& destination_path, const RecordsRoots& roots) {
  // Replaces the whole record, so digests of an earlier attempt cannot survive into this one.
  receipt["typed_records"] = base::Json{{"state", "EXPORTING"}};
  if (auto saved = write_migration_receipt(receipt_path, receipt); !saved) return propagate(saved);
  if (auto ok = verify_records_roots(roots); !ok) return propagate(ok);
  auto exported = typed_export(runner, source_path, destination_path);
  if (auto ok = verify_records_roots(roots); !ok) return propagate(ok);
  if (!exported) return stop_with(receipt_path, receipt, exported.error());
  // Saved in one piece before the import, which needs both digests and the count if it has to
  // start in a later call.
  receipt["typed_records"] = base::Json{{"manifest_sha256", exported->manifest_sha256},
                                        {"payload_bytes", exported->payload_bytes},
                                        {"records", exported->records},
                                        {"snapshot_sha256", exported->snapshot_sha256},
                                        {"state", "EXPORTED"}};
  if (auto saved = write_migration_receipt(receipt_path, receipt); !saved) return propagate(saved);
  return run_import(receipt_path, receipt, runner, source_path, destination_path, roots);
}

}  // namespace

Result<bool> run_typed_records_phase(const fs::path& receipt_path, base::Json& receipt, const TypedUpgradeRunner& runner,
                                     const fs::path& source_path, const fs::path& destination_path,
                                     const RecordsRoots& roots) {
  if (auto ok = verify_records_roots(roots); !ok) return propagate(ok);
  const base::Json& state_value = base::member_or_null(base::member_or_null(receipt, "typed_records"), "state");
  // A receipt without the record, or with a state that is not text, counts as not started.
  const std::string state = state_value.is_string() ? state_value.get<std::string>() : "NOT_STARTED";

  if (state == "ABSENT" || state == "IMPORTED") return true;
  if (state == "NOT_STARTED") {
    auto has = dir_has_entries(source_path / kRecordsArchiveName);
    if (!has) return propagate(has);
    if (!*has) {
      // A final state: later calls return at once and do not probe the archive again.
      receipt["typed_records"] = base::Json{{"state", "ABSENT"}};
      if (auto saved = write_migration_receipt(receipt_path, receipt); !saved) return propagate(saved);
      return true;
    }
    return run_export(receipt_path, receipt, runner, source_path, destination_path, roots);
  }
  // An interrupted step is simply started again.
  if (state == "EXPORTING") return run_export(receipt_path, receipt, runner, source_path, destination_path, roots);
  if (state == "EXPORTED" || state == "IMPORTING") {
    return run_import(receipt_path, receipt, runner, source_path, destination_path, roots);
  }
  // A state this program never writes is never repaired here.
  return stop_with(receipt_path, receipt, "TYPED_RECORDS_JOB_RECOVERY_REQUIRED");
}

}  // namespace tolva::migration
