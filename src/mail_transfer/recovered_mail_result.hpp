#pragma once

// The terminal result of an import into the recovered-mail store, rebuilt from the store alone by
// re-reading and re-verifying every item, and the check of a saved terminal receipt against a fresh
// rebuild. The mail phase saves the result's JSON as its terminal receipt once the import is done; every
// later start proves the store still matches it, so an item file replaced, rewritten, touched or
// re-linked, a changed header, ledger, folder or lite root, or another owner is caught.
//
// Codes (besides the store's, the item checks' and the custody layer's with "MAIL_TRANSFER_" in front):
// MAIL_TRANSFER_IMPORT_NOT_TERMINAL, MAIL_TRANSFER_RECOVERY_PENDING, MAIL_TRANSFER_RECOVERY_DATA_MISSING,
// MAIL_TRANSFER_RECOVERY_DATA_CHANGED, MAIL_TRANSFER_RECOVERY_DATA_BINDING, MAIL_TRANSFER_RECOVERY_ROOT,
// MAIL_TRANSFER_RECEIPT, MAIL_TRANSFER_TERMINAL_RECEIPT_MISMATCH.

#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/mail_transfer/recovered_mail_store.hpp"

namespace tolva::migration {

inline constexpr std::string_view kImportResultSchema = "TOLVA_PASSIVE_MAIL_IMPORT_RESULT_V1";
inline constexpr std::string_view kOutcomeImported = "IMPORTED";
inline constexpr std::string_view kOutcomeAbsent = "ABSENT";

struct PassiveImportResult {
  std::string schema{kImportResultSchema};
  std::string outcome;
  std::string job_id;
  std::string manifest_sha256;
  std::string snapshot_sha256;  // the manifest's source cut, as staging computed it
  std::uint64_t items = 0;
  std::uint64_t verified_items = 0;
  Json destination_binding;    // {lite_root_device, lite_root_inode, recovered_mail_owner_sha256}
  Json passive_store_binding;  // {root_device, root_inode, owner_sha256}
};

// Read-only; takes and releases the store's source lock.
Result<PassiveImportResult> rebuild_import_result(const RecoveredMailStore& store,
                                                  const base::Clock& clock = base::system_clock());
// The nine-member object; MAIL_TRANSFER_RECEIPT when the record does not make one.
Result<Json> passive_import_result(const PassiveImportResult& result);
// A fresh rebuild compared with the saved receipt as JSON values whose numbers must also be of the same
// kind (unsigned 3 and 3.0 differ); answers the rebuilt result.
Result<PassiveImportResult> verify_terminal_receipt(const RecoveredMailStore& store, const Json& saved,
                                                    const base::Clock& clock = base::system_clock());

}  // namespace tolva::migration
