#include "src/migration/typed_mail_phase.hpp"

namespace tolva::migration {

Result<bool> run_typed_mail_phase(const TypedMailStep&) {
  // The import half of the mail transfer is not built yet: nothing is staged, the job stays
  // PENDING_COMPONENT and the move resumes here at the next start.
  return false;
}

Status verify_typed_mail_completion(const MigrationLease&, const SavedPublicOwner&, const base::Json&) {
  // Without the import half no recovered-mail store is ever made, so none can match a receipt.
  return fail("MAIL_TRANSFER_RECOVERY_ABSENT");
}

}  // namespace tolva::migration
