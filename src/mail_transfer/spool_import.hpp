#pragma once

// Importing a verified passive spool into the recovered-mail store, one item at a time. Each item goes
// through two files of the store and two ledger states, each step durable before the next begins: its
// bytes into the stage slot, a PREPARED entry with the stage's identity, the hard-link publication under
// the target slot, the target read back, a COMMITTED entry with the target's identity. A run stopped at
// any point (a crash, a full disk, a lost lease or owner) leaves the store in a state the next run
// resumes from the ledger alone (through prepare_recovered_mail_store, which first clears our own
// interrupted writes), or stops with a code that names what is wrong. The spool is only read.
//
// The items are passive: they are copied as they stand and never sent, retried or trusted as current.
//
// Codes: MAIL_TRANSFER_IMPORT_JOB (the store was prepared for another manifest or job),
// MAIL_TRANSFER_RECOVERY_LEDGER, MAIL_TRANSFER_INSUFFICIENT_SPACE, MAIL_TRANSFER_ITEM_MISSING,
// MAIL_TRANSFER_ITEM_CHANGED, MAIL_TRANSFER_RECOVERY_UNREGISTERED_COLLISION (a slot of an item without
// entry is taken), MAIL_TRANSFER_STAGE_MISSING, MAIL_TRANSFER_TRANSFER_STAGE_MISSING (a PREPARED item
// has neither slot), MAIL_TRANSFER_RECOVERY_DATA_MISSING, MAIL_TRANSFER_RECOVERY_READBACK,
// MAIL_TRANSFER_JOURNAL_CAS_CONFLICT (the ledger changed under the run),
// MAIL_TRANSFER_DESTINATION_OWNER_CHANGED and MAIL_TRANSFER_TRANSFER_CHECKPOINT (a guard stopped a write
// or a publication); the other custody codes with "MAIL_TRANSFER_" in front; and the codes of the spool
// verification, the store, the item check, the result rebuild, the lease and the owner bindings as they
// come.

#include <cstdint>
#include <string>

#include "src/base/clock.hpp"
#include "src/mail_transfer/mail_transfer_roots.hpp"
#include "src/mail_transfer/recovered_mail_result.hpp"
#include "src/mail_transfer/recovered_mail_store.hpp"
#include "src/mail_transfer/spool_verify.hpp"

namespace tolva::migration {

struct SpoolImportRun {
  std::string snapshot_sha256;  // the source cut of the spool's manifest as verified by this run
  PassiveImportResult result;
  std::uint64_t committed_now = 0;     // items that became COMMITTED in this run
  std::uint64_t committed_before = 0;  // items found COMMITTED at its start
};

// `store` must have been prepared for `spool` and `job`. Holds the spool's source lock and the store's
// journal lock for its whole loop; the final rebuild of the result takes the store's source lock itself.
Result<SpoolImportRun> import_passive_spool(const RecoveredMailStore& store, const VerifiedSpool& spool,
                                           const TransferJob& job, const TransferAuthority& authority,
                                           const base::Clock& clock = base::system_clock());

}  // namespace tolva::migration
