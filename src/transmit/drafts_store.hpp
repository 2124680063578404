#pragma once

// The Transmit drafts store: the drafts document "transmit-drafts-v1.json", the stored draft record
// inside it and the legacy principal document ".legacy-principal-v1"; their checks; and the store's
// operations, each under the store lock and file custody of drafts_custody.hpp.
//
// Versions of a file are told apart by the SHA-256 of its bytes, never by a counter: writers name the
// digest of the file their change was made against, and a different file answers
// "TRANSMIT_STORAGE_CHANGED".
//
// Codes: "TRANSMIT_STORAGE_CUSTODY", "TRANSMIT_STORAGE_BUSY", "TRANSMIT_STORAGE_CHANGED" (custody layer),
// "TRANSMIT_STORAGE_BINDING", "TRANSMIT_STORAGE_CORRUPT", "TRANSMIT_STORED_DRAFT_HELD",
// "TRANSMIT_LEGACY_OWNER_HELD", "TRANSMIT_LEGACY_IMPORT_REQUIRED"; a guard's text passes unchanged.

#include <optional>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/transmit/drafts_custody.hpp"

namespace tolva::transmit {

using base::Json;

inline constexpr std::string_view kStorageBinding = "TRANSMIT_STORAGE_BINDING";
inline constexpr std::string_view kStorageCorrupt = "TRANSMIT_STORAGE_CORRUPT";
inline constexpr std::string_view kStoredDraftHeld = "TRANSMIT_STORED_DRAFT_HELD";
inline constexpr std::string_view kLegacyOwnerHeld = "TRANSMIT_LEGACY_OWNER_HELD";
inline constexpr std::string_view kLegacyImportRequired = "TRANSMIT_LEGACY_IMPORT_REQUIRED";

inline constexpr std::string_view kDraftStoreSchema = "TOLVA_TRANSMIT_DRAFT_STORE_V1";
inline constexpr std::string_view kLegacyPrincipalSchema = "TOLVA_LEGACY_PRINCIPAL_V1";
inline constexpr std::size_t kMaxStoredDrafts = 50;

// The root folder and the store owner (64 lower-case hex digits) that binds the drafts document.
struct DraftsStoreConfig {
  std::string root;
  std::string owner;
};

// A string of 64 characters of 0-9, a-f and A-F: the store's rule for the digests it reads (it always
// writes lower case).
bool is_hex_digest_either_case(const Json& value);

// The check of one stored draft record: the 23 keys and their rules, "id", "projection_sha256" and
// "source_ref" derived from account_id and provider_message_id. Pure; "TRANSMIT_STORED_DRAFT_HELD".
Status message_projection(const Json& record);

// SHA-256 of "TOLVA_LEGACY_PRINCIPAL_V1", a NUL byte and the principal text.
std::string principal_digest(std::string_view principal);

// The full check: not JSON is CUSTODY; the four keys, then every record: STORED_DRAFT_HELD.
Result<Json> parse_drafts_document(std::string_view bytes);
// The binding check of the owner's own store: not JSON is CORRUPT; schema, this owner, a 64-character
// generation and at most 50 drafts, else BINDING. Extra keys and records are not looked at.
Result<Json> check_drafts_binding(std::string_view bytes, std::string_view store_owner);

// No bytes: not approved. Not JSON: CUSTODY. A document breaking its rules, or naming another principal
// or (when given) another store owner: LEGACY_OWNER_HELD. Else approved when no digest is looked up, or
// when "approved_sha256" lists it.
Result<bool> check_principal_document(const std::optional<std::string>& bytes, std::string_view principal_digest,
                                      const std::optional<std::string>& store_owner,
                                      const std::optional<std::string>& lookup);
// The same on a parsed value (the part after "not JSON").
Result<bool> check_principal_value(const Json& value, std::string_view principal_digest,
                                   const std::optional<std::string>& store_owner,
                                   const std::optional<std::string>& lookup);
// Reads ".legacy-principal-v1" under the held lock and checks it for `principal`.
Result<bool> check_legacy_principal(const DraftsStoreLock& lock, std::string_view principal,
                                    const std::optional<std::string>& store_owner,
                                    const std::optional<std::string>& lookup);

struct DraftsRead {
  std::optional<std::string> digest;  // of the drafts file's bytes; nothing without a drafts file
  std::optional<Json> document;       // after the full check
  // With a drafts file: a valid principal file for this principal and store owner lists its digest.
  // Without one: a valid principal file for this principal exists. False without a principal file.
  bool approved = false;
};

Result<DraftsRead> read_drafts(std::string_view root, std::string_view principal, const StoreGuard& guard);

// Success means that ".legacy-principal-v1" now approves exactly the drafts file whose digest is
// `expected` for `principal`; writes the approval when it is missing (replacing earlier approvals).
Status open_drafts_store(std::string_view root, std::string_view principal,
                         const std::optional<std::string>& expected, const StoreGuard& guard);

// Checks a drafts file's bytes handed over by the channel migration of mail; touches no file.
// With a principal digest the drafts must be approved by that principal's file (else
// LEGACY_IMPORT_REQUIRED, also for an empty list); without one, the binding check answers.
Result<Json> legacy_import_required(std::string_view drafts, std::string_view store_owner,
                                    const std::optional<std::string>& principal_digest,
                                    const std::optional<std::string>& principal_file);

// The owner's ordinary write: `document` holds "generation" and "drafts"; `expected` is the digest the
// change was made against (nothing when there was no drafts file). The new document must pass the full
// check, so nothing is stored that a later read would refuse.
Status save_drafts(const DraftsStoreConfig& config, const Json& document, const std::optional<std::string>& expected,
                   const StoreGuard& guard);

}  // namespace tolva::transmit
