#include "src/migration/typed_mail_phase.hpp"

#include "base/digest.hpp"

namespace tolva::migration {

Result<std::string> typed_mail_job_id(const base::Json& receipt) {
  const base::Json& binding = base::member_or_null(receipt, "typed_binding");
  // The canonical writer refuses what the compact one would write unreadably.
  if (!base::canonical_json(binding)) return fail("TWIN_TYPED_JOB_INVALID");
  return base::sha256_hex("TOLVA_TYPED_MAIL_JOB_V1|" + base::compact_json(binding));
}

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
