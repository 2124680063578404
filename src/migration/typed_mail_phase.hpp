#pragma once

// The typed mail phase's place in the channel migration: where the driver hands the free channel's mail
// over to the mail transfer (staging the passive spool, verifying it, importing it into the lite
// channel's recovered-mail store), and where the completion check proves a finished mail job against
// that store. The job's state lives in the receipt's member "typed_mail".
//
// The phase drives both halves as one resumable job: PENDING_COMPONENT or NOT_STARTED -> EXPORTING
// (staging) -> EXPORTED (the spool's manifest digest, source cut and item count recorded) -> IMPORTING (the
// spool verified against that digest) -> IMPORTED or ABSENT with the import's terminal receipt, the receipt
// saved after every step. Both owners and the lease are proved again around every step. A start that
// finds EXPORTING stages again; one that finds EXPORTED or IMPORTING imports again; a finished job is only
// proved against its store. Recovered items are passive: nothing here sends, retries or trusts them.

#include <filesystem>
#include <functional>

#include "base/json.hpp"
#include "base/result.hpp"
#include "src/migration/migration_lease.hpp"
#include "src/migration/owner_binding.hpp"

namespace tolva::migration {

struct TypedMailStep {
  const std::filesystem::path& receipt_path;
  base::Json& receipt;  // changed and saved by the phase
  const MigrationLease& lease;
  const std::filesystem::path& free_root;
  const std::filesystem::path& lite_root;
  const SavedPublicOwner* source;  // null when the free channel has no device record
  const SavedPublicOwner& destination;
};

// `run_typed_mail_phase`: true once the mail job is finished (state IMPORTED or ABSENT), or a failure text
// that the driver keeps as the receipt's recovery_reason; it never answers false. Codes of its own:
// "TWIN_TYPED_MAIL_SOURCE_OWNER_REQUIRED", "TWIN_TYPED_JOB_INVALID", "TWIN_TYPED_MAIL_JOB_RECOVERY_REQUIRED",
// "TWIN_TYPED_MAIL_JOB_CHANGED", "TWIN_TYPED_MAIL_METADATA_INVALID"; besides them those of the owner
// bindings, the lease, the receipt's save and the mail transfer.
Result<bool> run_typed_mail_phase(const TypedMailStep& step);

// The mail half of the completion check: the recovered-mail store of the lite folder, opened for the
// destination owner, must match the terminal receipt that `typed_mail` holds. Writes nothing; failures
// are "MAIL_TRANSFER_" codes.
Status verify_typed_mail_completion(const MigrationLease& lease, const SavedPublicOwner& destination,
                                    const base::Json& typed_mail);

// The two entry points as the driver calls them; a test replaces them to drive the move past the mail
// phase.
struct TypedMailHooks {
  std::function<Result<bool>(const TypedMailStep&)> run = run_typed_mail_phase;
  std::function<Status(const MigrationLease&, const SavedPublicOwner&, const base::Json&)> verify_completed =
      verify_typed_mail_completion;
};

}  // namespace tolva::migration
