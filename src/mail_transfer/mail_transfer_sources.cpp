/*
 * Locks the mail source folders and turns their files into source proofs and item values.
 * open_mail_sources comes first and fills the SourceHandles; collect_draft_items then walks the
 * sources, where read_proved_source_file notes the digest and stamp of each file it returns, and
 * the values go to the hook. register_new_item turns one such value into a checked entry of an
 * ItemAccumulator. recheck_source_proofs later reads the proved files again and compares them with
 * what was noted, so it needs the handles that the proofs were made with.
 */
#include "src/mail_transfer/mail_transfer_sources.hpp"

#include <algorithm>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/mail_transfer/spool_item.hpp"
#include "src/outgoing/journal.hpp"
#include "src/transmit/drafts_custody.hpp"
#include "src/transmit/drafts_store.hpp"

namespace tolva::migration {

namespace {

constexpr std::string_view kStateFolder = "state";
constexpr std::string_view kGmailFolder = "gmail";
constexpr std::string_view kNativeFolder = "transmit-native-drafts";
constexpr std::string_view kOutgoingFolder = "outgoing-v1";
constexpr std::string_view kPrincipalName = ".legacy-principal-v1";
constexpr std::string_view kOwnerName = ".outgoing-owner-v1";
constexpr std::string_view kSessionName = ".outgoing-session-v1";
constexpr std::uint64_t kStoreLimit = 4'194'304;
constexpr std::size_t kOutgoingEntryLimit = 1027;

// The names of a listed source that are neither read nor refused: the lock file and a writer's leftover
// temporaries (the journal's ".tmp-<32 hex>", the drafts store's ".transmit-..."): a stop in the middle
// of the free channel's own write must not keep its mail from moving for good.
bool is_ignored_leftover(std::string_view variant, std::string_view name) {
  if (variant == kOutgoingAuthored) return outgoing::is_temp_name(name);
  return transmit::is_drafts_temp_name(name);
}

// An absent folder is an empty optional and not an error; the caller decides what absence means.
Result<std::optional<PrivateRoot>> open_folder(const PrivateRoot& parent, std::string_view name) {
  auto folder = open_transfer_directory(parent, name);
  if (!folder) return transfer_failure(folder);
  return std::move(*folder);
}

// This and the next two helpers pass lock layer failures through transfer_failure, so that they
// leave here as transfer codes.
Result<SourceLock> lock_source(const PrivateRoot& root, std::string_view lock_name, const base::Clock& clock) {
  auto lock = lock_source_directory(root, lock_name, clock);
  if (!lock) return transfer_failure(lock);
  return std::move(*lock);
}

Status recheck_lock(const SourceLock& lock) {
  if (auto ok = check_source_lock(lock); !ok) return transfer_failure(ok);
  return {};
}

Result<std::vector<std::string>> listed_names(const SourceLock& lock, std::string_view variant) {
  auto names = list_source_directory(lock);
  if (!names) return transfer_failure(names);
  // The lock file's name stays in the list: the walks allow it by name, and recheck_source_proofs
  // expects to find it.
  std::erase_if(*names, [&](const std::string& name) { return is_ignored_leftover(variant, name); });
  return std::move(*names);
}

// The entry names, the owner and the session are all settled before the first record reaches the
// hook, so a folder of another owner hands over nothing.
Status walk_outgoing(const SourceLock& lock, const HeldSourceBinding& binding, const OutgoingTransferItem& convert,
                     const ItemHook& hook, SourceProof& proof) {
  auto names = listed_names(lock, kOutgoingAuthored);
  if (!names) return propagate(names);
  // Leftover temporaries are already dropped from this count, but the lock, owner and session
  // files are part of it.
  if (names->size() > kOutgoingEntryLimit) return fail("MAIL_TRANSFER_OUTGOING_UNKNOWN_ENTRY");
  // One unexpected name refuses the whole source, so that no file is left behind unnoticed.
  for (const auto& name : *names) {
    if (name != kOwnerName && name != kSessionName && name != kOutgoingLockName && !is_transfer_record_name(name)) {
      return fail("MAIL_TRANSFER_OUTGOING_UNKNOWN_ENTRY");
    }
  }
  const std::string owner = binding.outgoing_owner_sha256();
  // 64 bytes is the length of a SHA-256 in hex. An owner file with a newline at its end has 65 and
  // fails on the size limit, before the comparison below.
  auto owner_file = read_proved_source_file(lock, kOwnerName, 64, proof);
  if (!owner_file) return propagate(owner_file);
  if (!*owner_file) return fail("MAIL_TRANSFER_OUTGOING_OWNER_MISSING");
  if (**owner_file != owner) return fail("MAIL_TRANSFER_OUTGOING_OWNER");
  auto session = read_proved_source_file(lock, kSessionName, 32, proof);
  if (!session) return propagate(session);
  if (!*session) return fail("MAIL_TRANSFER_OUTGOING_SESSION_MISSING");
  if (!base::is_lower_hex(**session, 32)) return fail("MAIL_TRANSFER_OUTGOING_SESSION");
  std::vector<std::string> records;
  for (const auto& name : *names) {
    // The names came sorted, so records reach the hook in ascending byte order on every walk of
    // the same folder.
    if (name.ends_with(".json")) records.push_back(name);
  }
  if (records.size() > kOutgoingItemLimit) return fail("MAIL_TRANSFER_ITEM_LIMIT");
  for (const auto& name : records) {
    auto bytes = read_proved_source_file(lock, name, kItemFileLimit, proof);
    if (!bytes) return propagate(bytes);
    // The name was listed a moment ago, so a missing file is a change and not an absence.
    if (!*bytes) return fail("MAIL_TRANSFER_SOURCE_CHANGED");
    // The parsed value is dropped: this refuses text that is not strict JSON, while `convert`
    // works on the raw bytes.
    if (auto parsed = base::parse_strict_json(**bytes); !parsed) return propagate(parsed);
    // Calling an empty std::function would throw. The test sits inside the loop, so a journal
    // without records needs no converter.
    if (!convert) return fail("MAIL_TRANSFER_JOURNAL_RECORD_INVALID");
    auto value = convert(**bytes, owner, name);
    if (!value) return std::unexpected(transfer_code(value.error()));
    if (auto ok = hook(kOutgoingAuthored, *value); !ok) return ok;
    // Verified after every record, so a binding that stops holding ends the walk before another
    // record is read.
    if (auto ok = binding.verify(); !ok) return ok;
  }
  return {};
}

// Four members and all four keys present together mean exactly these keys: with "items" in place
// of "drafts" the size is still 4, but the lookup fails. The loop must also run before
// store["generation"], because a const lookup needs the key to exist. Whether "drafts" is an array
// is left to walk_drafts.
bool has_store_shape(const Json& store) {
  if (!store.is_object() || store.size() != 4) return false;
  for (auto key : {"schema", "owner", "generation", "drafts"}) {
    if (!store.contains(key)) return false;
  }
  const Json& generation = store["generation"];
  return generation.is_string() && base::is_lower_hex(generation.get_ref<const std::string&>(), 64);
}

Status walk_drafts(std::string_view variant, const SourceLock& lock, const HeldSourceBinding& binding,
                   const ItemHook& hook, SourceProof& proof) {
  const bool native = variant == kNativeGmailReply;
  // The native folder is listed and may hold just the three names below. The house folder is not
  // listed, so other files in it are neither read nor refused.
  if (native) {
    auto names = listed_names(lock, variant);
    if (!names) return propagate(names);
    for (const auto& name : *names) {
      if (name != kDraftsStoreName && name != kPrincipalName && name != kTransmitLockName) {
        return fail("MAIL_TRANSFER_NATIVE_UNKNOWN_ENTRY");
      }
    }
  }
  auto store = read_proved_source_file(lock, kDraftsStoreName, kStoreLimit, proof);
  if (!store) return propagate(store);
  if (!*store) {
    if (native) return fail("MAIL_TRANSFER_DRAFT_STORE_INCOMPLETE");
    // The house lock can exist without a store. The proof came in as verified and is turned to
    // absent here, which makes recheck_source_proofs test that the store is still missing.
    proof.status = std::string(kAbsent);
    return {};
  }
  auto parsed = base::parse_strict_json(**store);
  if (!parsed) return propagate(parsed);
  if (!has_store_shape(*parsed)) return fail("MAIL_TRANSFER_STORE_SHAPE");
  std::optional<std::string> principal_file;
  std::optional<std::string> principal_digest;
  if (native) {
    auto principal = read_proved_source_file(lock, kPrincipalName, kStoreLimit, proof);
    if (!principal) return propagate(principal);
    // A missing principal file is no error at this point; it goes on to legacy_import_required as
    // an empty optional.
    if (*principal) {
      if (auto ok = base::parse_strict_json(**principal); !ok) return propagate(ok);
    }
    principal_file = std::move(*principal);
    principal_digest = binding.legacy_principal_sha256();
  }
  // The house source passes both principal values empty. The drafts are taken from the value
  // returned here, not from `parsed`, which served the shape test.
  auto verified = transmit::legacy_import_required(**store, binding.house_owner_sha256(), principal_digest,
                                                   principal_file);
  if (!verified) return propagate(verified);
  const Json& drafts = base::member_or_null(*verified, "drafts");
  if (!drafts.is_array()) return fail("MAIL_TRANSFER_STORE_SHAPE");
  if (drafts.size() > kDraftItemLimit) return fail("MAIL_TRANSFER_ITEM_LIMIT");
  // All drafts come from the one store already in memory, so no file is read between the hook
  // calls.
  for (const auto& draft : drafts) {
    if (auto ok = hook(variant, draft); !ok) return ok;
  }
  return {};
}

}  // namespace

// Any variant other than the first two selects the outgoing lock. Null means that the source has
// no SourceLock, which includes a "state" folder held by state_absence. The pointer is good for as
// long as the handles live.
const SourceLock* SourceHandles::lock_for(std::string_view variant) const {
  const std::optional<SourceLock>& lock =
      variant == kHouseReply ? house_lock : variant == kNativeGmailReply ? native_lock : outgoing_lock;
  return lock ? &*lock : nullptr;
}

// A failure at any step destroys `handles`, and the locks taken up to then go with it.
Result<std::unique_ptr<SourceHandles>> open_mail_sources(const PrivateRoot& free_root, const base::Clock& clock) {
  auto handles = std::make_unique<SourceHandles>();
  auto state = open_folder(free_root, kStateFolder);
  if (!state) return propagate(state);
  auto gmail = open_folder(free_root, kGmailFolder);
  if (!gmail) return propagate(gmail);
  handles->state_absent = !*state;
  handles->gmail_absent = !*gmail;
  // The root moves to the heap before it is locked, because a lock keeps the address of its
  // PrivateRoot. In SourceHandles the locks are declared after the roots, so they are also
  // destroyed before them.
  if (*state) handles->state = std::make_unique<PrivateRoot>(std::move(**state));
  if (*gmail) {
    handles->gmail = std::make_unique<PrivateRoot>(std::move(**gmail));
    auto native = open_folder(*handles->gmail, kNativeFolder);
    if (!native) return propagate(native);
    auto outgoing = open_folder(*handles->gmail, kOutgoingFolder);
    if (!outgoing) return propagate(outgoing);
    // With no "gmail" folder these two flags stay false although neither folder was found, so
    // gmail_absent has to be read along with them.
    handles->native_absent = !*native;
    handles->outgoing_absent = !*outgoing;
    if (*native) handles->native = std::make_unique<PrivateRoot>(std::move(**native));
    if (*outgoing) handles->outgoing = std::make_unique<PrivateRoot>(std::move(**outgoing));
  }
  if (handles->state) {
    // These looks happen without a lock and merely choose which lock to take. If a store appears
    // after them, lock_transmit_draft_source finds it under its own lock and refuses. A store
    // without its lock file goes the lockable way and fails there, since that lock file is not
    // created.
    auto store = read_transfer_file(*handles->state, kDraftsStoreName);
    if (!store) return transfer_failure(store);
    bool lockable = store->has_value();
    if (!lockable) {
      auto lock_file = read_transfer_file(*handles->state, kTransmitLockName);
      if (!lock_file) return transfer_failure(lock_file);
      lockable = lock_file->has_value();
    }
    if (lockable) {
      auto lock = lock_source(*handles->state, kTransmitLockName, clock);
      if (!lock) return propagate(lock);
      handles->house_lock.emplace(std::move(*lock));
    } else {
      auto absence = lock_transmit_draft_source(*handles->state, clock);
      if (!absence) return transfer_failure(absence);
      handles->state_absence.emplace(std::move(*absence));
    }
  }
  // There is no absence lock for the native and outgoing folders: once such a folder exists, its
  // lock file must exist too, or opening the sources fails.
  if (handles->native) {
    auto lock = lock_source(*handles->native, kTransmitLockName, clock);
    if (!lock) return propagate(lock);
    handles->native_lock.emplace(std::move(*lock));
  }
  if (handles->outgoing) {
    auto lock = lock_source(*handles->outgoing, kOutgoingLockName, clock);
    if (!lock) return propagate(lock);
    handles->outgoing_lock.emplace(std::move(*lock));
  }
  return handles;
}

Result<std::optional<std::string>> read_proved_source_file(const SourceLock& lock, std::string_view name,
                                                           std::uint64_t limit, SourceProof& proof) {
  auto file = read_source_file(lock, name, limit);
  if (!file) return transfer_failure(file);
  if (!*file) return std::optional<std::string>{};
  // The digest is taken before the bytes are moved out on the next line. An absent file leaves no
  // entry, which the file set comparison in recheck_source_proofs relies on.
  proof.files.push_back(FileProof{std::string(name), base::sha256_hex((*file)->bytes), (*file)->stamp});
  return std::optional<std::string>(std::move((*file)->bytes));
}

Result<std::vector<SourceProof>> collect_draft_items(const SourceHandles& handles, const HeldSourceBinding& binding,
                                                     const OutgoingTransferItem& outgoing_item,
                                                     const ItemHook& hook) {
  std::vector<SourceProof> proofs;
  for (std::string_view variant : {kHouseReply, kNativeGmailReply, kOutgoingAuthored}) {
    if (auto ok = binding.verify(); !ok) return propagate(ok);
    const SourceLock* lock = handles.lock_for(variant);
    // "Verified" is set in advance, but a proof is returned only if its walk and the lock check
    // after it succeed.
    SourceProof proof{std::string(variant), std::string(lock ? kVerified : kAbsent), {}};
    if (lock == nullptr) {
      // An absent source still gets a proof, so a successful walk returns three of them in the
      // order of the loop.
      proofs.push_back(std::move(proof));
      continue;
    }
    if (auto ok = recheck_lock(*lock); !ok) return propagate(ok);
    Status walked = variant == kOutgoingAuthored ? walk_outgoing(*lock, binding, outgoing_item, hook, proof)
                                                 : walk_drafts(variant, *lock, binding, hook, proof);
    if (!walked) return propagate(walked);
    if (auto ok = recheck_lock(*lock); !ok) return propagate(ok);
    proofs.push_back(std::move(proof));
  }
  if (auto ok = binding.verify(); !ok) return propagate(ok);
  return proofs;
}

// Builds the item, checks it and writes it out; the size and digest in the entry are those of the
// written bytes, not of `value`.
Status register_new_item(ItemAccumulator& accumulator, std::string_view variant, const Json& value) {
  Json item = build_passive_item(variant, value);
  if (auto ok = check_passive_mail_item(item); !ok) return ok;
  auto bytes = write_item_document(item);
  if (!bytes) return fail("MAIL_TRANSFER_JSON");
  if (bytes->size() > kItemFileLimit) return fail("MAIL_TRANSFER_ITEM_SIZE");
  auto origin = passive_origin_key(variant, value);
  if (!origin) return propagate(origin);
  // The limit is tested first, so a full accumulator takes in no further identity. The variant is
  // part of the key: the same origin under two variants makes two items, while a second one under
  // the same variant is refused. Both cases give the same code.
  if (accumulator.entries.size() >= kSpoolItemLimit ||
      !accumulator.identities.emplace(std::string(variant), *origin).second) {
    return fail("MAIL_TRANSFER_ITEM_IDENTITY");
  }
  // Written as a subtraction because the sum itself could wrap around. With payload_bytes at
  // UINT64_MAX - 10, an item of 10 bytes still fits and one of 11 is refused.
  if (accumulator.payload_bytes > UINT64_MAX - bytes->size()) return fail("MAIL_TRANSFER_BUDGET");
  accumulator.payload_bytes += bytes->size();
  accumulator.entries.push_back(Item{"", "", std::string(variant), std::move(*origin), base::sha256_hex(*bytes),
                                     bytes->size(), passive_source_state(variant, value)});
  return {};
}

Status recheck_source_proofs(const SourceHandles& handles, const std::vector<SourceProof>& proofs) {
  for (const auto& proof : proofs) {
    // A kind that is neither of the first two is taken as the outgoing source.
    const std::string_view variant = proof.kind == kHouseReply        ? kHouseReply
                                     : proof.kind == kNativeGmailReply ? kNativeGmailReply
                                                                       : kOutgoingAuthored;
    const SourceLock* lock = handles.lock_for(variant);
    if (lock == nullptr) {
      // Nothing is compared for a source without a SourceLock. A "state" folder held by
      // state_absence ends up here as well, and its two names are tested by check_names_absent,
      // not by this function.
      if (proof.status == kAbsent) continue;
      return fail("MAIL_TRANSFER_SOURCE_PROOF");
    }
    if (auto ok = recheck_lock(*lock); !ok) return ok;
    if (proof.status == kAbsent) {
      // A lock together with an absent proof comes from the house walk alone; the native walk
      // fails without a store.
      if (variant != kHouseReply) return fail("MAIL_TRANSFER_SOURCE_ABSENCE_CHANGED");
      auto store = read_source_file(*lock, kDraftsStoreName, kStoreLimit);
      if (!store) return transfer_failure(store);
      if (*store) return fail("MAIL_TRANSFER_SOURCE_ABSENCE_CHANGED");
    } else {
      for (const auto& file : proof.files) {
        // The size seen earlier serves as the read limit: a file of 500 bytes that now has 501 is
        // refused for its size before it is read or hashed.
        auto again = read_source_file(*lock, file.name, file.generation.bytes);
        if (!again) return transfer_failure(again);
        if (!*again || !((*again)->stamp == file.generation) || base::sha256_hex((*again)->bytes) != file.sha256) {
          return fail("MAIL_TRANSFER_SOURCE_CHANGED");
        }
      }
      if (variant != kHouseReply) {
        auto names = listed_names(*lock, variant);
        if (!names) return propagate(names);
        // The folder must hold the lock file and the proved files, no more and no fewer. If
        // ".legacy-principal-v1" was missing during the walk and exists now, the sets differ. The
        // house folder is left out because its walk did not list it.
        std::set<std::string> expected{lock->name()};
        for (const auto& file : proof.files) expected.insert(file.name);
        if (std::set<std::string>(names->begin(), names->end()) != expected) {
          return fail("MAIL_TRANSFER_SOURCE_FILESET_CHANGED");
        }
      }
    }
    if (auto ok = recheck_lock(*lock); !ok) return ok;
  }
  return {};
}

}  // namespace tolva::migration
