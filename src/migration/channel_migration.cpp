/*
 * Moves a free channel's data into the lite channel beside it, in steps that a later run can take
 * up again. A run holds a lease and lock files, reads the receipt and completion marker left
 * before, then goes through a fixed list of steps, each of which goes on, ends the run with an
 * outcome, or fails. The receipt is the shared state: steps record their progress in it and save
 * it, so finished work is passed over next time. A move that cannot go on is parked in the receipt
 * with a reason; one with unfinished parts stays in progress and is tried again.
 */
#include "src/migration/channel_migration.hpp"

#include <array>
#include <functional>
#include <vector>

#include "src/base/result.hpp"
#include "src/family/family_store.hpp"
#include "src/local_stores/store_rebind.hpp"
#include "src/migration/channel_files.hpp"
#include "src/migration/migration_receipt.hpp"
#include "src/migration/native_locks.hpp"
#include "src/migration/owner_binding.hpp"
#include "src/migration/records_roots.hpp"
#include "src/migration/staged_save.hpp"
#include "src/migration/typed_binding.hpp"
#include "src/migration/typed_completion.hpp"
#include "src/migration/typed_records_phase.hpp"
#include "src/migration/typed_upgrade.hpp"

namespace tolva::migration {

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr std::string_view kRecoveryRequired = "RECOVERY_REQUIRED";
constexpr std::string_view kInProgress = "IN_PROGRESS";
constexpr std::string_view kComplete = "COMPLETE";
// The one park reason that decide_resume looks at again. It is compared with the text stored in
// receipts, so a new spelling would turn moves already parked for it into final ones.
constexpr std::string_view kUncarriedData = "TYPED_STORE_IMPORT_REQUIRED";

// False for null and for any other type, so a missing member can be compared directly; the type is
// tested before get_ref, which needs a string.
bool text_is(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// An entry whose identity cannot be had, for whatever reason, reads as absent.
bool exists_no_follow(const fs::path& path) { return static_cast<bool>(base::identity_of_path(path.native())); }

Json in_progress_receipt() {
  Json receipt = base_receipt();
  receipt["status"] = kInProgress;
  return receipt;
}

// One store that is re-sealed for the lite device instead of copied.
struct StoreRebind {
  // The key of this store's outcome under "rebind" in the receipt; a changed label would make a
  // finished store look new.
  std::string_view label;
  // Path below both channel roots: the store is read and written at the same relative place.
  std::string_view relative;
  // Takes the bytes, the source device id and the destination device id, in that order, and
  // answers the bytes to write.
  std::function<Result<std::string>(std::string_view, std::string_view, std::string_view)> importer;
};

const std::array<StoreRebind, 3>& store_rebinds() {
  static const std::array<StoreRebind, 3> kStores = {
      StoreRebind{"family", "family.json",
                  [](auto bytes, auto from, auto to) { return family::validate_family_document(bytes, from, to); }},
      StoreRebind{"onboarding", "onboarding-v1/preferences.json",
                  [](auto bytes, auto from, auto to) { return local_stores::rebind_onboarding_store(bytes, from, to); }},
      StoreRebind{"profile", "local-profile-v1/profile.json",
                  [](auto bytes, auto from, auto to) { return local_stores::rebind_profile_store(bytes, from, to); }},
  };
  return kStores;
}

// Outcomes that are never tried again. Other texts, and the null of a store not yet handled, send
// the store through rebind_one on the next run. An "absent" store is final too: one that appears
// in the free channel later is not imported.
bool finished_store_outcome(const Json& outcome) {
  return text_is(outcome, "imported") || text_is(outcome, "absent") || text_is(outcome, "present");
}

// A step's answer: go on (nothing), or return this outcome from the run now.
using Step = Result<std::optional<MigrationOutcome>>;
// A success holding an empty optional, so a caller must test twice: first for an error, then for
// an outcome.
const Step kGoOn = std::optional<MigrationOutcome>{};

class Driver {
 public:
  explicit Driver(const MigrationInputs& inputs) : in_(inputs) {}

  // Sets the places, takes the lease and locks, reads the journals, then runs the steps until one
  // answers with an outcome or an error.
  Result<MigrationOutcome> run() {
    // Fixed places.
    if (!in_.lite_root.has_relative_path() || in_.lite_root.parent_path() == in_.lite_root) {
      return fail("TWIN_MIGRATION_PATH");
    }
    // The free channel is found by position, as a sibling: a lite root "/data/x" gives "/data/"
    // plus the free bundle id, and a state root "/s/x" gives "/s/free".
    free_root_ = in_.lite_root.parent_path() / channel::kFreeBundleId;
    const fs::path state_parent = in_.layout.state_root.parent_path();
    // Without a usable parent free_state_root_ stays empty, and the later steps treat the free
    // state folder as having nothing to scan or copy.
    if (in_.layout.state_root.has_relative_path() && state_parent != in_.layout.state_root) {
      free_state_root_ = state_parent / "free";
    }
    receipt_path_ = in_.lite_root / kReceiptName;
    marker_path_ = in_.lite_root / kMarkerName;
    // True when the records store is not directly inside the lite root. The binding must then also
    // carry "records_domain", and the records source may be missing without stopping the move.
    separate_ = !same_path_components(in_.layout.records_store.parent_path(), in_.lite_root);
    runner_.resources = in_.resource_folder;

    // The migration lease and the lite channel's initialization locks, held for the whole run, then the
    // receipt and completion marker an earlier run left.
    auto lease = take_migration_lease(in_.lite_root);
    if (!lease) return propagate(lease);
    lease_ = std::move(*lease);
    auto lite_locks = hold_native_initialization_locks(in_.lite_root);
    if (!lite_locks) return propagate(lite_locks);
    lite_locks_ = std::move(*lite_locks);
    auto receipt_bytes = read_migration_journal(*lease_, kReceiptName);
    if (!receipt_bytes) return propagate(receipt_bytes);
    auto marker_bytes = read_migration_journal(*lease_, kMarkerName);
    if (!marker_bytes) return propagate(marker_bytes);
    if (*marker_bytes) marker_ = parse_migration_json(**marker_bytes);

    if (*receipt_bytes) {
      auto answer = validate_receipt(**receipt_bytes);
      if (!answer) return propagate(answer);
      if (*answer) return **answer;
    }
    // The order is a contract. bind fills source_, destination_ and roots_, which later steps
    // dereference without a test, and close_run needs the results that the steps before it leave
    // in incomplete_.
    for (auto step : {&Driver::decide_resume, &Driver::look_at_free_channel, &Driver::bind, &Driver::typed_records,
                      &Driver::rebind_stores, &Driver::copy_files, &Driver::close_run}) {
      auto answer = (this->*step)();
      if (!answer) return propagate(answer);
      if (*answer) return **answer;
    }
    return MigrationOutcome{files_, notice()};
  }

 private:
  // A receipt that cannot be used is kept aside and the move rebuilt.
  Step validate_receipt(const std::string& bytes) {
    auto parsed = parse_migration_json(bytes);
    // Tested before acceptance, and answered with an error instead of a rebuild, so such a receipt
    // is neither copied aside nor overwritten.
    if (parsed && is_foreign_typed_receipt(*parsed)) return fail("TWIN_TYPED_JOB_INVALID");
    if (parsed && accept_migration_receipt(*parsed)) {
      receipt_ = std::move(*parsed);
      return kGoOn;
    }
    // A marker that is accepted can stand in for the unreadable receipt, but only after its typed
    // completion has been checked; a failed check ends the run before anything is written.
    const bool counting_marker = marker_ && accept_completion_marker(*marker_);
    if (counting_marker) {
      if (auto ok = check_typed_completion(*lease_, in_.lite_root, in_.device_id, *marker_, in_.mail); !ok) {
        return propagate(ok);
      }
    }
    const fs::path copy = in_.lite_root / corrupt_receipt_copy_name();
    // The copy must be on disk before any save below, since save() replaces the receipt whose
    // bytes it keeps.
    if (auto ok = write_corrupt_receipt_copy(*lease_, copy, bytes); !ok) return propagate(ok);
    if (counting_marker) {
      receipt_ = *marker_;
      receipt_["recovered_corrupt"] = true;
      if (auto ok = save(); !ok) return propagate(ok);
      return finish(base::json_as_u64(base::member_or_null(receipt_, "files")).value_or(0));
    }
    // The copy just written lies inside the lite root, so it is passed as the path to leave out;
    // otherwise it would itself count as owner data and rule out a fresh start.
    auto has_data = channel_has_local_data(in_.lite_root, in_.layout, copy, in_.leftovers);
    if (has_data && !*has_data) {
      receipt_ = in_progress_receipt();
      receipt_["recovered_corrupt"] = true;
      if (auto ok = save(); !ok) return propagate(ok);
      return kGoOn;
    }
    // The lite channel holds data (or cannot be read): nothing tells what the lost receipt had done.
    receipt_ = Json{{"files", 0},
                    {"from", channel::kFreeBundleId},
                    {"recovered_corrupt", true},
                    {"recovery_reason", "JOURNAL_AND_RECEIPT_UNAVAILABLE"},
                    {"schema", kMigrationSchema},
                    {"status", kRecoveryRequired},
                    {"to", channel::kLiteBundleId}};
    if (auto ok = save(); !ok) return propagate(ok);
    return finish(0);
  }

  // A parked move stays parked, except one parked for free-channel data the move cannot
  // carry: that data may have been a store's temporary file, which is no longer taken for data, or the
  // owner may have removed it, so the free channel is looked at again. A complete move only has its
  // completion finished.
  Step decide_resume() {
    if (auto ok = verify_migration_lease(*lease_); !ok) return propagate(ok);
    if (text_is(base::member_or_null(receipt_, "status"), kRecoveryRequired)) {
      if (!text_is(base::member_or_null(receipt_, "recovery_reason"), kUncarriedData)) return finish(0);
      // From here on, look_at_free_channel must leave the stored park untouched until it has
      // judged the free channel free of such data.
      reexamining_park_ = true;
      return kGoOn;
    }
    if (auto ok = verify_migration_lease(*lease_); !ok) return propagate(ok);
    const Json& pending_value = base::member_or_null(receipt_, "completion_pending");
    // Only a boolean true counts as pending; a missing member or another type does not.
    const bool pending = pending_value.is_boolean() && pending_value.get<bool>();
    if (!text_is(base::member_or_null(receipt_, "status"), kComplete) && !pending) return kGoOn;

    if (auto ok = check_typed_completion(*lease_, in_.lite_root, in_.device_id, receipt_, in_.mail); !ok) {
      return propagate(ok);
    }
    // Typed phases on either side demand them on both, with a complete marker and matching
    // contents. A receipt with typed phases beside a marker without them is therefore a conflict,
    // not something to complete over.
    if (marker_ && (has_typed_phases(receipt_) || has_typed_phases(*marker_))) {
      if (auto ok = check_typed_completion(*lease_, in_.lite_root, in_.device_id, *marker_, in_.mail); !ok) {
        return propagate(ok);
      }
      if (!text_is(base::member_or_null(*marker_, "status"), kComplete) || !has_typed_phases(receipt_) ||
          !has_typed_phases(*marker_) || !receipt_and_marker_agree(receipt_, *marker_)) {
        return fail("TWIN_TYPED_COMPLETION_RECEIPT_CONFLICT");
      }
    }
    if (auto ok = verify_native_initialization_locks(*lite_locks_); !ok) return propagate(ok);
    // Both records are already in place, so nothing is written. In the other cases, such as a run
    // stopped before the marker was written, completion is run again below.
    if (marker_ && accept_completion_marker(*marker_) && text_is(base::member_or_null(receipt_, "status"), kComplete)) {
      return finish(0);
    }
    // The count is 0 in this step because this run copied nothing, whatever total the receipt
    // holds.
    if (auto ok = complete_migration(receipt_path_, marker_path_, receipt_); !ok) return propagate(ok);
    return finish(0);
  }

  // The free channel must hold nothing the move cannot carry, and a first start needs an
  // empty lite channel.
  Step look_at_free_channel() {
    source_absent_ = !exists_no_follow(free_root_);
    if (!source_absent_) {
      // Kept in free_locks_ until the run ends and checked again in close_run, so the source stays
      // held while it is scanned and copied.
      auto held = hold_native_initialization_locks(free_root_);
      if (!held) {
        // A park looked at again keeps its reason: a free channel that cannot be held now says nothing
        // of the data it was parked for, and a lock failure as its reason would make the park final.
        if (reexamining_park_) return finish(0);
        return park(held.error(), 0);
      }
      free_locks_ = std::move(*held);
    }
    // No source and no receipt means there is nothing to move, and no receipt is written. With a
    // receipt the run goes on, since a missing source then has to be judged against a move already
    // recorded.
    if (source_absent_ && receipt_.is_null()) return finish(0);

    auto unhandled = unhandled_free_data();
    if (!unhandled) {
      if (reexamining_park_) return finish(0);  // nothing judged: the park stays as it was
      return propagate(unhandled);
    }
    if (*unhandled) {
      if (reexamining_park_) return finish(0);  // still there: the move stays parked as it was
      // The receipt is stored inside the lite root, which may not exist yet on a first run.
      if (auto ok = channel::ensure_private_directory(in_.lite_root); !ok) return propagate(ok);
      return park(std::string(kUncarriedData), 0);
    }

    if (auto ok = verify_migration_lease(*lease_); !ok) return propagate(ok);
    // "typed_binding" is saved by bind, so its presence shows that the move got past the first
    // start. The lite channel may then hold files the move itself wrote, and the test for an empty
    // channel below would wrongly stop it.
    if (reexamining_park_ && receipt_.contains("typed_binding")) {
      // Parked after the move had begun: it goes on from its recorded steps.
      receipt_["status"] = kInProgress;
      receipt_.erase("recovery_reason");
      if (auto ok = save(); !ok) return propagate(ok);
      return kGoOn;
    }
    // No receipt, or one parked before the move began: a first start, decided as one.
    if (!receipt_.is_null() && !reexamining_park_) return kGoOn;
    auto has_data = channel_has_local_data(in_.lite_root, in_.layout, {}, in_.leftovers);
    if (!has_data) return propagate(has_data);
    if (*has_data) return finish(0);  // the lite channel is in use: no move starts
    // Checks by name what the content test can miss: a tree of empty folders holds no content, yet
    // an empty "onboarding-v1" still stops a first start.
    for (auto name : kLiteStoresForbiddingStart) {
      if (exists_no_follow(in_.lite_root / name)) return finish(0);
    }
    // A park looked at again can arrive here with the free root gone. Ending before the receipt is
    // replaced keeps the park and its reason.
    if (!exists_no_follow(free_root_)) return finish(0);
    if (auto ok = channel::ensure_private_directory(in_.lite_root); !ok) return propagate(ok);
    // Built afresh instead of edited, so nothing of an earlier park carries over into the new
    // start.
    receipt_ = in_progress_receipt();
    if (auto ok = save(); !ok) return propagate(ok);
    return kGoOn;
  }

  // Looks in three places and stops at the first error or find: the free state folder, "state"
  // inside the free root, then the free root itself.
  Result<bool> unhandled_free_data() {
    if (free_state_root_) {
      auto found =
          scan_for_unhandled_data(*free_state_root_, kFreeStateSkipList, kStateEmptyOnlyFolders, in_.leftovers);
      if (!found || *found) return found;
    }
    // The scan of the free root has "state" on its skip list, so this folder needs its own check,
    // which allows only the drafts file, its lock and the drafts store's temporaries.
    if (exists_no_follow(free_root_ / "state")) {
      auto found =
          directory_has_foreign_entries(free_root_ / "state", "transmit-drafts-v1.json", ".transmit.lock",
                                        [this](std::string_view name) { return in_.leftovers.in_state(name); });
      if (!found || *found) return found;
    }
    return scan_for_unhandled_data(free_root_, kApplicationFolderSkipList, {}, in_.leftovers);
  }

  // Both owners, the records roots and the typed binding, stored once and compared after.
  Step bind() {
    // Carries the total on from earlier runs: with 4 in the receipt and 2 files written now, the
    // receipt ends at 6.
    files_ = base::json_as_u64(base::member_or_null(receipt_, "files")).value_or(0);
    // Steps after this one can rely on the source: a missing free root or an owner that cannot be
    // captured parks the move here.
    if (source_absent_ || !exists_no_follow(free_root_)) return park("SOURCE_CHANNEL_UNAVAILABLE", 0);
    auto source = capture_free_owner(free_root_);
    if (!source) return park(source.error(), 0);
    source_ = std::move(*source);
    auto destination = capture_destination_owner(in_.lite_root, in_.device_id);
    if (!destination) return propagate(destination);
    destination_ = std::move(*destination);

    const Json& stored = base::member_or_null(receipt_, "typed_binding");
    const bool has_stored = receipt_.contains("typed_binding");
    // A stored binding without the records domain cannot show which records store it was made for,
    // so it is parked before any roots are resolved.
    if (separate_ && has_stored && !(stored.is_object() && stored.contains("records_domain"))) {
      return park("TYPED_CHANNEL_BINDING_CHANGED", 0);
    }
    auto roots = resolve_records_roots(free_root_, in_.lite_root, in_.layout.records_store,
                                       base::member_or_null(stored, "records_domain"));
    if (!roots) return propagate(roots);
    roots_ = std::move(*roots);
    // Both owners were captured before the roots were resolved; they are checked again so that the
    // binding is not made from owners that changed meanwhile.
    if (auto ok = verify_owners(); !ok) return propagate(ok);
    auto binding = typed_channel_binding(free_root_, in_.lite_root, in_.device_id, source_ ? &*source_ : nullptr,
                                         &*destination_);
    if (!binding) return propagate(binding);
    // Added before the comparison below as well as before the first store; leaving it out of
    // either would make an unchanged channel look changed.
    if (separate_) (*binding)["records_domain"] = records_binding_value(*roots_);
    if (has_stored) {
      // The whole binding must match. Any difference means the recorded progress belongs to
      // another pairing of channels, so the move is parked, not continued.
      if (!base::json_equal(stored, *binding)) return park("TYPED_CHANNEL_BINDING_CHANGED", 0);
      return kGoOn;
    }
    // Saved before any typed import or file copy, so that a run stopped later finds the binding to
    // compare with.
    receipt_["typed_binding"] = std::move(*binding);
    receipt_["typed_records"] = Json{{"state", "NOT_STARTED"}};
    receipt_["typed_mail"] = Json{{"state", "PENDING_COMPONENT"}};
    if (auto ok = save(); !ok) return propagate(ok);
    return kGoOn;
  }

  // The typed records import: a preflight first (a refusal leaves the move in progress with its reason),
  // then the records phase, with the records roots and both owners checked again after each part.
  Step typed_records() {
    if (auto ok = verify_records_roots(*roots_); !ok) return propagate(ok);
    // False only when the records store lies apart and its source is missing. The preflight is
    // then skipped and the lite records folder is not made, but the records phase still runs.
    const bool carries_records = !(separate_ && !roots_->source_present);
    Status preflight;
    if (carries_records) preflight = typed_preflight(runner_, roots_->source_path, roots_->destination_path);
    // Checked before the preflight's answer is used: if the roots moved, that error comes first,
    // since the answer may concern other folders.
    if (auto ok = verify_records_roots(*roots_); !ok) return propagate(ok);
    if (!preflight) {
      // Left in progress, not parked, so the next run tries the preflight again; the reason makes
      // notice() tell the owner.
      receipt_["status"] = kInProgress;
      receipt_["recovery_reason"] = preflight.error();
      if (auto ok = save(); !ok) return propagate(ok);
      return finish(0);
    }
    if (auto ok = verify_migration_lease(*lease_); !ok) return propagate(ok);
    auto done = run_typed_records_phase(receipt_path_, receipt_, runner_, roots_->source_path,
                                        roots_->destination_path, *roots_);
    if (!done) return propagate(done);
    // Unfinished records do not stop the run. The stores and plain files are still handled, and
    // copy_files turns this flag into the "archive" phase.
    records_done_ = *done;
    if (auto ok = verify_records_roots(*roots_); !ok) return propagate(ok);
    if (auto ok = verify_owners(); !ok) return propagate(ok);
    for (const fs::path* folder : {&in_.lite_root, &in_.layout.state_root}) {
      if (auto ok = channel::ensure_private_directory(*folder); !ok) return propagate(ok);
    }
    if (carries_records) {
      if (auto ok = channel::ensure_private_directory(in_.layout.records_store); !ok) {
        return propagate(ok);
      }
    }
    return kGoOn;
  }

  // The three stores, re-sealed for the lite device.
  Step rebind_stores() {
    if (!base::member_or_null(receipt_, "rebind").is_object()) receipt_["rebind"] = Json::object();
    if (!base::member_or_null(receipt_, "phases").is_array()) receipt_["phases"] = Json::array();
    if (auto ok = verify_migration_lease(*lease_); !ok) return propagate(ok);
    bool stores_incomplete = false;
    for (const auto& store : store_rebinds()) {
      if (auto ok = verify_owners(); !ok) return propagate(ok);
      // Indexing creates a null entry for a store not seen before, which does not count as
      // finished.
      Json& outcome = receipt_["rebind"][std::string(store.label)];
      if (finished_store_outcome(outcome)) continue;
      outcome = rebind_one(store);
      if (!finished_store_outcome(outcome)) stores_incomplete = true;
      if (auto ok = verify_owners(); !ok) return propagate(ok);
    }
    incomplete_ = incomplete_ || stores_incomplete;
    receipt_["files"] = files_;
    // "bound" is marked only when no store was left unfinished. With family imported and profile
    // refused, the plain save keeps both outcomes, and the next run tries profile alone.
    auto saved = stores_incomplete ? save() : mark_migration_phase(receipt_path_, receipt_, "bound");
    if (!saved) return propagate(saved);
    return kGoOn;
  }

  // Answers the outcome text stored in the receipt instead of an error, so one failing store does
  // not keep the others from being tried.
  std::string rebind_one(const StoreRebind& store) {
    const fs::path source = free_root_ / store.relative;
    const fs::path destination = in_.lite_root / store.relative;
    auto bytes = read_migration_source(source);
    // Three cases: an error is a source that could not be read as required, an empty optional is a
    // store that does not exist, and otherwise the bytes are there, even if there are none of
    // them.
    if (!bytes) return "unsafe_source";
    if (!*bytes) return "absent";
    if (!source_) return "ownership_unverified";
    auto rebound = store.importer(**bytes, source_->device_id, in_.device_id);
    if (!rebound) return "binding_refused";
    // A destination with other bytes is set aside before the write, so it is never overwritten.
    // One that already equals the new bytes, as after a run stopped before its save, is not set
    // aside.
    if (exists_no_follow(destination) && !channel::same_file_bytes(destination, *rebound)) {
      if (!quarantine_existing_file(destination.parent_path(), destination, destination.filename().string(),
                                    quarantined_, store.relative)) {
        return "quarantine_failed";
      }
    }
    if (!channel::ensure_private_directory(destination.parent_path())) return "write_failed";
    if (!save_migration_file(destination, *rebound)) return "write_failed";
    // Counted only after the save succeeded.
    ++files_;
    return "imported";
  }

  // The plain files of both folders, then the records phase's mark.
  Step copy_files() {
    if (auto ok = verify_migration_lease(*lease_); !ok) return propagate(ok);
    // Despite its name, this phase stands for the plain files of the application folder. The typed
    // records are tracked by "archive" below.
    if (!migration_phase_done(receipt_, "records")) {
      // No folder is accepted as empty-only here, so a folder outside the skip list refuses the
      // copy.
      auto copied = copy_channel_files(free_root_, in_.lite_root, kApplicationFolderSkipList, quarantined_, {},
                                       [this](std::string_view name) { return in_.leftovers.at_top(name); });
      // A failed copy adds nothing, though its files stay. If 3 of 5 files were written before the
      // failure, this run adds 0 and the next adds 2, because equal files are not counted.
      if (copied) files_ += *copied;
      if (auto ok = record_phase("records", copied.has_value()); !ok) return propagate(ok);
    }
    if (auto ok = verify_migration_lease(*lease_); !ok) return propagate(ok);
    if (!migration_phase_done(receipt_, "state")) {
      // A missing free state folder counts as done: there is nothing to copy, now or on a later
      // run.
      bool done = true;
      if (free_state_root_ && exists_no_follow(*free_state_root_)) {
        auto copied = copy_channel_files(
            *free_state_root_, in_.layout.state_root, kFreeStateSkipList, quarantined_, kStateEmptyOnlyFolders,
            [this](std::string_view name) { return in_.leftovers.in_state(name); },
            [this](std::string_view folder, std::string_view name) { return in_.leftovers.in_store(folder, name); });
        if (copied) files_ += *copied;
        done = copied.has_value();
      }
      if (auto ok = record_phase("state", done); !ok) return propagate(ok);
    }
    if (auto ok = verify_migration_lease(*lease_); !ok) return propagate(ok);
    if (!migration_phase_done(receipt_, "archive")) {
      // The same text as the reason for uncarried data, but the status stays in progress, so the
      // move is retried and not treated as parked.
      if (!records_done_) receipt_["recovery_reason"] = "TYPED_STORE_IMPORT_REQUIRED";
      if (auto ok = record_phase("archive", records_done_); !ok) return propagate(ok);
    }
    return kGoOn;
  }

  // A phase that failed is saved without its mark and sets incomplete_, which keeps close_run from
  // completing the move while letting the remaining phases run.
  Status record_phase(std::string_view phase, bool done) {
    if (!done) incomplete_ = true;
    receipt_["files"] = files_;
    return done ? mark_migration_phase(receipt_path_, receipt_, phase) : save();
  }

  // The typed mail phase, the last checks and completion.
  Step close_run() {
    receipt_["files"] = files_;
    receipt_["at"] = epoch_seconds();
    // Written only when this run set something aside, so a run that did not leaves an earlier list
    // in the receipt.
    if (!quarantined_.empty()) receipt_["quarantined"] = quarantined_;
    if (auto ok = verify_owners(); !ok) return propagate(ok);

    // The mail transfer takes over here.
    auto mail_done = in_.mail.run(TypedMailStep{receipt_path_, receipt_, *lease_, free_root_, in_.lite_root,
                                                source_ ? &*source_ : nullptr, *destination_});
    // An error leaves a reason that notice() can show; a plain false only keeps the move open.
    // Neither ends the run before the lock checks below.
    if (!mail_done) {
      receipt_["recovery_reason"] = mail_done.error();
      incomplete_ = true;
    } else if (!*mail_done) {
      incomplete_ = true;
    }

    if (auto ok = verify_migration_lease(*lease_); !ok) return propagate(ok);
    if (auto ok = verify_native_initialization_locks(*lite_locks_); !ok) return propagate(ok);
    if (free_locks_) {
      // Losing the free channel's locks parks the move, since the source may have changed while it
      // was copied. Losing the lease or the lite locks above is an error instead, and nothing more
      // is saved.
      if (auto ok = verify_native_initialization_locks(*free_locks_); !ok) return park(ok.error(), files_);
    }
    // The status stays in progress; the next run passes over marked phases and finished stores and
    // tries the rest.
    if (incomplete_) {
      if (auto ok = save(); !ok) return propagate(ok);
      return finish(files_);
    }
    // The last gate before the receipt and marker are written as complete; a failure here leaves
    // the move without completion.
    if (auto ok = check_typed_completion(*lease_, in_.lite_root, in_.device_id, receipt_, in_.mail); !ok) {
      return propagate(ok);
    }
    if (auto ok = complete_migration(receipt_path_, marker_path_, receipt_); !ok) return propagate(ok);
    return finish(files_);
  }

  // Needs destination_ to be set, so it can be called only once bind has captured both owners.
  Status verify_owners() {
    if (source_) {
      if (auto ok = verify_owner_binding(*source_); !ok) return ok;
    }
    return verify_destination_owner_binding(*destination_);
  }

  Status save() { return write_migration_receipt(receipt_path_, receipt_); }

  // Parks the move: RECOVERY_REQUIRED with `reason`, saved; the run ends with `count`.
  Step park(std::string reason, std::uint64_t count) {
    if (receipt_.is_null()) receipt_ = base_receipt();
    receipt_["status"] = kRecoveryRequired;
    receipt_["recovery_reason"] = std::move(reason);
    if (auto ok = save(); !ok) return propagate(ok);
    return finish(count);
  }

  // The notice is read from the receipt as it stands now, so status and reason must be set before
  // this is called.
  Step finish(std::uint64_t count) { return std::optional<MigrationOutcome>(MigrationOutcome{count, notice()}); }

  // What the owner is shown: a parked move, or one that stopped with a reason and is retried.
  std::optional<MigrationNotice> notice() const {
    const Json& status = base::member_or_null(receipt_, "status");
    const Json& reason = base::member_or_null(receipt_, "recovery_reason");
    if (text_is(status, kRecoveryRequired)) {
      return MigrationNotice{std::string(kRecoveryRequired), reason.is_string() ? reason.get<std::string>() : ""};
    }
    if (text_is(status, kInProgress) && reason.is_string()) {
      return MigrationNotice{std::string(kInProgress), reason.get<std::string>()};
    }
    return std::nullopt;
  }

  // A reference, so the inputs must outlive the driver.
  const MigrationInputs& in_;
  fs::path free_root_;
  std::optional<fs::path> free_state_root_;
  fs::path receipt_path_;
  fs::path marker_path_;
  bool separate_ = false;
  TypedUpgradeRunner runner_;

  // Members are destroyed in reverse order: the free locks go first, then the lite locks, and the
  // lease last.
  std::optional<MigrationLease> lease_;
  std::optional<NativeLockHolder> lite_locks_;
  std::optional<NativeLockHolder> free_locks_;
  Json receipt_;  // null until a receipt exists
  std::optional<Json> marker_;
  bool source_absent_ = false;
  bool reexamining_park_ = false;  // a move parked for data it cannot carry, looked at again
  std::optional<SavedPublicOwner> source_;
  std::optional<SavedPublicOwner> destination_;
  std::optional<RecordsRoots> roots_;
  bool records_done_ = false;
  // Total over the runs of this move, once bind has read the earlier count.
  std::uint64_t files_ = 0;
  // Set by a store, phase or mail step that did not finish, and not cleared within a run.
  bool incomplete_ = false;
  std::vector<std::string> quarantined_;
};

}  // namespace

// For a channel other than lite it answers an empty outcome before a driver exists, so no lease is
// taken and no folder is looked at.
Result<MigrationOutcome> run_channel_migration(const MigrationInputs& inputs) {
  if (!inputs.lite) return MigrationOutcome{};
  return Driver(inputs).run();
}

}  // namespace tolva::migration
