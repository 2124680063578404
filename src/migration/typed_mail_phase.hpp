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

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/mail_transfer/mail_transfer_roots.hpp"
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

// The mail transfer reaches the migration's lease and the two owners through interfaces of its own;
// these hold the driver's and answer through the lite functions.
class LeaseForTransfer final : public HeldLease {
 public:
  explicit LeaseForTransfer(const MigrationLease& lease) : lease_(lease) {}
  Status verify() const override { return verify_migration_lease(lease_); }

 private:
  const MigrationLease& lease_;
};

class SourceOwnerForTransfer final : public HeldSourceBinding {
 public:
  explicit SourceOwnerForTransfer(const SavedPublicOwner& owner) : owner_(owner) {}
  Status verify() const override { return verify_owner_binding(owner_); }
  base::Json value() const override { return source_owner_binding(owner_); }
  std::string house_owner_sha256() const override { return migration::house_owner_sha256(owner_.device_id); }
  std::string outgoing_owner_sha256() const override { return migration::outgoing_owner_sha256(owner_.device_id); }
  std::string legacy_principal_sha256() const override {
    return migration::legacy_principal_sha256(owner_.device_id);
  }

 private:
  const SavedPublicOwner& owner_;
};

// The lite root's owner; verify() answers the source family of codes, as the transfer expects of both.
class DestinationOwnerForTransfer final : public HeldOwnerBinding {
 public:
  explicit DestinationOwnerForTransfer(const SavedPublicOwner& owner) : owner_(owner) {}
  Status verify() const override { return verify_owner_binding(owner_); }
  base::Json value() const override { return destination_owner_binding(owner_); }

 private:
  const SavedPublicOwner& owner_;
};

// The mail job's id: lower-case hex SHA-256 of "TOLVA_TYPED_MAIL_JOB_V1|" and the compact text (sorted
// keys) of the receipt's typed_binding, or of null when it has none. "TWIN_TYPED_JOB_INVALID" when the
// binding cannot be written (text that is not UTF-8, a number that is not finite).
Result<std::string> typed_mail_job_id(const base::Json& receipt);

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
