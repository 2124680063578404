/*
 * Checks a finished spool against a digest and a job supplied by the caller, and hands back the
 * manifest only when everything agrees. Control runs from the outside in: the path, the spool's
 * lock, the manifest's digest, its bindings and proofs, then each item file, and last the folder
 * listing. Each step relies on the ones before it, so their order matters. The names, ids, origins
 * and byte total gathered over the items are what the closing comparison uses.
 */
#include "src/mail_transfer/spool_verify.hpp"

#include <set>
#include <utility>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/mail_transfer/mail_transfer_source_locks.hpp"
#include "src/mail_transfer/spool_item.hpp"

namespace tolva::migration {

namespace {

// Compares whole components, so "/a/../b" is refused while "/a/..b" passes. The loop runs up to
// and including the path's length, where the substring is empty; for "/a/" the last round starts
// at 3, and the step past the end then stops it.
bool is_absolute_without_dotdot(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(at, end - at) == "..") return false;
    at = end + 1;
  }
  return true;
}

// The manifest names this job and its owners, and its own rules on counts, budget and cut hold.
Status check_manifest_binding(const Manifest& m, const TransferJob& job) {
  // The demand for exactly three proofs also protects check_proof_order, which indexes them
  // without looking at the count.
  if (m.schema != kSpoolSchema || m.job_id != job.job_id || !base::json_equal(m.source_binding, job.source_binding) ||
      !base::json_equal(m.destination_binding, job.destination_binding) || m.items.size() > kSpoolItemLimit ||
      m.source_bytes > kSourceBytesLimit || m.proofs.size() != 3) {
    return fail("MAIL_TRANSFER_MANIFEST_BINDING");
  }
  // The cut is computed again from the proofs, so a manifest whose proofs and recorded cut
  // disagree is refused.
  auto cut = encode_source_cut(m.proofs);
  if (!cut) return fail("MAIL_TRANSFER_JSON");
  if (base::sha256_hex(*cut) != m.source_cut_sha256) return fail("MAIL_TRANSFER_MANIFEST_BINDING");
  return {};
}

// Each source kind has a fixed place, and a kind without data still needs its proof, marked absent
// and with no files. Call this only after the count of three has been established.
Status check_proof_order(const Manifest& m) {
  const std::string_view kinds[3] = {kHouseReply, kNativeGmailReply, kOutgoingAuthored};
  for (std::size_t i = 0; i < 3; ++i) {
    const SourceProof& proof = m.proofs[i];
    const bool status_ok = proof.status == kVerified || (proof.status == kAbsent && proof.files.empty());
    if (proof.kind != kinds[i] || !status_ok) return fail("MAIL_TRANSFER_SOURCE_PROOF");
  }
  auto budget = check_source_budget(m.proofs);
  if (!budget) return propagate(budget);
  if (*budget != m.source_bytes) return fail("MAIL_TRANSFER_SOURCE_PROOF");
  return {};
}

// What the check has seen so far across the entries.
struct Seen {
  // Starts with the two names that are not items. An item claiming either one then fails as a
  // duplicate, and the finished set is exactly what the folder must contain.
  std::set<std::string> names{std::string(kManifestName), std::string(kOutgoingLockName)};
  std::set<std::string> ids;
  std::set<std::pair<std::string, std::string>> origins;
  std::uint64_t payload = 0;
};

Status check_entry_shape(const Item& entry, Seen& seen) {
  const auto bad = [] { return fail("MAIL_TRANSFER_ITEM_SHAPE"); };
  if (!base::is_lower_hex(entry.recovery_id, 64) || !base::is_lower_hex(entry.payload_sha256, 64) ||
      !is_transfer_record_name(entry.filename)) {
    return bad();
  }
  // A failed insert can leave the earlier sets already extended. That does no harm, as the first
  // failure ends the whole verification.
  if (!seen.names.insert(entry.filename).second || !seen.ids.insert(entry.recovery_id).second ||
      !seen.origins.emplace(entry.variant, entry.origin_key).second) {
    return bad();
  }
  if (entry.bytes < 1 || entry.bytes > kItemFileLimit) return bad();
  return {};
}

// The item document agrees with its entry, and the entry's id and name are the ones this job derives.
Status check_item_binding(const Json& item, const Item& entry, const Manifest& m, const TransferJob& job) {
  const auto bad = [] { return fail("MAIL_TRANSFER_ITEM_BINDING"); };
  const Json& variant = item.at("variant");
  // The type is tested before the string reference is taken, which needs a string. The at()
  // lookups need their keys too, so this runs only after the passive item check.
  if (!variant.is_string() || variant.get_ref<const std::string&>() != entry.variant) return bad();
  auto origin = passive_origin_key(entry.variant, item.at("data"));
  if (!origin) return propagate(origin);
  if (*origin != entry.origin_key || passive_source_state(entry.variant, item.at("data")) != entry.source_state) {
    return bad();
  }
  auto input = encode_recovery_id_input(job.job_id, m.source_cut_sha256, entry.variant, entry.origin_key,
                                        entry.payload_sha256);
  if (!input) return fail("MAIL_TRANSFER_JSON");
  const std::string id = base::sha256_hex(*input);
  // The name is the first 32 of the digest's 64 hex characters plus ".json", 37 characters in all.
  const std::string name = base::sha256_hex(encode_filename_input(id)).substr(0, 32) + ".json";
  if (id != entry.recovery_id || name != entry.filename) return bad();
  return {};
}

Status verify_entry(const SourceLock& lock, const Item& entry, const Manifest& m, const TransferJob& job,
                    Seen& seen) {
  if (auto ok = check_entry_shape(entry, seen); !ok) return ok;
  auto file = read_source_file(lock, entry.filename, kItemFileLimit);
  if (!file) return transfer_failure(file);
  if (!*file) return fail("MAIL_TRANSFER_ITEM_MISSING");
  const std::string& bytes = (*file)->bytes;
  // Size and digest are compared before parsing, so the parser is given only the bytes the
  // manifest describes.
  if (bytes.size() != entry.bytes || base::sha256_hex(bytes) != entry.payload_sha256) {
    return fail("MAIL_TRANSFER_ITEM_CHANGED");
  }
  auto item = base::parse_strict_json(bytes);
  if (!item) return propagate(item);
  if (auto ok = check_passive_mail_item(*item); !ok) return ok;
  if (auto ok = check_item_binding(*item, entry, m, job); !ok) return ok;
  // Tests for room before adding, because the unsigned sum would wrap silently. With 5 left below
  // the maximum, an entry of 5 bytes passes and one of 6 is refused.
  if (seen.payload > UINT64_MAX - entry.bytes) return fail("MAIL_TRANSFER_BUDGET");
  seen.payload += entry.bytes;
  return {};
}

}  // namespace

Result<Json> validated_item_value(const Json& value) {
  if (auto ok = check_passive_mail_item(value); !ok) return propagate(ok);
  return value;
}

Result<VerifiedSpool> verify_passive_spool(std::string_view spool_path, std::string_view expected_manifest_sha256,
                                           const TransferJob& job, const base::Clock& clock) {
  // Settled before the file system is touched, so a malformed digest or path opens and locks
  // nothing.
  if (!base::is_lower_hex(expected_manifest_sha256, 64) || !is_absolute_without_dotdot(spool_path)) {
    return fail("MAIL_TRANSFER_SPOOL_BINDING");
  }
  auto root = PrivateRoot::open(spool_path);
  if (!root) return transfer_failure(root);
  auto lock = lock_source_directory(*root, kOutgoingLockName, clock);
  if (!lock) return transfer_failure(lock);

  auto read = read_source_file(*lock, kManifestName, kManifestLimit);
  if (!read) return transfer_failure(read);
  if (!*read) return fail("MAIL_TRANSFER_MANIFEST_MISSING");
  // Hashed before it is parsed: no field of the manifest is used until its bytes match the digest
  // the caller gave.
  if (base::sha256_hex((*read)->bytes) != expected_manifest_sha256) return fail("MAIL_TRANSFER_MANIFEST_CHANGED");
  auto manifest = read_spool_manifest((*read)->bytes);
  if (!manifest) return propagate(manifest);
  if (auto ok = check_spool_manifest(*manifest); !ok) return propagate(ok);
  if (auto ok = check_manifest_binding(*manifest, job); !ok) return propagate(ok);
  if (auto ok = check_proof_order(*manifest); !ok) return propagate(ok);

  Seen seen;
  for (const Item& entry : manifest->items) {
    if (auto ok = verify_entry(*lock, entry, *manifest, job, seen); !ok) return propagate(ok);
  }
  if (seen.payload != manifest->payload_bytes) return fail("MAIL_TRANSFER_SPOOL_FILESET");

  auto listed = list_source_directory(*lock);
  if (!listed) return transfer_failure(listed);
  // Equality works both ways. Two items make four expected names; a stray temporary file makes
  // five and fails, and so does a missing name.
  if (std::set<std::string>(listed->begin(), listed->end()) != seen.names) return fail("MAIL_TRANSFER_SPOOL_FILESET");
  // Asked at the very end, so that it covers the reads and the listing done under the lock.
  if (auto ok = check_source_lock(*lock); !ok) return transfer_failure(ok);
  return VerifiedSpool{std::move(*manifest), std::string(spool_path), std::string(expected_manifest_sha256)};
}

}  // namespace tolva::migration
