#pragma once

// Verifying a passive spool: the only way the import comes to trust a spool. The spool is matched against
// what it cannot forge: the manifest digest the migration driver recorded when staging finished, the
// running job (its id and both owner bindings), and the files actually in the spool folder. Every item
// file is read back whole, hashed, parsed, checked as a passive item and its id and name derived again.
// Nothing is written or removed, whatever the outcome.
//
// Codes: MAIL_TRANSFER_SPOOL_BINDING, MAIL_TRANSFER_MANIFEST_MISSING, MAIL_TRANSFER_MANIFEST_CHANGED,
// MAIL_TRANSFER_SHAPE, MAIL_TRANSFER_MANIFEST_BINDING, MAIL_TRANSFER_JSON, MAIL_TRANSFER_SOURCE_PROOF,
// MAIL_TRANSFER_ITEM_SHAPE, MAIL_TRANSFER_ITEM_MISSING, MAIL_TRANSFER_ITEM_CHANGED,
// MAIL_TRANSFER_ITEM_BINDING, MAIL_TRANSFER_BUDGET, MAIL_TRANSFER_SPOOL_FILESET; the custody codes of the
// spool's lock and reads with "MAIL_TRANSFER_" in front (MAIL_TRANSFER_SOURCE_BUSY while another holder
// has the spool); and the codes of the manifest rules and the passive item check as they come.

#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/mail_transfer/mail_transfer_roots.hpp"
#include "src/mail_transfer/spool_format.hpp"

namespace tolva::migration {

struct VerifiedSpool {
  Manifest manifest;
  std::string path;
  std::string manifest_sha256;
};

// `expected_manifest_sha256` is the digest the driver recorded from staging (never one read from disk).
// The spool's ".outgoing.lock" is held for the whole check, so a writer of the spool and the check exclude
// each other.
Result<VerifiedSpool> verify_passive_spool(std::string_view spool_path, std::string_view expected_manifest_sha256,
                                           const TransferJob& job, const base::Clock& clock = base::system_clock());

// The value itself when it reads as a passive mail item, else the item check's code.
Result<Json> validated_item_value(const Json& value);

}  // namespace tolva::migration
