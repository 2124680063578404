#pragma once

// The typed mail phase's place in the channel migration: where the driver hands the free channel's mail
// over to the mail transfer (staging the passive spool, verifying it, importing it into the lite
// channel's recovered-mail store), and where the completion check proves a finished mail job against
// that store. The job's state lives in the receipt's member "typed_mail".
//
// Until the import half of the mail transfer is part of the program, the phase leaves the job at
// PENDING_COMPONENT and answers that it is not finished: the move then stays IN_PROGRESS with every
// other phase recorded and resumes here at the next start, without carrying anything twice.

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

// `run_typed_mail_phase`: whether the mail job is finished (state IMPORTED or ABSENT), or a failure text
// that the driver keeps as the receipt's recovery_reason.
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
