/*
 * Decides whether a drafts file may be read or written over, by who owns it and which principal
 * approved it. A read answers the document with the digest of its raw bytes; the caller hands that
 * digest back as `expected` when it adopts the store, so a file changed in between is refused.
 * Adoption holds one lock from its first read to its second replacement.
 */
#include "src/transmit/drafts_owner.hpp"

#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"

namespace tolva::transmit {
namespace {

constexpr std::size_t kMaxPrincipalBytes = 512;

bool principal_text_allowed(std::string_view principal) {
  return !principal.empty() && principal.size() <= kMaxPrincipalBytes && base::is_valid_utf8(principal) &&
         !base::contains_control(principal);
}

// Whether the principal file lets this principal write over the present drafts file.
Result<bool> takeover_allowed(const std::optional<std::string>& principal_file, const std::string& principal,
                              const std::string& owner, const std::optional<std::string>& present_digest,
                              const std::optional<Json>& present) {
  // An empty list of drafts counts like a missing file. If the principal file approves digest A
  // while the present digest is B, the write is stopped only when the present file holds drafts. A
  // principal file for another principal or owner is an error in either case.
  const bool nothing_to_lose = !present || (*present)["drafts"].empty();
  if (!principal_file) return nothing_to_lose;
  auto value = base::parse_strict_value(*principal_file);
  if (!value) return fail(kLegacyOwnerHeld);
  auto approved = check_principal_value(*value, principal, owner, present_digest);
  if (!approved) return approved;
  return *approved || nothing_to_lose;
}

}  // namespace

DraftsStoreConfig drafts_store_config(std::string_view root, std::string_view seed) {
  std::string bytes = "BRASK.TOLVA/transmit/v1";
  // The NUL is added on its own because a string built from a literal ends at the first NUL.
  bytes.push_back('\0');
  bytes.append(seed);
  return DraftsStoreConfig{std::string(root), base::sha256_hex(bytes)};
}

Result<std::optional<OwnedDrafts>> read_owned_drafts(const DraftsStoreConfig& config) {
  auto lock = lock_drafts_store(config.root);
  if (!lock) return propagate(lock);
  auto bytes = read_drafts_file(*lock);
  if (!bytes) return propagate(bytes);
  if (!*bytes) return std::optional<OwnedDrafts>{};
  auto document = check_drafts_binding(**bytes, config.owner);
  if (!document) return propagate(document);
  return std::optional<OwnedDrafts>(OwnedDrafts{std::move(*document), base::sha256_hex(**bytes)});
}

Result<Json> check_owned_drafts(std::string_view bytes) {
  auto document = parse_drafts_document(bytes);
  if (!document && document.error() == kStorageCustody) return fail(kStoredDraftHeld);
  return document;
}

Status adopt_drafts_store(const DraftsStoreConfig& config, const Json& document,
                          const std::optional<std::string>& expected, std::string_view principal,
                          const StoreGuard& guard) {
  if (!guard) return fail(kStorageCustody);
  // A refused caller is turned away before the lock is waited for.
  if (auto ok = guard(); !ok) return ok;
  auto lock = lock_drafts_store(config.root);
  if (!lock) return propagate(lock);
  auto drafts = read_store_file(*lock, kDraftsFileName);
  if (!drafts) return propagate(drafts);
  auto principal_file = read_store_file(*lock, kPrincipalFileName);
  if (!principal_file) return propagate(principal_file);
  if (!principal_text_allowed(principal)) return fail(kLegacyOwnerHeld);

  std::optional<std::string> present_digest;
  std::optional<Json> present;
  if (*drafts) {
    present_digest = base::sha256_hex(**drafts);
    // A present file without an expected digest is refused too: the caller made its document
    // without having seen that file.
    if (!expected || *present_digest != *expected) return fail(kStorageChanged);
    auto checked = check_owned_drafts(**drafts);
    if (!checked) return propagate(checked);
    if ((*checked)["owner"] != Json(config.owner)) return fail(kStorageBinding);
    present = std::move(*checked);
  } else if (expected) {
    return fail(kStorageChanged);
  }

  const std::string principal_hash = principal_digest(principal);
  auto allowed = takeover_allowed(*principal_file, principal_hash, config.owner, present_digest, present);
  if (!allowed) return propagate(allowed);
  if (!*allowed) return fail(kLegacyImportRequired);

  if (!document.is_object()) return fail(kStorageBinding);
  Json next = document;
  next["schema"] = kDraftStoreSchema;
  next["owner"] = config.owner;
  const std::string bytes = base::compact_json(next);
  if (bytes.size() > kStoreFileLimit) return fail(kStorageCustody);
  // The check runs on the bytes to be stored, not on `document`, so the schema and owner set above
  // are covered as well.
  if (auto checked = check_owned_drafts(bytes); !checked) return propagate(checked);

  // Both the old and the new drafts file stay approved while the two files are replaced in turn.
  const std::string new_digest = base::sha256_hex(bytes);
  Json approvals = Json::array();
  // With old digest A and new digest B the list is [A, B]; with no old file it is [B]; when both
  // are equal it is just [A]. check_principal_value accepts one or two entries, so each case fits.
  if (present_digest) approvals.push_back(*present_digest);
  if (present_digest != new_digest) approvals.push_back(new_digest);
  const Json approval = {{"schema", kLegacyPrincipalSchema},
                         {"principal", principal_hash},
                         {"store_owner", config.owner},
                         {"approved_sha256", approvals}};
  const std::string approval_bytes = base::compact_json(approval);
  if (auto ok = replace_store_file(*lock, kPrincipalFileName, approval_bytes, *drafts, *principal_file, guard);
      !ok) {
    return ok;
  }
  // The first replacement changed the principal file, so its expected content is now
  // approval_bytes; passing the old bytes would answer CHANGED.
  return replace_store_file(*lock, kDraftsFileName, bytes, *drafts, approval_bytes, guard);
}

}  // namespace tolva::transmit
