#pragma once

// The completion check of the channel migration: before a receipt (or a done marker) may say COMPLETE,
// its typed members must describe a finished move of this lite folder for this owner: the typed binding
// still names the folder and owner, every phase and store is recorded exactly once, and the typed
// records and mail results are well formed and, for mail, match the recovered-mail store. Writes nothing.

#include <filesystem>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/migration/migration_lease.hpp"
#include "src/migration/typed_mail_phase.hpp"

namespace tolva::migration {

// `check_typed_completion`: success at once for a value without typed members. Codes: the lease's, the
// destination owner's, "TWIN_TYPED_COMPLETION_BINDING_INVALID", "TWIN_TYPED_COMPLETION_BINDING_CHANGED",
// "TWIN_TYPED_COMPLETION_RESULTS_INVALID", the records root binding's, and the mail check's
// "MAIL_TRANSFER_" codes.
Status check_typed_completion(const MigrationLease& lease, const std::filesystem::path& lite_root,
                              std::string_view device_id, const base::Json& value,
                              const TypedMailHooks& mail = {});

}  // namespace tolva::migration
