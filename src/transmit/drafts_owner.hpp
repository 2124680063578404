#pragma once

// The owner of the Transmit drafts store and the adoption of the store by a legacy principal.
//
// The store owner is the SHA-256 of "BRASK.TOLVA/transmit/v1", a NUL byte and a seed the caller chooses;
// it binds a drafts document to its writer. When the Gmail state holds an outgoing owner binding, that
// text is the legacy principal and every write goes through `adopt_drafts_store`: the principal file is
// replaced first, approving both the old and the new drafts file, then the drafts file, so a process that
// stops between the two leaves a store whose either drafts file is approved.

#include <optional>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/transmit/drafts_store.hpp"

namespace tolva::transmit {

// Cannot fail; the same root and seed always give the same owner.
DraftsStoreConfig drafts_store_config(std::string_view root, std::string_view seed);

struct OwnedDrafts {
  Json document;       // passed the binding check against the config's owner
  std::string digest;  // of the bytes the document was read from
};

// Nothing when there is no drafts file. Codes: CORRUPT (not JSON), BINDING, custody and lock codes.
Result<std::optional<OwnedDrafts>> read_owned_drafts(const DraftsStoreConfig& config);

// The full check of a drafts document, with bytes that are not JSON answering STORED_DRAFT_HELD.
Result<Json> check_owned_drafts(std::string_view bytes);

// Writes `document` (holding "generation" and "drafts") for the legacy principal `principal`, made
// against the drafts file with digest `expected` (nothing: there was none). A drafts file that holds
// drafts the principal never approved is not written over: LEGACY_IMPORT_REQUIRED.
Status adopt_drafts_store(const DraftsStoreConfig& config, const Json& document,
                          const std::optional<std::string>& expected, std::string_view principal,
                          const StoreGuard& guard);

}  // namespace tolva::transmit
