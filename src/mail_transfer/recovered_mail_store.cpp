/*
 * Creates, reopens and checks the recovered-mail folder inside the lite root. Preparation verifies
 * the job and its spool, compares any header already there under the source lock, then settles
 * header and ledger under the journal lock; reopening takes the manifest from the stored header
 * instead. Both ways end in finish_open, which records the header file's stamp, and
 * check_recovery_root later holds the store to that stamp, its owner and its folder. The header is
 * written before the ledger, and the ledger before any item, so the files present tell where an
 * interrupted run stopped.
 */
#include "src/mail_transfer/recovered_mail_store.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "src/base/bounded_read.hpp"
#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/outgoing/journal.hpp"

namespace tolva::migration {

namespace {

using base::FileKey;
using outgoing::JournalLock;

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The header this job must find or write. It carries the folder's device and inode, so a store
// copied into another folder does not match even when its bytes are the same. The schema keeps its
// default.
Header expected_header(std::string owner, FileKey folder, const VerifiedSpool& spool) {
  Header header;
  header.owner = std::move(owner);
  header.device = folder.device;
  header.inode = folder.inode;
  header.manifest = spool.manifest;
  header.manifest_sha256 = spool.manifest_sha256;
  return header;
}

// Once the spool is verified, before any folder is opened: two items whose slots would share a name
// cannot live in one store.
Status check_slot_collisions(const Manifest& manifest) {
  // One set takes both names of each item. Slot names keep only the first 31 characters of the id,
  // so two ids that differ only after that point give the same "a" name, and the second insert
  // fails.
  std::set<std::string> names;
  for (const auto& item : manifest.items) {
    const SlotNames slots = recovery_slot_names(item.recovery_id);
    if (!names.insert(slots.stage).second || !names.insert(slots.target).second) {
      return fail("MAIL_TRANSFER_RECOVERY_ID_COLLISION");
    }
  }
  return {};
}

// The root verified afresh, answering the folder's identity as held.
Result<FileKey> verified_key(const PrivateRoot& root) {
  if (auto ok = root.verify(); !ok) return transfer_failure(ok);
  return root.key();
}

// An existing store's header compared under the source lock. Nothing, when the store holds no header or
// not even its lock file: its creation may have been interrupted, which the journal lock then decides.
Result<bool> has_expected_header(const PrivateRoot& root, const Header& expected, const base::Clock& clock) {
  auto lock = lock_source_directory(root, kOutgoingLockName, clock);
  if (!lock) {
    // Only a missing lock file can mean an interrupted creation; other lock errors are reported as
    // they are.
    if (lock.error() != "SOURCE_EXISTING_LOCK_REQUIRED") return transfer_failure(lock);
    // The lock file is made before the header: a header without it is no creation of ours.
    auto header = read_transfer_file(root, kRecoveredHeaderName);
    if (!header) return transfer_failure(header);
    if (*header) return transfer_failure(lock);
    return false;
  }
  auto file = read_source_file(*lock, kRecoveredHeaderName, kSourceReadLimit);
  if (!file) return transfer_failure(file);
  if (!*file) return false;
  auto header = read_recovered_header((*file)->bytes);
  // A header that cannot be read gets the same answer as one of another job or owner. It is never
  // taken for a missing header, which would let the preparation write its own.
  if (!header || !same_header(*header, expected)) return fail("MAIL_TRANSFER_RECOVERY_JOB_OR_OWNER");
  // The answer counts only if the lock still held after the header was read.
  if (auto ok = check_source_lock(*lock); !ok) return transfer_failure(ok);
  return true;
}

// Repeats the comparison of has_expected_header, whose source lock was released before the journal
// lock was taken. A header that vanished in between is an error here, not a reason to write a new
// one.
Status check_header_under_lock(const JournalLock& lock, const Header& expected) {
  auto file = outgoing::read_journal_file(lock, kRecoveredHeaderName);
  if (!file) return transfer_failure(file);
  if (!*file) return fail("MAIL_TRANSFER_RECOVERY_UNOWNED");
  auto header = read_recovered_header((*file)->bytes);
  if (!header || !same_header(*header, expected)) return fail("MAIL_TRANSFER_RECOVERY_JOB_OR_OWNER");
  return {};
}

// The temporary `name` of the record writer is a private file of ours (nothing when it is not, or gone);
// answers its bytes when `with_bytes`.
Result<std::optional<std::string>> own_temporary(const JournalLock& lock, std::string_view name, bool with_bytes) {
  // Three outcomes: an error when the open fails, an empty optional when the file is gone or not
  // ours, and a string when it is ours. Identity and bytes come from the one open descriptor, so
  // both describe the same file even if the name is replaced meanwhile.
  auto fd = open_transfer_file(lock.root().fd(), name);
  if (!fd) return transfer_failure(fd);
  if (!*fd) return std::optional<std::string>{};
  if (!outgoing::private_file_identity((*fd)->get())) return std::optional<std::string>{};
  // The empty string only says that the file is ours; it tells nothing about its length.
  if (!with_bytes) return std::optional<std::string>(std::string());
  auto bytes = base::read_within((*fd)->get(), kSourceReadLimit);
  // Bytes that cannot be read within the limit count as not ours, which makes
  // clear_interrupted_creation refuse the store.
  if (!bytes) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*bytes));
}

// Deletes the given names once the destination binding and the journal lock have been confirmed;
// an empty list needs neither check nor sync. A failed unlink stops the loop with earlier names
// already gone, which is harmless to a later run because it lists the folder anew.
Status remove_names(const JournalLock& lock, const std::vector<std::string>& names,
                    const HeldOwnerBinding& destination) {
  if (names.empty()) return {};
  if (auto ok = verify_destination_binding(destination); !ok) return ok;
  if (auto ok = outgoing::check_journal_lock(lock); !ok) return transfer_failure(ok);
  const int dir = lock.root().fd();
  for (const auto& name : names) {
    if (!base::unlink_at(dir, name)) return fail("MAIL_TRANSFER_TRANSFER_STAGE_UNLINK");
  }
  // Unlinking changes the directory, so the directory is synced before a caller goes on to write
  // new records.
  if (!base::sync_fd(dir)) return fail("MAIL_TRANSFER_TRANSFER_DIRECTORY_SYNC");
  return {};
}

// A store whose creation stopped before its header: besides the lock file it may hold only temporaries
// of the header's write whose bytes begin this job's header (another job's header never does). They are
// removed; anything else leaves the store unowned.
Status clear_interrupted_creation(const JournalLock& lock, std::string_view header_bytes,
                                  const HeldOwnerBinding& destination) {
  auto names = list_transfer_directory(lock);
  if (!names) return transfer_failure(names);
  std::vector<std::string> leftovers;
  // Names are only collected here. Nothing is deleted until the whole listing has passed, so a
  // store found to be unowned is left as it was.
  for (const auto& name : *names) {
    if (name == kOutgoingLockName) continue;
    if (!outgoing::is_temp_name(name)) return fail("MAIL_TRANSFER_RECOVERY_UNOWNED");
    auto bytes = own_temporary(lock, name, true);
    if (!bytes) return propagate(bytes);
    // A temporary cut off at any byte passes, from an empty one (an empty text begins every
    // header) to a complete one. One differing byte refuses the store.
    if (!*bytes || !header_bytes.starts_with(**bytes)) return fail("MAIL_TRANSFER_RECOVERY_UNOWNED");
    leftovers.push_back(name);
  }
  return remove_names(lock, leftovers, destination);
}

// In a store whose header is this job's: temporaries of the record writer, and the stage slot of an item
// that has no ledger entry yet but holds exactly that item's bytes (the import stopped between writing it
// and recording it). Both are removed so the import starts that item again.
Status clear_import_leftovers(const JournalLock& lock, const Manifest& manifest, const Ledger* ledger,
                              const HeldOwnerBinding& destination) {
  auto names = list_transfer_directory(lock);
  if (!names) return transfer_failure(names);
  std::vector<std::string> leftovers;
  for (const auto& name : *names) {
    if (!outgoing::is_temp_name(name)) continue;
    auto own = own_temporary(lock, name, false);
    if (!own) return propagate(own);
    // A temporary that is not ours stays in place; the later listing checks then refuse the store
    // because of its name.
    if (*own) leftovers.push_back(name);
  }
  // Without a parsed ledger nobody can tell which stage slots were recorded, so only temporaries
  // are cleared.
  if (ledger != nullptr) {
    for (const auto& item : manifest.items) {
      // A recorded item keeps its stage file, since the ledger entry refers to it.
      if (ledger->entries.contains(item.recovery_id)) continue;
      const std::string stage = recovery_slot_names(item.recovery_id).stage;
      if (!contains(*names, stage)) continue;
      auto file = outgoing::read_journal_file(lock, stage);
      if (!file || !*file) continue;  // left for the file check to judge
      // Size and digest must both match the manifest. A stage file with other bytes is kept, and
      // check_recovery_files then reports it as an unknown file, because no ledger entry allows
      // its name.
      if ((*file)->sha256 == item.payload_sha256 && (*file)->bytes.size() == item.bytes) {
        leftovers.push_back(stage);
      }
    }
  }
  return remove_names(lock, leftovers, destination);
}

// Takes the encoder's Result as it is, so a failed encoding is passed on before anything is
// written.
Status write_new_record(const JournalLock& lock, std::string_view name, Result<std::string> bytes,
                        const HeldOwnerBinding& destination) {
  if (!bytes) return propagate(bytes);
  auto written = outgoing::write_private_record(lock, name, std::nullopt, *bytes, destination_owner_guard(destination));
  if (!written) return transfer_failure(written);
  return {};
}

// Ledger rules that need only the manifest (the store's parse_recovery_ledger is these over its own).
Result<Ledger> parse_ledger_for(const Manifest& manifest, std::string_view bytes) {
  auto ledger = read_recovery_ledger(bytes);
  if (!ledger) return ledger;
  const auto bad = [] { return fail("MAIL_TRANSFER_RECOVERY_LEDGER"); };
  // Fewer entries than items is normal: a new ledger has none, and items gain theirs as the import
  // proceeds. More entries than items cannot all belong to this manifest.
  if (ledger->schema != kRecoveryLedgerSchema || ledger->job_id != manifest.job_id ||
      ledger->source_cut_sha256 != manifest.source_cut_sha256 || ledger->entries.size() > manifest.items.size()) {
    return bad();
  }
  const std::uint32_t uid = base::effective_uid();
  for (const auto& [id, intent] : ledger->entries) {
    // Each ledger id must be one of the manifest's. The map already rules out two entries for one
    // id.
    const auto item = std::find_if(manifest.items.begin(), manifest.items.end(),
                                   [&](const Item& i) { return i.recovery_id == id; });
    if (item == manifest.items.end()) return bad();
    const SlotNames slots = recovery_slot_names(id);
    // Slot names are derived again from the id, so an entry cannot point readers such as
    // verify_item at some other file. The mask keeps the permission and special bits only: 0100600
    // & 07777 is 0600 and passes, while 0640 or 04600 fails. One link means that no second name
    // for the file existed when it was stamped.
    if ((intent.state != kIntentPrepared && intent.state != kIntentCommitted) || intent.stage != slots.stage ||
        intent.target != slots.target || intent.payload_sha256 != item->payload_sha256 ||
        intent.stamp.bytes != item->bytes || intent.stamp.owner_uid != uid || (intent.stamp.mode & 07777) != 0600 ||
        intent.stamp.links != 1) {
      return bad();
    }
  }
  return ledger;
}

// What the folder held when the preparation found it.
enum class Found { created_now, without_header, with_header };

// The last part of the preparation, under the store's journal lock: the header checked or written into an
// empty folder, an earlier import's leftovers cleared or a fresh ledger written, and the binding re-checked.
Status settle_store_files(const PrivateRoot& root, const Header& expected, Found found,
                          const VerifiedSpool& spool, const HeldOwnerBinding& destination,
                          const base::Clock& clock) {
  // The lock is held until this returns, so listing, clearing and writing are one step for others
  // who take it.
  auto lock = outgoing::lock_journal(root, clock);
  if (!lock) return transfer_failure(lock);
  if (found == Found::with_header) {
    if (auto ok = check_header_under_lock(*lock, expected); !ok) return ok;
  } else {
    auto header_bytes = write_recovered_header(expected);
    if (!header_bytes) return propagate(header_bytes);
    // Only a folder that was there before may hold leftovers of an interrupted creation. In one
    // just created, anything besides the lock file is unexpected and fails the listing below.
    if (found == Found::without_header) {
      if (auto ok = clear_interrupted_creation(*lock, *header_bytes, destination); !ok) return ok;
    }
    auto names = list_transfer_directory(*lock);
    if (!names) return transfer_failure(names);
    // The header goes only into a folder that holds the lock file and nothing else; otherwise it
    // would claim files of unknown origin for this job.
    if (*names != std::vector<std::string>{std::string(kOutgoingLockName)}) {
      return fail("MAIL_TRANSFER_RECOVERY_FRESH_NOT_EMPTY");
    }
    if (auto ok = write_new_record(*lock, kRecoveredHeaderName, std::move(header_bytes), destination); !ok) return ok;
  }

  // Runs for all three cases. A store whose header was just written has no ledger yet and takes
  // the else branch, as does one whose creation stopped between the two records.
  auto ledger_file = outgoing::read_journal_file(*lock, kRecoveryLedgerName);
  if (!ledger_file) return transfer_failure(ledger_file);
  if (*ledger_file) {
    auto ledger = parse_ledger_for(expected.manifest, (*ledger_file)->bytes);
    // A ledger that does not parse is left for the contents check to name.
    const Ledger* parsed = ledger ? &*ledger : nullptr;
    if (auto ok = clear_import_leftovers(*lock, expected.manifest, parsed, destination); !ok) return ok;
  } else {
    // Temporaries go first, as a stopped ledger write may have left one and the exact listing
    // below would refuse it. If slot files remain without a ledger, nothing tells how far the
    // import had come, so the preparation fails instead of starting an empty ledger over them.
    if (auto ok = clear_import_leftovers(*lock, expected.manifest, nullptr, destination); !ok) return ok;
    auto names = list_transfer_directory(*lock);
    if (!names) return transfer_failure(names);
    // Listings are sorted by bytes: "." comes before "0".
    if (*names != std::vector<std::string>{std::string(kOutgoingLockName), std::string(kRecoveredHeaderName)}) {
      return fail("MAIL_TRANSFER_RECOVERY_INCOMPLETE_UNKNOWN");
    }
    if (auto ok = write_new_record(*lock, kRecoveryLedgerName, write_recovery_ledger(new_import_ledger(spool)),
                                   destination);
        !ok) {
      return ok;
    }
  }
  // Checked last, so that success also means binding and lock still held after the final write.
  if (auto ok = verify_destination_binding(destination); !ok) return ok;
  if (auto ok = outgoing::check_journal_lock(*lock); !ok) return transfer_failure(ok);
  return {};
}

// Called once the caller's lock is released, because check_recovery_contents takes the source lock
// itself. The stamp read here becomes the one that later root checks compare with.
Result<RecoveredMailStore> finish_open(PrivateRoot root, const Header& header, const HeldOwnerBinding& destination,
                                       const base::Clock& clock) {
  auto stamp = read_transfer_file(root, kRecoveredHeaderName);
  if (!stamp) return transfer_failure(stamp);
  if (!*stamp) return fail("MAIL_TRANSFER_RECOVERY_HEADER");
  // The root is moved into the store, so the header had to be read through it first.
  RecoveredMailStore store{std::move(root), header.owner,  header.manifest, header.manifest_sha256,
                           header.device,   header.inode, destination,     **stamp};
  if (auto ok = check_recovery_root(store); !ok) return propagate(ok);
  if (auto ok = check_recovery_contents(store, clock); !ok) return propagate(ok);
  return store;
}

}  // namespace

// Fills just the two fields that tie a ledger to its manifest, the same ones parse_ledger_for
// compares. The entries start empty and the schema keeps its default.
Ledger new_import_ledger(const VerifiedSpool& spool) {
  Ledger ledger;
  ledger.job_id = spool.manifest.job_id;
  ledger.source_cut_sha256 = spool.manifest.source_cut_sha256;
  return ledger;
}

// The owner digest must be a string of exactly 64 lowercase hex digits. A missing member, another
// type, an uppercase digit or another length all give the same code.
Result<std::string> recovered_mail_owner_sha256(const HeldOwnerBinding& destination) {
  const Json value = destination.value();
  const Json& owner = base::member_or_null(value, "recovered_mail_owner_sha256");
  if (!owner.is_string() || !base::is_lower_hex(owner.get_ref<const std::string&>(), 64)) {
    return fail("MAIL_TRANSFER_RECOVERY_OWNER");
  }
  return owner.get<std::string>();
}

// The guard keeps a reference, not a copy: the binding must outlive it. Each call verifies the
// binding anew.
outgoing::CustodyGuard destination_owner_guard(const HeldOwnerBinding& destination) {
  return outgoing::CustodyGuard::destination_owner([&destination] { return destination.verify().has_value(); });
}

// What can be refused without the store comes first: authority, destination path, spool, slot
// names and owner. The folder is opened or created only after that, so a refused job leaves no new
// folder behind.
Result<RecoveredMailStore> prepare_recovered_mail_store(std::string_view lite_root,
                                                        const HeldOwnerBinding& destination, const TransferJob& job,
                                                        const VerifiedSpool& spool, const SpoolVerifier& verify,
                                                        const base::Clock& clock) {
  if (auto ok = verify_destination_authority(job, destination); !ok) return propagate(ok);
  if (!same_path_components(lite_root, job.destination_root)) return fail("MAIL_TRANSFER_DESTINATION_JOB");
  // From here on only the manifest returned by this check is used, not the one the caller passed
  // in.
  auto verified = verify(spool.path, spool.manifest_sha256, job);
  if (!verified) return propagate(verified);
  if (auto ok = check_slot_collisions(verified->manifest); !ok) return propagate(ok);
  auto lite = open_fixed_channel_root(lite_root, channel::kLiteBundleId);
  if (!lite) return propagate(lite);
  auto manifest_bytes = write_spool_manifest(verified->manifest);
  if (!manifest_bytes) return propagate(manifest_bytes);
  // These pointers refer to items inside verified, which must not be changed or moved while they
  // are in use.
  std::vector<const Item*> entries;
  for (const auto& item : verified->manifest.items) entries.push_back(&item);
  // The manifest's own size counts besides the items, since the header contains the whole
  // manifest.
  auto needed = spool_write_budget(*lite, entries, manifest_bytes->size());
  if (!needed) return propagate(needed);
  auto owner = recovered_mail_owner_sha256(destination);
  if (!owner) return propagate(owner);

  // Runs only when a store has to be made or finished; one that already has its header skips the
  // space check. Authority is verified again after it, right before the writing starts.
  const auto make_room = [&]() -> Status {
    if (auto ok = check_transfer_space(*lite, *needed); !ok) return ok;
    return verify_destination_authority(job, destination);
  };
  auto opened = open_transfer_directory(*lite, kRecoveredStoreName);
  if (!opened) return transfer_failure(opened);
  Found found = Found::with_header;
  if (!*opened) {
    if (auto ok = make_room(); !ok) return propagate(ok);
    auto created = create_transfer_directory(*lite, kRecoveredStoreName);
    if (!created) return transfer_failure(created);
    opened->emplace(std::move(*created));
    found = Found::created_now;
  }
  PrivateRoot root = std::move(**opened);
  // The header names the folder's device and inode, so it can be built only once the folder exists
  // and is open.
  auto key = verified_key(root);
  if (!key) return propagate(key);
  const Header header = expected_header(std::move(*owner), *key, *verified);

  // A folder created just now has no header to compare.
  if (found != Found::created_now) {
    auto has_header = has_expected_header(root, header, clock);
    if (!has_header) return propagate(has_header);
    // A store whose creation stopped before its header needs the room of a new one.
    if (!*has_header) {
      found = Found::without_header;
      if (auto ok = make_room(); !ok) return propagate(ok);
    }
  }
  if (auto ok = settle_store_files(root, header, found, *verified, destination, clock); !ok) {
    return propagate(ok);
  }
  return finish_open(std::move(root), header, destination, clock);
}

// Opens an existing store without job or spool: the stored header supplies the manifest and is
// checked against its own digest, the destination's owner and the folder it lies in. An absent
// store is an error and is not created.
Result<RecoveredMailStore> open_recovered_mail_store(std::string_view lite_root, const HeldOwnerBinding& destination,
                                                     const base::Clock& clock) {
  if (auto ok = verify_destination_binding(destination); !ok) return propagate(ok);
  auto lite = open_fixed_channel_root(lite_root, channel::kLiteBundleId);
  if (!lite) return propagate(lite);
  if (auto ok = check_owner_root_binding(*lite, destination.value()); !ok) return propagate(ok);
  auto opened = open_transfer_directory(*lite, kRecoveredStoreName);
  if (!opened) return transfer_failure(opened);
  if (!*opened) return fail("MAIL_TRANSFER_RECOVERY_ABSENT");
  PrivateRoot root = std::move(**opened);

  // Declared outside the block so that it outlives the lock, which must be released before
  // finish_open locks the same folder again.
  Header header;
  {
    auto lock = lock_source_directory(root, kOutgoingLockName, clock);
    if (!lock) return transfer_failure(lock);
    auto file = read_source_file(*lock, kRecoveredHeaderName, kSourceReadLimit);
    if (!file) return transfer_failure(file);
    if (!*file) return fail("MAIL_TRANSFER_RECOVERY_HEADER");
    auto read = read_recovered_header((*file)->bytes);
    if (!read) return propagate(read);
    if (auto ok = check_spool_manifest(read->manifest); !ok) return propagate(ok);
    auto manifest_bytes = write_spool_manifest(read->manifest);
    auto owner = recovered_mail_owner_sha256(destination);
    // The digest is taken over the manifest written out again as a spool manifest, with the line
    // feed that the nested copy in the header lacks. A missing or malformed owner in the binding
    // also ends in the header code.
    if (!manifest_bytes || base::sha256_hex(*manifest_bytes) != read->manifest_sha256 ||
        read->schema != kRecoveredRootSchema || !owner || *owner != read->owner) {
      return fail("MAIL_TRANSFER_RECOVERY_HEADER");
    }
    auto key = verified_key(root);
    if (!key) return propagate(key);
    // A folder that was copied or restored elsewhere has another device or inode and is refused,
    // though its header reads well.
    if (key->device != read->device || key->inode != read->inode) return fail("MAIL_TRANSFER_RECOVERY_ROOT");
    header = std::move(*read);
  }
  return finish_open(std::move(root), header, destination, clock);
}

// Takes no lock, so it can run both inside and outside one. It compares the live binding, header
// file and folder with what the store object recorded when it was opened.
Status check_recovery_root(const RecoveredMailStore& store) {
  if (auto ok = verify_destination_binding(store.destination_binding); !ok) return ok;
  auto owner = recovered_mail_owner_sha256(store.destination_binding);
  if (!owner || *owner != store.owner) return fail("MAIL_TRANSFER_RECOVERY_OWNER");
  auto stamp = read_transfer_file(store.root, kRecoveredHeaderName);
  if (!stamp) return transfer_failure(stamp);
  // A removed header and one replaced by an identical copy with another stamp give the same code.
  if (!*stamp || !(**stamp == store.header_stamp)) return fail("MAIL_TRANSFER_RECOVERY_HEADER_CHANGED");
  auto key = verified_key(store.root);
  if (!key) return propagate(key);
  if (key->device != store.device || key->inode != store.inode) return fail("MAIL_TRANSFER_RECOVERY_ROOT");
  return {};
}

// The root is checked on both sides of the ledger read, so a header or folder exchanged meanwhile
// is noticed. The block frees the lock before the second check.
Status check_recovery_contents(const RecoveredMailStore& store, const base::Clock& clock) {
  if (auto ok = check_recovery_root(store); !ok) return ok;
  {
    auto lock = lock_source_directory(store.root, kOutgoingLockName, clock);
    if (!lock) return transfer_failure(lock);
    if (auto ledger = read_checked_ledger(store, *lock); !ledger) return propagate(ledger);
    if (auto ok = check_source_lock(*lock); !ok) return transfer_failure(ok);
  }
  return check_recovery_root(store);
}

// Expects the source lock to be held and does not check it again: callers run check_source_lock
// once they have finished reading.
Result<Ledger> read_checked_ledger(const RecoveredMailStore& store, const SourceLock& lock) {
  auto file = read_source_file(lock, kRecoveryLedgerName, kSourceReadLimit);
  if (!file) return transfer_failure(file);
  if (!*file) return fail("MAIL_TRANSFER_RECOVERY_LEDGER");
  auto ledger = parse_recovery_ledger(store, (*file)->bytes);
  if (!ledger) return propagate(ledger);
  if (auto ok = check_recovery_files(lock, *ledger); !ok) return propagate(ok);
  return ledger;
}

Result<Ledger> parse_recovery_ledger(const RecoveredMailStore& store, std::string_view bytes) {
  return parse_ledger_for(store.manifest, bytes);
}

Status check_recovery_files(const SourceLock& lock, const Ledger& ledger) {
  std::set<std::string> allowed{std::string(kOutgoingLockName), std::string(kRecoveredHeaderName),
                                std::string(kRecoveryLedgerName)};
  for (const auto& [id, intent] : ledger.entries) {
    allowed.insert(intent.target);
    // A PREPARED entry allows both names, since the import may have stopped on either side of
    // publication. A COMMITTED one allows only the target, so a stage file still present then is
    // unknown.
    if (intent.state == kIntentPrepared) allowed.insert(intent.stage);
  }
  auto names = list_source_directory(lock);
  if (!names) return transfer_failure(names);
  // Looks only for names too many. A slot file that is missing passes here and is found by
  // verify_item when the result is rebuilt.
  for (const auto& name : *names) {
    if (!allowed.contains(name)) return fail("MAIL_TRANSFER_RECOVERY_UNKNOWN_FILE");
  }
  return {};
}

}  // namespace tolva::migration
