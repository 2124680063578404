/*
 * Rebuilds the result of a finished import from the store's files and compares a saved receipt
 * with it; nothing is written. rebuild_import_result holds the source lock while it reads the
 * ledger, puts each manifest item through verify_item and fills the result. passive_import_result
 * turns that result into JSON, and verify_terminal_receipt runs both and compares the JSON with
 * the saved one. The root is checked before the lock is taken and again at the end, so a change
 * during the reading ends in an error, not a result.
 */
#include "src/mail_transfer/recovered_mail_result.hpp"

#include <algorithm>

#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/mail_transfer/spool_item.hpp"

namespace tolva::migration {

namespace {

// Deep equality in which numbers are equal only when they are of the same kind (unsigned, signed,
// floating) with the same value: a receipt that saved 3.0 where the rebuild counts 3 is another receipt.
bool same_value(const Json& a, const Json& b) {
  // The library's own == converts between number kinds, so 3 == 3.0 would hold. The type test
  // comes first to stop that, and the recursion carries it into nested members.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object:
      // With equal sizes, finding each member of a in b proves the key sets equal. Without the
      // size test an extra member of b would go unnoticed.
      if (a.size() != b.size()) return false;
      for (const auto& [key, member] : a.items()) {
        const auto other = b.find(key);
        if (other == b.end() || !same_value(member, *other)) return false;
      }
      return true;
    case Json::value_t::array:
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_value);
    case Json::value_t::number_float: return a.get<double>() == b.get<double>();
    default: return a == b;
  }
}

// The lite root is the folder that holds the store.
Result<std::string> lite_root_of(const PrivateRoot& store_root) {
  // "/x/lite/store/" loses its last slash and gives "/x/lite"; "/store" gives "/". A path without
  // a slash, or "/" itself, has no parent to name and fails.
  std::string_view path = store_root.path();
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos || path == "/") return fail("MAIL_TRANSFER_RECOVERY_ROOT");
  return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

// Rebuilding the result checks every manifest item: its committed target slot is the file the ledger
// recorded, holds the item's bytes, and reads as the passive item the manifest describes.
Status verify_item(const SourceLock& lock, const Ledger& ledger, const Item& item) {
  const auto entry = ledger.entries.find(item.recovery_id);
  if (entry == ledger.entries.end() || entry->second.state != kIntentCommitted) {
    return fail("MAIL_TRANSFER_RECOVERY_PENDING");
  }
  const Intent& intent = entry->second;
  auto file = read_source_file(lock, intent.target, kSourceReadLimit);
  if (!file) return transfer_failure(file);
  if (!*file) return fail("MAIL_TRANSFER_RECOVERY_DATA_MISSING");
  // The stamp catches a file whose bytes are right but whose recorded metadata differ; the digest
  // ties the bytes to the manifest.
  if (!((*file)->stamp == intent.stamp) || base::sha256_hex((*file)->bytes) != item.payload_sha256) {
    return fail("MAIL_TRANSFER_RECOVERY_DATA_CHANGED");
  }
  auto value = base::parse_strict_json((*file)->bytes);
  if (!value) return propagate(value);
  if (auto ok = check_passive_mail_item(*value); !ok) return ok;
  const Json& variant = base::member_or_null(*value, "variant");
  const Json& data = base::member_or_null(*value, "data");
  if (!variant.is_string() || variant.get_ref<const std::string&>() != item.variant) {
    return fail("MAIL_TRANSFER_RECOVERY_DATA_BINDING");
  }
  auto origin = passive_origin_key(item.variant, data);
  if (!origin) return propagate(origin);
  // Both values are computed again from the file's own data, so a well-formed item standing in
  // another item's slot is refused.
  if (*origin != item.origin_key || passive_source_state(item.variant, data) != item.source_state) {
    return fail("MAIL_TRANSFER_RECOVERY_DATA_BINDING");
  }
  return {};
}

// With nothing verified the proofs decide: a single one that is not absent gives IMPORTED with
// zero items. An empty proof list counts as all absent.
std::string outcome_of(const Manifest& manifest, std::uint64_t verified) {
  if (verified > 0) return std::string(kOutcomeImported);
  const bool all_absent = std::all_of(manifest.proofs.begin(), manifest.proofs.end(),
                                      [](const SourceProof& p) { return p.status == kAbsent; });
  return std::string(all_absent ? kOutcomeAbsent : kOutcomeImported);
}

}  // namespace

Result<PassiveImportResult> rebuild_import_result(const RecoveredMailStore& store, const base::Clock& clock) {
  if (auto ok = check_recovery_root(store); !ok) return propagate(ok);
  auto lock = lock_source_directory(store.root, kOutgoingLockName, clock);
  if (!lock) return transfer_failure(lock);
  auto ledger = read_checked_ledger(store, *lock);
  if (!ledger) return propagate(ledger);
  // parse_ledger_for admits only ids from the manifest and the map holds each once, so equal
  // counts leave no item without an entry: 2 entries for 3 items is not terminal. An empty ledger
  // for an empty manifest is.
  const bool terminal =
      ledger->entries.size() == store.manifest.items.size() &&
      std::all_of(ledger->entries.begin(), ledger->entries.end(),
                  [](const auto& entry) { return entry.second.state == kIntentCommitted; });
  if (!terminal) return fail("MAIL_TRANSFER_IMPORT_NOT_TERMINAL");

  // The first failure returns, so in a result that gets out this count equals the number of
  // manifest items.
  std::uint64_t verified = 0;
  for (const auto& item : store.manifest.items) {
    if (auto ok = verify_item(*lock, *ledger, item); !ok) return propagate(ok);
    ++verified;
  }

  auto lite_path = lite_root_of(store.root);
  if (!lite_path) return propagate(lite_path);
  auto lite = open_fixed_channel_root(*lite_path, channel::kLiteBundleId);
  if (!lite) return propagate(lite);
  if (auto ok = check_owner_root_binding(*lite, store.destination_binding.value()); !ok) {
    return propagate(ok);
  }
  // Both folders are verified again just before their device and inode go into the bindings.
  if (auto ok = lite->verify(); !ok) return transfer_failure(ok);
  if (auto ok = store.root.verify(); !ok) return transfer_failure(ok);

  PassiveImportResult result;
  result.outcome = outcome_of(store.manifest, verified);
  result.job_id = store.manifest.job_id;
  result.manifest_sha256 = store.manifest_sha256;
  result.snapshot_sha256 = store.manifest.source_cut_sha256;
  result.items = ledger->entries.size();
  result.verified_items = verified;
  result.destination_binding = Json{{"lite_root_device", lite->key().device},
                                    {"lite_root_inode", lite->key().inode},
                                    {"recovered_mail_owner_sha256", store.owner}};
  result.passive_store_binding = Json{{"root_device", store.root.key().device},
                                      {"root_inode", store.root.key().inode},
                                      {"owner_sha256", store.owner}};

  // The lock is checked after the last read and before the result is answered: had it been lost on
  // the way, the reads would not describe one state of the store.
  if (auto ok = check_source_lock(*lock); !ok) return transfer_failure(ok);
  if (auto ok = check_recovery_root(store); !ok) return propagate(ok);
  return result;
}

Result<Json> passive_import_result(const PassiveImportResult& r) {
  Json out{{"schema", r.schema},
           {"outcome", r.outcome},
           {"job_id", r.job_id},
           {"manifest_sha256", r.manifest_sha256},
           {"snapshot_sha256", r.snapshot_sha256},
           {"items", r.items},
           {"verified_items", r.verified_items},
           {"destination_binding", r.destination_binding},
           {"passive_store_binding", r.passive_store_binding}};
  // Only what the record writer can put down is a receipt.
  if (!encode_value(out)) return fail("MAIL_TRANSFER_RECEIPT");
  return out;
}

// Errors of the rebuild pass through unchanged; the mismatch code is left for a store that
// verifies but gives another receipt. The saved JSON needs no shape check of its own, since a
// missing or extra member already makes the comparison fail.
Result<PassiveImportResult> verify_terminal_receipt(const RecoveredMailStore& store, const Json& saved,
                                                    const base::Clock& clock) {
  auto rebuilt = rebuild_import_result(store, clock);
  if (!rebuilt) return rebuilt;
  auto value = passive_import_result(*rebuilt);
  if (!value) return propagate(value);
  if (!same_value(*value, saved)) return fail("MAIL_TRANSFER_TERMINAL_RECEIPT_MISMATCH");
  return rebuilt;
}

}  // namespace tolva::migration
