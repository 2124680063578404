#pragma once

// Staging: the export half of the mail transfer. One run reads the free channel's mail sources under
// their locks, turns every House reply draft, native Gmail reply draft and outgoing journal record into a
// passive item file of a new spool folder, proves the sources unchanged, and only then writes the
// manifest, which makes the spool complete. The migration driver records the answered manifest digest;
// the import trusts the spool only through it.
//
// A spool left unfinished by an earlier run of the same job (stopped before the driver recorded a digest)
// is ours: it is removed, manifest first, and staging starts again. Anything else at the spool path
// answers MAIL_TRANSFER_SPOOL_EXISTS and is left alone.
//
// Codes: MAIL_TRANSFER_SOURCE_JOB_BINDING, MAIL_TRANSFER_ITEM_COLLISION, MAIL_TRANSFER_MANIFEST_SIZE,
// MAIL_TRANSFER_SOURCE_CHANGED, MAIL_TRANSFER_SOURCE_ABSENCE_CHANGED, MAIL_TRANSFER_SOURCE_OWNER_CHANGED,
// MAIL_TRANSFER_JSON, MAIL_TRANSFER_SPOOL_EXISTS, and those of the roots, sources, formats and items.

#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/clock.hpp"
#include "src/mail_transfer/mail_transfer_roots.hpp"
#include "src/mail_transfer/mail_transfer_sources.hpp"

namespace tolva::migration {

struct StagedSpool {
  std::string manifest_sha256;
  std::string source_cut_sha256;
  std::uint64_t items = 0;
  std::uint64_t source_bytes = 0;
  std::uint64_t payload_bytes = 0;
};

// `outgoing_item` is the outgoing journal's record conversion (outgoing_transfer_item).
Result<StagedSpool> stage_passive_mail_spool(std::string_view source_root, const HeldSourceBinding& source_binding,
                                             const TransferJob& job, std::string_view spool_path,
                                             const TransferAuthority& authority,
                                             const OutgoingTransferItem& outgoing_item,
                                             const base::Clock& clock = base::system_clock());

// Removes the unfinished spool `name` in `parent` when it is ours (only our lock file, item files that
// read as passive items, temporaries of the record writer, and at most a manifest of this job); else
// MAIL_TRANSFER_SPOOL_EXISTS. Nothing at the name: nothing to do.
Status clear_unfinished_spool(const PrivateRoot& parent, std::string_view name, const TransferJob& job,
                              const TransferAuthority& authority, const base::Clock& clock = base::system_clock());

}  // namespace tolva::migration
