/*
 * Ties a read to the local Gmail state it began with. `verify_local_gmail_source` compares the
 * live state with the snapshot, and `source_still_current` wraps that check for use around
 * provider calls. The two digest functions name the state, so that later requests and cursors can
 * be matched to it, and `reuse_read_snapshot` hands the result over after a last check.
 */
#include "src/transmit/source_snapshot.hpp"

#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/gmail/accounts.hpp"
#include "src/gmail/registration.hpp"

namespace tolva::transmit {

Status verify_local_gmail_source(const LocalGmailSnapshot& snapshot) {
  if (snapshot.owner_gate) {
    if (auto refused = base::check_owner_gate(*snapshot.owner_gate)) return fail(std::move(*refused));
  }
  if (auto same = gmail::verify_registration_unchanged(snapshot.registration); !same) return same;
  if (!snapshot.gmail) return fail(kLocalGmailSourceChanged);
  const std::string& folder = snapshot.gmail->folder();
  auto compared = snapshot.gmail->with_gmail_lock([&](std::uint64_t config_generation) -> Status {
    // Both files are read again under the lock, so they are compared together with the
    // configuration generation passed in for that same lock hold.
    auto registration = gmail::load_app_registration(folder);
    if (!registration) return propagate(registration);
    auto saved = gmail::load_accounts(folder, *registration);
    if (!saved) return propagate(saved);
    if (gmail::client_fingerprint(*registration) != snapshot.client_fingerprint ||
        saved->content_sha256 != snapshot.account_list_digest || config_generation != snapshot.account_change_count) {
      return fail(kLocalGmailSourceChanged);
    }
    return {};
  });
  if (!compared) return compared;
  // The gate may have closed while this call waited for the lock or read the files.
  if (snapshot.owner_gate) {
    if (auto refused = base::check_owner_gate(*snapshot.owner_gate)) return fail(std::move(*refused));
  }
  return {};
}

gmail::Check source_still_current(const LocalGmailSnapshot& snapshot) {
  return [&snapshot] { return verify_local_gmail_source(snapshot); };
}

std::string source_generation(const LocalGmailSnapshot& snapshot) {
  // The digest includes these exact spellings, so altering them changes every generation. They
  // also keep a missing account list distinct from an existing one.
  std::string digest_part = "None";
  if (snapshot.account_list_digest) digest_part = "Some(\"" + *snapshot.account_list_digest + "\")";
  return base::sha256_hex("BRASK.TOLVA/LOCAL_GMAIL/scope/v1|" + snapshot.client_fingerprint + "|" + digest_part + "|" +
                          std::to_string(snapshot.account_change_count));
}

std::string scope_fingerprint(const LocalGmailSnapshot& snapshot) {
  const auto& r = snapshot.registration;
  return base::sha256_hex(source_generation(snapshot) + "|" + r.content_sha256 + "|" + r.file_identity + "|" +
                          r.folder_identity);
}

Result<ReusedSnapshot> reuse_read_snapshot(LocalGmailSnapshot& snapshot, const base::Json& request) {
  // The flag is set atomically before the checks, so of two simultaneous callers only one goes on.
  if (snapshot.used.exchange()) return fail(kSnapshotUsed);
  if (!base::json_equal(snapshot.request, request)) return fail(kRequestChanged);
  if (auto current = verify_local_gmail_source(snapshot); !current) return propagate(current);
  // The values follow the field order of `ReusedSnapshot`. Three neighbours share one type, so
  // swapping them would still compile.
  return ReusedSnapshot{source_generation(snapshot), snapshot.inventory,  snapshot.rows,
                        snapshot.folders,            snapshot.pagination, snapshot.read_at,
                        snapshot.attachment_answer};
}

}  // namespace tolva::transmit
