/*
 * Carries the free channel's mail into the lite channel's recovered-mail store as a job that can
 * be resumed from the receipt. The entry point reads the recorded state and either proves a
 * finished job against its store or runs a MailPhase, which stages the spool if needed and then
 * imports it. The two halves meet only through the receipt and the spool folder: staging records
 * digests and a count, and the import holds the spool and its own result against them. Each change
 * of state is saved before the next step relies on it.
 */
#include "src/migration/typed_mail_phase.hpp"

#include <utility>

#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/mail_transfer/mail_transfer_roots.hpp"
#include "src/mail_transfer/recovered_mail_result.hpp"
#include "src/mail_transfer/recovered_mail_store.hpp"
#include "src/mail_transfer/spool_import.hpp"
#include "src/mail_transfer/spool_staging.hpp"
#include "src/mail_transfer/spool_verify.hpp"
#include "src/migration/migration_receipt.hpp"
#include "src/outgoing/transfer_item.hpp"

namespace tolva::migration {

namespace {

using base::Json;

constexpr std::string_view kUpgradeFolder = ".channel-upgrade-v1";
constexpr std::string_view kSpoolName = "mail";
// Part of the hashed text, so another tag gives every binding another job id, and a receipt saved
// under the old id would then fail the import's id comparison.
constexpr std::string_view kJobTag = "TOLVA_TYPED_MAIL_JOB_V1|";

Result<Json> convert_outgoing(std::string_view bytes, std::string_view owner, std::string_view name) {
  auto item = outgoing::outgoing_transfer_item(bytes, owner, name);
  if (!item) return propagate(item);
  return std::move(*item);
}

bool text_is(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A missing member or a state that is not text reads as PENDING_COMPONENT, which sends the job
// through staging from the start.
std::string state_of(const Json& receipt) {
  const Json& state = base::member_or_null(base::member_or_null(receipt, "typed_mail"), "state");
  return state.is_string() ? state.get<std::string>() : "PENDING_COMPONENT";
}


// A finished job: the store must still match the terminal receipt the phase recorded.
Status verify_recorded_store(const std::filesystem::path& lite_root, const SavedPublicOwner& destination,
                             const Json& typed_mail) {
  // The wrapper keeps a reference to `destination`, not a copy, so the owner must outlive it.
  DestinationOwnerForTransfer held(destination);
  auto store = open_recovered_mail_store(lite_root.string(), held);
  if (!store) return propagate(store);
  // Only success matters here; the rebuilt value is dropped.
  auto rebuilt = verify_terminal_receipt(*store, base::member_or_null(typed_mail, "terminal_receipt"));
  if (!rebuilt) return propagate(rebuilt);
  return {};
}

// One run of an unfinished job. It dereferences `step.source`, so the caller must have ruled out
// null, and it keeps a reference to the step, which must outlive it. Members are initialized in
// the order of their declaration, so `authority_` has to stay below the three wrappers it is built
// from.
class MailPhase {
 public:
  explicit MailPhase(const TypedMailStep& step)
      : step_(step), lease_(step.lease), source_(*step.source), destination_(step.destination),
        authority_{lease_, source_, destination_},
        spool_path_((step.lite_root / kUpgradeFolder / kSpoolName).string()) {}

  Result<bool> run(const std::string& state) {
    if (auto ok = verify_all(); !ok) return propagate(ok);
    // The id is derived afresh from the binding at every start; the import later compares it with
    // the recorded one.
    auto id = typed_mail_job_id(step_.receipt);
    if (!id) return propagate(id);
    job_id_ = std::move(*id);
    auto job = resolve_transfer_root(step_.free_root.string(), step_.lite_root.string(), job_id_, source_,
                                     destination_);
    if (!job) return propagate(job);
    job_ = std::move(*job);
    if (state == "EXPORTING" || state == "NOT_STARTED" || state == "PENDING_COMPONENT") {
      if (auto ok = export_spool(); !ok) return propagate(ok);
    } else if (state != "EXPORTED" && state != "IMPORTING") {
      // Finished states never get here, since the caller handles them. Any other unknown text
      // stops the job instead of being taken for a fresh start.
      return fail("TWIN_TYPED_MAIL_JOB_RECOVERY_REQUIRED");
    }
    if (auto ok = import_spool(); !ok) return propagate(ok);
    return true;
  }

 private:
  Status verify_all() const {
    if (auto ok = verify_owner_binding(*step_.source); !ok) return ok;
    if (auto ok = verify_destination_owner_binding(step_.destination); !ok) return ok;
    return verify_migration_lease(step_.lease);
  }

  Status save() { return write_migration_receipt(step_.receipt_path, step_.receipt); }

  Status export_spool() {
    // Replaces the whole member, so digests of an earlier attempt vanish before staging begins. It
    // is saved first, so an interrupted staging is found as EXPORTING and done again.
    step_.receipt["typed_mail"] = Json{{"state", "EXPORTING"}, {"job_id", job_id_}};
    if (auto ok = save(); !ok) return ok;
    if (auto ok = channel::ensure_private_directory(step_.lite_root / kUpgradeFolder); !ok) return ok;
    if (auto ok = verify_migration_lease(step_.lease); !ok) return ok;
    auto staged = stage_passive_mail_spool(step_.free_root.string(), source_, job_, spool_path_, authority_,
                                           convert_outgoing);
    if (!staged) return propagate(staged);
    // A later start may go straight to the import, which then has only these saved values to check
    // the spool against.
    step_.receipt["typed_mail"] = Json{{"state", "EXPORTED"},
                                       {"job_id", job_id_},
                                       {"manifest_sha256", staged->manifest_sha256},
                                       {"snapshot_sha256", staged->source_cut_sha256},
                                       {"items", staged->items}};
    return save();
  }

  Status import_spool() {
    Json& record = step_.receipt["typed_mail"];
    // The recorded id must equal the one derived in this run. If the binding has changed since
    // staging, the ids differ and the spool is not imported.
    if (!text_is(base::member_or_null(record, "job_id"), job_id_)) return fail("TWIN_TYPED_MAIL_JOB_CHANGED");
    const Json& manifest = base::member_or_null(record, "manifest_sha256");
    const Json& snapshot = base::member_or_null(record, "snapshot_sha256");
    const auto items = base::json_as_u64(base::member_or_null(record, "items"));
    if (!manifest.is_string() || !snapshot.is_string() || !items) return fail("TWIN_TYPED_JOB_INVALID");
    // Copied out of the receipt, because this function goes on to rewrite the object the
    // references point into.
    const std::string manifest_sha256 = manifest.get<std::string>();
    const std::string snapshot_sha256 = snapshot.get<std::string>();
    if (auto ok = verify_all(); !ok) return ok;

    // Verified before the state moves on, so a spool that fails leaves the saved receipt as it
    // was.
    auto spool = verify_passive_spool(spool_path_, manifest_sha256, job_);
    if (!spool) return propagate(spool);
    // Only the state changes. The id, digests and count stay, so a start that finds IMPORTING
    // passes the same checks again.
    record["state"] = "IMPORTING";
    if (auto ok = save(); !ok) return ok;
    const SpoolVerifier verifier = [](std::string_view path, std::string_view digest, const TransferJob& job) {
      return verify_passive_spool(path, digest, job);
    };
    auto store = prepare_recovered_mail_store(step_.lite_root.string(), destination_, job_, *spool, verifier);
    if (!store) return propagate(store);
    auto run = import_passive_spool(*store, *spool, job_, authority_);
    if (!run) return propagate(run);

    // The import must account for exactly what staging recorded.
    if (run->snapshot_sha256 != snapshot_sha256 || run->committed_now > UINT64_MAX - run->committed_before ||
        run->committed_now + run->committed_before != *items) {
      // With 5 items recorded, 2 committed now and 3 before are accepted, while 2 and 2 are not.
      // The bound on the first count keeps the sum from wrapping round to a matching number.
      return fail("TWIN_TYPED_MAIL_METADATA_INVALID");
    }
    auto receipt = passive_import_result(run->result);
    if (!receipt) return fail("TWIN_TYPED_MAIL_METADATA_INVALID");
    // The receipt is proved against the store before it is recorded, so a finished state is not
    // saved on the import's word alone.
    if (auto ok = verify_terminal_receipt(*store, *receipt); !ok) return propagate(ok);
    if (auto ok = verify_all(); !ok) return ok;
    // Drops the id, digests and count: the completion check accepts exactly these two members.
    step_.receipt["typed_mail"] = Json{{"state", run->result.outcome}, {"terminal_receipt", std::move(*receipt)}};
    return save();
  }

  const TypedMailStep& step_;
  LeaseForTransfer lease_;
  SourceOwnerForTransfer source_;
  DestinationOwnerForTransfer destination_;
  TransferAuthority authority_;
  std::string spool_path_;
  std::string job_id_;
  TransferJob job_;
};

}  // namespace

Result<std::string> typed_mail_job_id(const Json& receipt) {
  const Json& binding = base::member_or_null(receipt, "typed_binding");
  // Serves only as a test that the binding can be written; the hash below is taken over the
  // compact text.
  if (!base::canonical_json(binding)) return fail("TWIN_TYPED_JOB_INVALID");
  return base::sha256_hex(std::string(kJobTag) + base::compact_json(binding));
}

Result<bool> run_typed_mail_phase(const TypedMailStep& step) {
  const std::string state = state_of(step.receipt);
  // Comes before the test for a source owner, so a finished job can be proved even when the free
  // channel has no device record.
  if (state == "IMPORTED" || state == "ABSENT") {
    if (auto ok = verify_recorded_store(step.lite_root, step.destination, step.receipt.at("typed_mail")); !ok) {
      return propagate(ok);
    }
    if (auto ok = verify_migration_lease(step.lease); !ok) return propagate(ok);
    return true;
  }
  if (step.source == nullptr) return fail("TWIN_TYPED_MAIL_SOURCE_OWNER_REQUIRED");
  return MailPhase(step).run(state);
}

Status verify_typed_mail_completion(const MigrationLease& lease, const SavedPublicOwner& destination,
                                    const base::Json& typed_mail) {
  if (auto ok = verify_migration_lease(lease); !ok) return ok;
  // The folder comes from the owner record itself, as this entry point is given no separate lite
  // root.
  return verify_recorded_store(destination.root, destination, typed_mail);
}

}  // namespace tolva::migration
