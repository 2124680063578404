/*
 * Decides whether a receipt value with typed phases describes a finished move, stopping at the
 * first failure. Control runs from the lease and the captured owner through the stored binding and
 * the shapes of the recorded results to the mail hook. The helpers judge only the JSON they are
 * given, while the lease, owner and mail checks reach beyond it. The lease and owner are verified
 * before the stored values are read and again on both sides of the mail hook.
 */
#include "src/migration/typed_completion.hpp"

#include <array>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/result.hpp"
#include "src/channel/channel_folders.hpp"
#include "src/migration/migration_receipt.hpp"
#include "src/migration/records_roots.hpp"
#include "src/migration/typed_binding.hpp"

namespace tolva::migration {

namespace {

constexpr const char* kResultsInvalid = "TWIN_TYPED_COMPLETION_RESULTS_INVALID";

// The type test must come first, because get_ref throws on a value that is not a string.
bool text_is(const base::Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Each name of `names` exactly once, nothing else.
bool holds_each_once(const base::Json& array, std::initializer_list<std::string_view> names) {
  // The equal size is what shuts out strangers once every name has been found. ["bound",
  // "records", "state", "state"] has the right size for the four phases but fails, since "state"
  // is counted twice.
  if (!array.is_array() || array.size() != names.size()) return false;
  for (auto name : names) {
    std::size_t seen = 0;
    for (const auto& element : array) seen += text_is(element, name) ? 1 : 0;
    if (seen != 1) return false;
  }
  return true;
}

bool receipt_shape(const base::Json& value) {
  const base::Json& rebind = base::member_or_null(value, "rebind");
  if (!holds_each_once(base::member_or_null(value, "phases"), {"bound", "records", "state", "archive"})) return false;
  // Three members in all, together with an accepted outcome for each of the three stores below,
  // leave no room for a store of another name.
  if (!rebind.is_object() || rebind.size() != 3) return false;
  for (auto store : {"family", "onboarding", "profile"}) {
    const base::Json& outcome = base::member_or_null(rebind, store);
    if (!text_is(outcome, "absent") && !text_is(outcome, "imported") && !text_is(outcome, "present")) return false;
  }
  return text_is(base::member_or_null(value, "schema"), kMigrationSchema) &&
         text_is(base::member_or_null(value, "from"), channel::kFreeBundleId) &&
         text_is(base::member_or_null(value, "to"), channel::kLiteBundleId) &&
         base::json_as_u64(base::member_or_null(value, "files")).has_value();
}

bool typed_records_shape(const base::Json& job) {
  const base::Json& state = base::member_or_null(job, "state");
  // An absent job may carry its state and nothing else, so leftover counts or digests beside
  // "ABSENT" are refused.
  if (text_is(state, "ABSENT")) return job.size() == 1;
  if (!text_is(state, "IMPORTED") || job.size() != 7) return false;
  const auto records = base::json_as_u64(base::member_or_null(job, "records"));
  const auto payload = base::json_as_u64(base::member_or_null(job, "payload_bytes"));
  const auto imported = base::json_as_u64(base::member_or_null(job, "imported"));
  const auto existing = base::json_as_u64(base::member_or_null(job, "existing"));
  // The subtraction guards the sum against wrapping: without it, imported = UINT64_MAX and
  // existing = 2 would add up to 1 and match records = 1. In a sound job, 4 imported and 6
  // existing go with 10 records.
  return records && *records <= 10000 && payload && *payload <= 67108864 && imported && existing &&
         *imported <= UINT64_MAX - *existing && *imported + *existing == *records &&
         base::is_lower_hex_digest(base::member_or_null(job, "manifest_sha256")) &&
         base::is_lower_hex_digest(base::member_or_null(job, "snapshot_sha256"));
}

// Matches the two-member object that the mail phase records at its end, where the state is a copy
// of the import's outcome. A state that differs from the outcome inside its own terminal receipt
// is refused.
bool typed_mail_shape(const base::Json& job) {
  if (!job.is_object() || job.size() != 2 || !job.contains("terminal_receipt")) return false;
  const base::Json& state = base::member_or_null(job, "state");
  if (!text_is(state, "IMPORTED") && !text_is(state, "ABSENT")) return false;
  const base::Json& receipt = job.at("terminal_receipt");
  return receipt.is_object() && receipt.contains("outcome") && base::json_equal(receipt.at("outcome"), state);
}

}  // namespace

Status check_typed_completion(const MigrationLease& lease, const std::filesystem::path& lite_root,
                              std::string_view device_id, const base::Json& value, const TypedMailHooks& mail) {
  // A completion without typed phases has nothing more to check.
  if (!has_typed_phases(value)) return {};
  // The lease is still ours and the lite folder still belongs to this device.
  if (auto ok = verify_migration_lease(lease); !ok) return ok;
  // This one capture serves the whole function: each later owner verification and the mail hook
  // get the same object, so they all speak of the owner seen at the start.
  auto owner = capture_destination_owner(lite_root, device_id);
  if (!owner) return propagate(owner);
  if (auto ok = verify_destination_owner_binding(*owner); !ok) return ok;
  // The identity comes from the handle the lease holds open, not from the path. A failure here is
  // reported only after the binding's shape has been judged, so a malformed binding gets its own
  // code first.
  auto root = base::identity_of(lease.root_handle.get());
  // The stored binding has the typed shape.
  const base::Json& binding = base::member_or_null(value, "typed_binding");
  const base::Json& destination_owner = base::member_or_null(binding, "destination_owner");
  if (!binding.is_object() || !text_is(base::member_or_null(binding, "type"), kTypedBindingType) ||
      !destination_owner.is_object() ||
      !text_is(base::member_or_null(destination_owner, "type"), "TOLVA_SAVED_DESTINATION_PUBLIC_OWNER_BINDING_V1")) {
    return fail("TWIN_TYPED_COMPLETION_BINDING_INVALID");
  }
  // The binding still names this lite folder, this device and its recovered-mail owner.
  if (!root || base::json_as_u64(base::member_or_null(binding, "destination_device")) != root->device ||
      base::json_as_u64(base::member_or_null(binding, "destination_inode")) != root->inode ||
      !text_is(base::member_or_null(binding, "destination_identity_sha256"), base::sha256_hex(device_id)) ||
      !text_is(base::member_or_null(destination_owner, "recovered_mail_owner_sha256"),
               recovered_mail_owner_sha256(owner->device_id))) {
    // An empty optional never equals a number, so a device or inode that is missing or not an
    // unsigned integer ends here too, as does a root that could not be examined.
    return fail("TWIN_TYPED_COMPLETION_BINDING_CHANGED");
  }
  // The receipt, its records binding and its typed records phase have their completed shapes.
  if (!receipt_shape(value)) return fail(kResultsInvalid);
  // The records domain is optional: a binding without it passes, but one that is there must be
  // valid, and its own failure code is passed on.
  if (binding.contains("records_domain")) {
    if (auto ok = validate_records_root_binding(binding.at("records_domain")); !ok) return ok;
  }
  if (!typed_records_shape(base::member_or_null(value, "typed_records"))) return fail(kResultsInvalid);
  // Owner and lease checked again before the mail side is asked.
  if (auto ok = verify_destination_owner_binding(*owner); !ok) return ok;
  if (auto ok = verify_migration_lease(lease); !ok) return ok;
  const base::Json& typed_mail = base::member_or_null(value, "typed_mail");
  // The shape is settled before the hook runs, so the hook is given an object whose terminal
  // receipt is itself an object with an outcome.
  if (!typed_mail_shape(typed_mail)) return fail(kResultsInvalid);
  if (auto ok = mail.verify_completed(lease, *owner, typed_mail); !ok) return ok;
  // Nothing changed while the mail side looked.
  if (auto ok = verify_destination_owner_binding(*owner); !ok) return ok;
  // The last lease check is the function's answer, so a lease lost during the mail check turns the
  // success into a failure.
  return verify_migration_lease(lease);
}

}  // namespace tolva::migration
