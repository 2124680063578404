/*
 * Copies the items of a verified spool into the recovered-mail store and records the progress of
 * each in the store's ledger. import_passive_spool checks that store, spool and job belong
 * together, verifies the spool again and hands the verified copy to import_locked. That function
 * takes both locks, reads the ledger, checks the free space and runs import_item over the manifest
 * in order. An ImportRun carries the ledger, the exact bytes it was last stored as and the
 * counters from step to step. The first failure ends the loop, and what the ledger already records
 * decides where a later run picks an item up.
 */
#include "src/mail_transfer/spool_import.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/mail_transfer/mail_transfer_source_locks.hpp"
#include "src/mail_transfer/spool_item.hpp"
#include "src/outgoing/journal.hpp"
#include "src/outgoing/record_writer.hpp"

namespace tolva::migration {

namespace {

using outgoing::JournalLock;

// The run's hold on both folders and the ledger as it last wrote or read it.
struct ImportRun {
  // The references point at locals of import_locked and at its arguments, so a run must not
  // outlive that call.
  const RecoveredMailStore& store;
  const TransferAuthority& authority;
  const SourceLock& spool;
  const JournalLock& journal;
  // Changed in memory first and stored by write_ledger afterwards. If that write fails, this copy
  // is ahead of the file, so the run must end there and not go on to another item.
  Ledger ledger;
  std::string bytes;  // the ledger file's bytes as last read or written
  std::string token;  // their SHA-256: every rewrite is a compare-and-swap on it
  LedgerEncoding encoding{};
  std::uint64_t committed_now = 0;
  std::uint64_t committed_before = 0;
};

Status check_item_bytes(std::string_view bytes) {
  auto value = base::parse_strict_json(bytes);
  if (!value) return propagate(value);
  return check_passive_mail_item(*value);
}

// Each rewrite replaces the whole ledger file. The bytes and digest of the previous version go
// along as the expected content, so both must describe the file exactly, or the next rewrite is
// refused as a conflict.
Status write_ledger(ImportRun& run) {
  auto bytes = run.encoding.encode(run.ledger);
  if (!bytes) return propagate(bytes);
  auto written = outgoing::write_private_record(run.journal, kRecoveryLedgerName,
                                                outgoing::HeldContent{run.bytes, run.token}, *bytes,
                                                destination_owner_guard(run.store.destination_binding));
  if (!written) return transfer_failure(written);
  // The digest has to be taken before the move on the next line empties the buffer. Both fields
  // change only after a successful write and so keep matching the file.
  run.token = base::sha256_hex(*bytes);
  run.bytes = std::move(*bytes);
  return {};
}

// The store, the destination owner and the spool's lock still hold, before anything of an item is done.
Status check_before_item(const ImportRun& run, const TransferJob& job) {
  if (auto ok = check_recovery_root(run.store); !ok) return ok;
  if (auto ok = verify_destination_authority(job, run.store.destination_binding); !ok) return ok;
  if (auto ok = check_source_lock(run.spool); !ok) return transfer_failure(ok);
  return {};
}

// The item's spool file into its stage slot, then its PREPARED entry.
Status stage_item(ImportRun& run, const Item& item) {
  // An error and an absent file are told apart: the outer test is for a failed read, the inner one
  // for a file that is not there.
  auto file = read_source_file(run.spool, item.filename, kItemFileLimit);
  if (!file) return transfer_failure(file);
  if (!*file) return fail("MAIL_TRANSFER_ITEM_MISSING");
  const std::string& bytes = (*file)->bytes;
  // Size and digest are compared with the manifest's values, so a spool file altered after the
  // manifest was written is refused before anything reaches the store.
  if (bytes.size() != item.bytes || base::sha256_hex(bytes) != item.payload_sha256) {
    return fail("MAIL_TRANSFER_ITEM_CHANGED");
  }
  if (auto ok = check_item_bytes(bytes); !ok) return ok;

  const SlotNames slots = recovery_slot_names(item.recovery_id);
  // An item gets here only without a ledger entry, so neither of its slots may hold a file yet.
  // One that does is left untouched and stops the run, because nothing in the ledger says whose it
  // is.
  for (const auto& slot : {slots.stage, slots.target}) {
    auto found = read_locked_transfer_file(run.journal, slot);
    if (!found) return transfer_failure(found);
    if (*found) return fail("MAIL_TRANSFER_RECOVERY_UNREGISTERED_COLLISION");
  }
  if (auto ok = verify_destination_binding(run.store.destination_binding); !ok) return ok;
  // No expected content is passed, in contrast to the ledger's rewrite, since the slot was just
  // found empty.
  auto written = outgoing::write_private_record(run.journal, slots.stage, std::nullopt, bytes,
                                                destination_owner_guard(run.store.destination_binding));
  if (!written) return transfer_failure(written);
  // The stage's identity is read back from the store and kept in the entry, where publish_item
  // takes it to publish exactly this file, even in a later run.
  auto stamp = read_locked_transfer_file(run.journal, slots.stage);
  if (!stamp) return transfer_failure(stamp);
  if (!*stamp) return fail("MAIL_TRANSFER_STAGE_MISSING");

  // The entry follows the stage file, never the other way round: a PREPARED entry written first
  // could outlive a crash and name a stage that was never stored.
  run.ledger.entries[item.recovery_id] =
      Intent{std::string(kIntentPrepared), slots.stage, slots.target, item.payload_sha256, **stamp};
  if (auto ok = write_ledger(run); !ok) return ok;
  return verify_transfer_authority(run.authority);
}

// Whatever part of the publication is missing, the target read back, then the COMMITTED entry.
Status publish_item(ImportRun& run, const Item& item, const TransferJob& job) {
  // The entry must exist, or at() throws. import_item sees to that by staging an item without one
  // first.
  Intent& intent = run.ledger.entries.at(item.recovery_id);
  const HeldOwnerBinding& destination = run.store.destination_binding;
  // Slots, stamp and digest come from the ledger entry and not from the manifest, so an item
  // prepared by an earlier run is published just like one staged a moment ago.
  auto published = publish_transfer_stage(run.journal, intent.stage, intent.target, intent.stamp,
                                          intent.payload_sha256, transfer_checkpoint_guard(destination, run.authority));
  if (!published) return transfer_failure(published);

  auto target = outgoing::read_journal_file(run.journal, intent.target);
  if (!target) return transfer_failure(target);
  if (!*target) return fail("MAIL_TRANSFER_RECOVERY_DATA_MISSING");
  // The comparison is with the manifest's digest, while the publication used the ledger's. An
  // entry that disagrees with the manifest is therefore caught here, before it can become
  // COMMITTED.
  if ((*target)->sha256 != item.payload_sha256) return fail("MAIL_TRANSFER_RECOVERY_READBACK");
  if (auto ok = check_item_bytes((*target)->bytes); !ok) return ok;
  if (auto ok = check_recovery_root(run.store); !ok) return ok;
  if (auto ok = verify_destination_authority(job, destination); !ok) return ok;

  // State and stamp change together: from here on the entry carries the identity that the
  // publication returned, no longer the stage's.
  intent.state = std::string(kIntentCommitted);
  intent.stamp = *published;
  if (auto ok = write_ledger(run); !ok) return ok;
  if (auto ok = verify_transfer_authority(run.authority); !ok) return ok;
  ++run.committed_now;
  return {};
}

// Three cases: no entry means stage and publish, PREPARED means publish only, COMMITTED means
// count and leave. After a stop between the two ledger writes, for example, the next run finds
// PREPARED and does not read the spool file again. The checks come first and so run for finished
// items too.
Status import_item(ImportRun& run, const Item& item, const TransferJob& job) {
  if (auto ok = check_before_item(run, job); !ok) return ok;
  const auto entry = run.ledger.entries.find(item.recovery_id);
  if (entry != run.ledger.entries.end() && entry->second.state == kIntentCommitted) {
    ++run.committed_before;
    return {};
  }
  if (entry == run.ledger.entries.end()) {
    if (auto ok = stage_item(run, item); !ok) return ok;
  }
  return publish_item(run, item, job);
}

// Room for every pending item's two slots and the ledger's rewrites, before the first is written.
Status check_room(const ImportRun& run, const Manifest& manifest) {
  // PREPARED items count as pending as well. The pointers refer to the manifest's own items, which
  // must stay in place until the budget is worked out.
  std::vector<const Item*> pending;
  for (const auto& item : manifest.items) {
    const auto entry = run.ledger.entries.find(item.recovery_id);
    if (entry == run.ledger.entries.end() || entry->second.state != kIntentCommitted) pending.push_back(&item);
  }
  // With nothing left to copy, a rerun passes without asking for free space.
  if (pending.empty()) return {};
  auto ledger_bytes = write_recovery_ledger(run.ledger);
  if (!ledger_bytes) return propagate(ledger_bytes);
  auto manifest_bytes = write_spool_manifest(manifest);
  if (!manifest_bytes) return propagate(manifest_bytes);
  auto needed = spool_write_budget(run.store.root, pending, ledger_bytes->size() + manifest_bytes->size());
  if (!needed) return propagate(needed);
  return check_transfer_space(run.store.root, *needed);
}

// The item loop, with the spool's source lock and the store's journal lock held over all of it. Answers
// (committed now, committed before).
Result<std::pair<std::uint64_t, std::uint64_t>> import_locked(const RecoveredMailStore& store,
                                                              const VerifiedSpool& spool, const TransferJob& job,
                                                              const TransferAuthority& authority,
                                                              const base::Clock& clock) {
  auto spool_root = PrivateRoot::open(spool.path);
  if (!spool_root) return transfer_failure(spool_root);
  auto spool_lock = lock_source_directory(*spool_root, kOutgoingLockName, clock);
  if (!spool_lock) return transfer_failure(spool_lock);
  auto journal = outgoing::lock_journal(store.root, clock);
  if (!journal) return transfer_failure(journal);

  // The ledger is read after the journal lock is taken, so the bytes and digest kept in the run
  // are those of the file under the lock.
  auto file = outgoing::read_journal_file(*journal, kRecoveryLedgerName);
  if (!file) return transfer_failure(file);
  if (!*file) return fail("MAIL_TRANSFER_RECOVERY_LEDGER");
  auto ledger = parse_recovery_ledger(store, (*file)->bytes);
  if (!ledger) return propagate(ledger);
  // The bytes are moved out only after parsing. They and the digest from the same read are the
  // starting point for the first compare-and-swap; the encoding and both counters start at their
  // defaults.
  ImportRun run{store, authority, *spool_lock, *journal, std::move(*ledger), std::move((*file)->bytes),
                (*file)->sha256};

  if (auto ok = check_room(run, spool.manifest); !ok) return propagate(ok);
  for (const Item& item : spool.manifest.items) {
    if (auto ok = import_item(run, item, job); !ok) return propagate(ok);
  }
  // Checked once more after the last item, so that counts are not reported for a store or lock
  // lost in the meantime. This also covers an empty manifest, for which no item check ran.
  if (auto ok = check_recovery_root(store); !ok) return propagate(ok);
  if (auto ok = check_source_lock(*spool_lock); !ok) return transfer_failure(ok);
  if (auto ok = outgoing::check_journal_lock(*journal); !ok) return transfer_failure(ok);
  return std::pair{run.committed_now, run.committed_before};
}

}  // namespace

Result<SpoolImportRun> import_passive_spool(const RecoveredMailStore& store, const VerifiedSpool& spool,
                                           const TransferJob& job, const TransferAuthority& authority,
                                           const base::Clock& clock) {
  if (auto ok = check_recovery_root(store); !ok) return propagate(ok);
  if (auto ok = verify_destination_authority(job, store.destination_binding); !ok) return propagate(ok);
  if (!same_manifest(store.manifest, spool.manifest) || spool.manifest.job_id != job.job_id) {
    return fail("MAIL_TRANSFER_IMPORT_JOB");
  }
  // From here on the freshly verified spool is used, not the caller's: its manifest drives the
  // loop and supplies the source cut in the answer.
  auto verified = verify_passive_spool(spool.path, spool.manifest_sha256, job, clock);
  if (!verified) return propagate(verified);

  // Both locks are locals of import_locked and end with it. That matters for the rebuild below,
  // which takes the store's source lock itself.
  auto counts = import_locked(store, *verified, job, authority, clock);
  if (!counts) return propagate(counts);
  auto result = rebuild_import_result(store, clock);
  if (!result) return propagate(result);
  return SpoolImportRun{verified->manifest.source_cut_sha256, std::move(*result), counts->first, counts->second};
}

}  // namespace tolva::migration
