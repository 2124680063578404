#pragma once

// The recovered-mail store: the folder "recovered-mail-v1" directly inside the lite channel's root, the
// final home of the free channel's mail in the lite channel. It holds the custody layer's lock file
// ".outgoing.lock", the header (recovered_mail_format), the recovery ledger, and per item a stage slot
// ("a" + 31 digits of the recovery id + ".json") while it is published and a target slot ("b" ...) once
// published; nothing else. The store is written once, by the mail phase of the channel migration, and read
// only by that migration.
//
// Two exclusive locks of the custody layer guard it, each starting with a lock on the folder itself, so
// they exclude each other also inside one process: the journal lock (held while writing) and the source
// lock on ".outgoing.lock" (held while reading). Every operation here releases one before it takes the
// other and releases every lock before it returns; a RecoveredMailStore holds no lock.
//
// Leftovers of our own interrupted work are resumed, never refused: a store folder whose creation stopped
// before its header (empty, or holding only the lock file and the header write's temporary, whose bytes
// are a beginning of this job's header), a temporary of the record writer (".tmp-" + 32 hex digits) left
// in a store whose header is this job's, and the stage slot of an item without ledger entry that holds
// exactly that item's bytes. prepare_recovered_mail_store removes them under the journal lock before it
// checks the store, so an import stopped at any point starts again from what its ledger says. Anything
// else is never removed or repaired.
//
// Codes (besides the custody layer's, with "MAIL_TRANSFER_" in front, and those of the transfer roots,
// the formats and the owner bindings, unchanged): MAIL_TRANSFER_DESTINATION_JOB,
// MAIL_TRANSFER_RECOVERY_ID_COLLISION, MAIL_TRANSFER_RECOVERY_ABSENT, MAIL_TRANSFER_RECOVERY_UNOWNED,
// MAIL_TRANSFER_RECOVERY_JOB_OR_OWNER, MAIL_TRANSFER_RECOVERY_FRESH_NOT_EMPTY,
// MAIL_TRANSFER_RECOVERY_INCOMPLETE_UNKNOWN, MAIL_TRANSFER_RECOVERY_HEADER,
// MAIL_TRANSFER_RECOVERY_HEADER_CHANGED, MAIL_TRANSFER_RECOVERY_OWNER, MAIL_TRANSFER_RECOVERY_ROOT,
// MAIL_TRANSFER_RECOVERY_LEDGER, MAIL_TRANSFER_SHAPE, MAIL_TRANSFER_RECOVERY_UNKNOWN_FILE.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/mail_transfer/mail_transfer_roots.hpp"
#include "src/mail_transfer/mail_transfer_source_locks.hpp"
#include "src/mail_transfer/recovered_mail_format.hpp"
#include "src/mail_transfer/spool_verify.hpp"
#include "src/outgoing/record_writer.hpp"

namespace tolva::migration {

inline constexpr std::string_view kRecoveredStoreName = "recovered-mail-v1";

// The spool verification run again before the store trusts a spool (verify_passive_spool): spool path,
// expected manifest digest, job.
using SpoolVerifier =
    std::function<Result<VerifiedSpool>(std::string_view spool_path, std::string_view manifest_sha256,
                                        const TransferJob& job)>;

// The empty ledger of a verified spool: its job id and source cut, no entries.
Ledger new_import_ledger(const VerifiedSpool& spool);

// The open store. It borrows the caller's destination binding, which must outlive it.
struct RecoveredMailStore {
  PrivateRoot root;
  std::string owner;
  Manifest manifest;
  std::string manifest_sha256;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  const HeldOwnerBinding& destination_binding;
  SourceStamp header_stamp;
};

// The recovered-mail owner digest that the destination binding carries (64 lower-case hex digits), or
// MAIL_TRANSFER_RECOVERY_OWNER when its value carries none.
Result<std::string> recovered_mail_owner_sha256(const HeldOwnerBinding& destination);

// The guard of every file the store and the import write: run by the custody layer just before a
// rename; a changed destination owner answers "DESTINATION_OWNER_CHANGED".
outgoing::CustodyGuard destination_owner_guard(const HeldOwnerBinding& destination);

// Creates the store for the job, or re-opens (and resumes) the store the same job created earlier.
// `verify` is run once on the spool's path and digest; the store uses the spool as verified then.
Result<RecoveredMailStore> prepare_recovered_mail_store(std::string_view lite_root,
                                                        const HeldOwnerBinding& destination, const TransferJob& job,
                                                        const VerifiedSpool& spool, const SpoolVerifier& verify,
                                                        const base::Clock& clock = base::system_clock());

// Opens an existing store without knowing the job (a finished phase, the completion check). Writes nothing.
Result<RecoveredMailStore> open_recovered_mail_store(std::string_view lite_root, const HeldOwnerBinding& destination,
                                                     const base::Clock& clock = base::system_clock());

// The store still belongs to the destination owner, and its header file and folder are the ones opened.
Status check_recovery_root(const RecoveredMailStore& store);
// check_recovery_root, then under the source lock: the ledger is valid and the folder holds only files the
// ledger accounts for.
Status check_recovery_contents(const RecoveredMailStore& store, const base::Clock& clock = base::system_clock());
// Strict read of ledger bytes with every rule of the store (MAIL_TRANSFER_RECOVERY_LEDGER).
Result<Ledger> parse_recovery_ledger(const RecoveredMailStore& store, std::string_view bytes);
// Under the store's journal lock: the recovery ledger read, parsed and checked against the store's files
// (an absent ledger answers MAIL_TRANSFER_RECOVERY_LEDGER).
Result<Ledger> read_checked_ledger(const RecoveredMailStore& store, const SourceLock& lock);
// The folder (held under its source lock) holds only the lock file, the header, the ledger, the target slot
// of every entry and the stage slot of every PREPARED entry; else MAIL_TRANSFER_RECOVERY_UNKNOWN_FILE.
Status check_recovery_files(const SourceLock& lock, const Ledger& ledger);

}  // namespace tolva::migration
