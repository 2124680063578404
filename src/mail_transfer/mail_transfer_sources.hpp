#pragma once

// The source side of staging: the free channel's three mail sources, locked for the whole staging run,
// and the walk that reads every file of them into a source proof and hands every draft and outgoing
// record to an item hook.
//
//   HOUSE_REPLY         "state"                             ".transmit.lock"   transmit-drafts-v1.json
//   NATIVE_GMAIL_REPLY  "gmail"/"transmit-native-drafts"    ".transmit.lock"   transmit-drafts-v1.json,
//                                                                              .legacy-principal-v1
//   OUTGOING_AUTHORED   "gmail"/"outgoing-v1"               ".outgoing.lock"   .outgoing-owner-v1,
//                                                                              .outgoing-session-v1, records
//
// The locks are the ones the drafts store and the outgoing journal take themselves, so neither writes
// while staging holds them; a "state" folder with neither its store nor its lock file is held by its
// folder lock, and both names are proved absent again before every write of staging.
//
// Codes: MAIL_TRANSFER_NATIVE_UNKNOWN_ENTRY, MAIL_TRANSFER_OUTGOING_UNKNOWN_ENTRY,
// MAIL_TRANSFER_OUTGOING_OWNER_MISSING, MAIL_TRANSFER_OUTGOING_OWNER, MAIL_TRANSFER_OUTGOING_SESSION_MISSING,
// MAIL_TRANSFER_OUTGOING_SESSION, MAIL_TRANSFER_ITEM_LIMIT, MAIL_TRANSFER_SOURCE_CHANGED,
// MAIL_TRANSFER_DRAFT_STORE_INCOMPLETE, MAIL_TRANSFER_STORE_SHAPE, MAIL_TRANSFER_ITEM_SIZE,
// MAIL_TRANSFER_ITEM_IDENTITY, MAIL_TRANSFER_BUDGET, MAIL_TRANSFER_SOURCE_PROOF,
// MAIL_TRANSFER_SOURCE_ABSENCE_CHANGED, MAIL_TRANSFER_SOURCE_FILESET_CHANGED; prefixed custody codes; the
// owner binding's, the drafts store's and the item checks' codes unchanged.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/mail_transfer/mail_transfer_roots.hpp"
#include "src/mail_transfer/mail_transfer_source_locks.hpp"
#include "src/mail_transfer/spool_format.hpp"

namespace tolva::migration {

// The outgoing journal's conversion of one record file into the data of an OUTGOING_AUTHORED item:
// (record bytes, the journal's owner id, the record's file name) -> the data value, or the journal's
// code (JOURNAL_RECORD_INVALID, JOURNAL_RECORD_BINDING, ...), which the transfer prefixes.
using OutgoingTransferItem =
    std::function<Result<Json>(std::string_view bytes, std::string_view owner_sha256, std::string_view file_name)>;

// Every handle lives until staging ends; the folders are held where the locks borrow them.
struct SourceHandles {
  std::unique_ptr<PrivateRoot> state;
  std::unique_ptr<PrivateRoot> gmail;
  std::unique_ptr<PrivateRoot> native;
  std::unique_ptr<PrivateRoot> outgoing;
  std::optional<SourceLock> house_lock;
  std::optional<SourceLock> native_lock;
  std::optional<SourceLock> outgoing_lock;
  std::optional<AbsenceLock> state_absence;  // "state" held without its store and lock file
  bool state_absent = false;
  bool gmail_absent = false;
  bool native_absent = false;
  bool outgoing_absent = false;

  const SourceLock* lock_for(std::string_view variant) const;
};

// Opens "state", "gmail" and inside it "transmit-native-drafts" and "outgoing-v1", and locks them in
// that order. `free_root` must outlive the handles.
Result<std::unique_ptr<SourceHandles>> open_mail_sources(const PrivateRoot& free_root,
                                                         const base::Clock& clock = base::system_clock());

// Reads `name` under the lock; a present file is appended to `proof`.
Result<std::optional<std::string>> read_proved_source_file(const SourceLock& lock, std::string_view name,
                                                           std::uint64_t limit, SourceProof& proof);

using ItemHook = std::function<Status(std::string_view variant, const Json& value)>;

// The walk over the three sources in order; the first code of the hook ends it.
Result<std::vector<SourceProof>> collect_draft_items(const SourceHandles& handles, const HeldSourceBinding& binding,
                                                     const OutgoingTransferItem& outgoing_item,
                                                     const ItemHook& hook);

// The first pass's record of the items: entries without recovery id and file name yet.
struct ItemAccumulator {
  std::set<std::pair<std::string, std::string>> identities;
  std::vector<Item> entries;
  std::uint64_t payload_bytes = 0;
};
Status register_new_item(ItemAccumulator& accumulator, std::string_view variant, const Json& value);

// Every proved file is still the one read (stamp and digest), and the listed folders hold nothing new.
Status recheck_source_proofs(const SourceHandles& handles, const std::vector<SourceProof>& proofs);

}  // namespace tolva::migration
