// Core setup requests: strict decoding of the page's request, the phase machine applied under the state
// lock, and the projection answered to the page.

#include <algorithm>
#include <utility>

#include "src/base/result.hpp"
#include "src/core_setup/bundle_review.hpp"
#include "src/core_setup/core_checks.hpp"
#include "src/core_setup/core_json.hpp"
#include "src/core_setup/core_record.hpp"
#include "src/core_setup/core_request.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/core_setup/core_state.hpp"
#include "src/core_setup/product_catalog.hpp"

namespace tolva::core_setup {
namespace {

using base::Json;

// In the order of CoreAction.
constexpr std::string_view kActionNames[] = {"status",          "check_machine",      "choose_offer",
                                             "refresh_machine", "configure_array",    "accept_disclosures",
                                             "complete",        "prepare_bundled",    "preview_additions",
                                             "review_additions", "checkout_downloads"};

// The fields of each action, in declared order.
std::vector<std::string_view> fields_of(CoreAction action) {
  switch (action) {
    case CoreAction::choose_offer:
      return {"offer"};
    case CoreAction::configure_array:
      return {"mode", "devices", "selection"};
    case CoreAction::accept_disclosures:
      return {"acknowledged"};
    case CoreAction::review_additions:
      return {"acknowledged", "reviewed"};
    default:
      return {};
  }
}

std::unexpected<std::string> invalid_request() { return fail(kCoreRequestInvalid); }

std::optional<CoreAction> action_named(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& name = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < std::size(kActionNames); ++i) {
    if (name == kActionNames[i]) return static_cast<CoreAction>(i);
  }
  return std::nullopt;
}

// Reads one field of `request` by its name; the readers' descriptions stay here.
Status read_field(CoreRequest& request, std::string_view field, const Json& value) {
  if (field == "acknowledged") {
    if (!value.is_boolean()) return invalid_request();
    request.acknowledged = value.get<bool>();
  } else if (field == "reviewed") {
    if (!value.is_array()) return invalid_request();
    request.reviewed.assign(value.begin(), value.end());
  } else if (field == "offer") {
    auto offer = read_offer_intent(value, ReadPath::request);
    if (!offer) return invalid_request();
    request.offer = std::move(*offer);
  } else if (field == "mode") {
    auto mode = read_array_mode(value, ReadPath::request);
    if (!mode) return invalid_request();
    request.plan.mode = *mode;
  } else if (field == "devices") {
    if (!value.is_array()) return invalid_request();
    for (const Json& item : value) {
      auto device = read_device(item, ReadPath::request);
      if (!device) return invalid_request();
      request.plan.devices.push_back(std::move(*device));
    }
  } else if (field == "selection") {
    auto selection = read_selection(value, ReadPath::request);
    if (!selection) return invalid_request();
    request.selection = *selection;
  } else {
    return invalid_request();
  }
  return {};
}

Result<CoreRequest> decode_object(const Json& request) {
  auto action_member = request.find("action");
  if (action_member == request.end()) return invalid_request();
  auto action = action_named(*action_member);
  if (!action) return invalid_request();
  const auto fields = fields_of(*action);
  // Exactly "action" and the action's fields: a key set of the same size holding each field.
  if (request.size() != fields.size() + 1) return invalid_request();
  CoreRequest decoded;
  decoded.action = *action;
  for (std::string_view field : fields) {
    auto member = request.find(std::string(field));
    if (member == request.end()) return invalid_request();
    if (auto read = read_field(decoded, field, *member); !read) return propagate(read);
  }
  return decoded;
}

Result<CoreRequest> decode_array(const Json& request) {
  if (request.empty()) return invalid_request();
  auto action = action_named(request[0]);
  if (!action) return invalid_request();
  const auto fields = fields_of(*action);
  if (request.size() != fields.size() + 1) return invalid_request();
  CoreRequest decoded;
  decoded.action = *action;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (auto read = read_field(decoded, fields[i], request[i + 1]); !read) return propagate(read);
  }
  return decoded;
}

// ---------------------------------------------------------------------------------------------------
// The phase machine

bool is_bundle_step(CoreAction action) {
  return action == CoreAction::prepare_bundled || action == CoreAction::preview_additions ||
         action == CoreAction::review_additions;
}

bool reads_nothing_before_lock(CoreAction action) {
  return action == CoreAction::status || action == CoreAction::checkout_downloads;
}

bool lists_equal(const std::vector<Json>& a, const std::vector<Json>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Json& x, const Json& y) { return base::json_equal(x, y); });
}

Json json_list(const std::vector<Json>& items) {
  Json out = Json::array();
  for (const Json& item : items) out.push_back(item);
  return out;
}

Json text_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

// What one request carries into the locked step besides the record.
struct StepInput {
  const CoreRequest& request;
  const std::optional<std::vector<Json>>& fresh;  // the module list, for the four bundle steps
  const CoreRequestEnvironment& env;
};

// What the locked step produced besides the next record.
struct StepOutput {
  std::optional<BundleReview> review;  // preview_additions and review_additions
  bool document_write = false;          // review_additions with additions: only "bundled" is rewritten
};

MachineWire fresh_machine(const CoreRequestEnvironment& env) {
  return env.machine ? platform::observe_machine(*env.machine) : platform::observe_machine();
}

// The module list checked against the stored record; a list that breaks the bundle rules is
// CORE_BUNDLE_VERIFICATION_REQUIRED.
Result<BundleReview> verified_fresh_list(const Core& current, const std::optional<std::vector<Json>>& fresh) {
  if (!fresh || fresh->empty()) return fail(kCoreBundleVerificationRequired);
  return bundle_verification(current, *fresh);
}

// Applies the request's action to `next` (a copy of the current record). A failing action answers its
// code and leaves nothing to write.
Result<StepOutput> apply_action(const StepInput& in, const Core& current, Core& next) {
  const CoreRequest& request = in.request;
  StepOutput out;
  switch (request.action) {
    case CoreAction::status:
    case CoreAction::checkout_downloads:
      break;

    case CoreAction::check_machine:
      // A later phase keeps the machine it has: the owner refreshes it explicitly.
      if (current.phase == Phase::welcome) {
        next.machine = fresh_machine(in.env);
        next.phase = Phase::device_checked;
      }
      break;

    case CoreAction::choose_offer: {
      if (current.phase > Phase::device_checked) return fail(kCorePhaseLocked);
      auto product = check_offer(request.offer);
      if (!product) return propagate(product);
      next.selection.product = *product;
      next.offer = request.offer;
      if (current.phase == Phase::welcome) {
        next.machine = fresh_machine(in.env);
        next.phase = Phase::device_checked;
      }
      break;
    }

    case CoreAction::refresh_machine:
      if (current.phase == Phase::welcome) return fail(kCorePhaseRequired);
      next.machine = fresh_machine(in.env);
      break;

    case CoreAction::configure_array:
      if (current.phase == Phase::welcome) return fail(kCorePhaseRequired);
      if (!check_array_plan(request.plan)) return fail(kCoreArrayInvalid);
      if (current.phase >= Phase::disclosures_accepted &&
          (!array_plan_equal(request.plan, current.array) || request.selection != current.selection))
        return fail(kCorePhaseLocked);
      if (next.offer && offer_mismatch(request.selection.product, *next.offer)) next.offer.reset();
      next.array = request.plan;
      next.selection = request.selection;
      if (current.phase == Phase::device_checked) next.phase = Phase::array_reviewed;
      break;

    case CoreAction::accept_disclosures:
      if (!request.acknowledged) return fail(kCoreDisclosuresRequired);
      if (current.phase < Phase::array_reviewed) return fail(kCorePhaseRequired);
      if (current.bundled.empty()) return fail(kCoreBundleVerificationRequired);
      if (current.phase == Phase::array_reviewed) next.phase = Phase::disclosures_accepted;
      break;

    case CoreAction::complete: {
      if (current.phase < Phase::disclosures_accepted) return fail(kCorePhaseRequired);
      auto review = verified_fresh_list(current, in.fresh);
      if (!review) return propagate(review);
      // Positions count: the owner reviewed this list in this order.
      if (!lists_equal(review->fresh, current.bundled)) return fail(kCoreBundledReviewChanged);
      next.phase = Phase::complete;
      break;
    }

    case CoreAction::prepare_bundled: {
      auto review = verified_fresh_list(current, in.fresh);
      if (!review) return propagate(review);
      if (current.phase >= Phase::disclosures_accepted && !lists_equal(review->fresh, current.bundled))
        return fail(kCoreBundledReviewLocked);
      next.bundled = std::move(review->fresh);
      break;
    }

    case CoreAction::preview_additions:
    case CoreAction::review_additions: {
      if (current.phase != Phase::complete) return fail(kCorePhaseRequired);
      if (!in.fresh) return fail(kCoreBundleVerificationRequired);
      auto review = bundle_verification(current, *in.fresh);
      if (!review) return propagate(review);
      if (request.action == CoreAction::review_additions) {
        if (!request.acknowledged) return fail(kCoreDisclosuresRequired);
        if (!lists_equal(request.reviewed, review->additions)) return fail(kCoreBundledPreviewChanged);
        if (!review->additions.empty()) {
          // Modules that disappeared are dropped with the rest of the old list.
          next.bundled = review->fresh;
          out.document_write = true;
        }
        review->additions.clear();
        review->permission_changes.clear();
      }
      out.review = std::move(*review);
      break;
    }
  }
  return out;
}

// The document as it was read with only its "bundled" member replaced, so every other member goes back
// to disk exactly as read (older GPU data included). The record may have been stored in its array form.
Result<Json> with_bundled(const Json& document, const std::vector<Json>& bundled) {
  constexpr std::size_t kBundledPosition = 6;  // schema, phase, machine, array, selection, offer, bundled
  Json changed = document;
  if (changed.is_object()) {
    changed["bundled"] = json_list(bundled);
  } else if (changed.is_array() && changed.size() > kBundledPosition) {
    changed[kBundledPosition] = json_list(bundled);
  } else {
    return fail(kCoreStateStorage);
  }
  return changed;
}

// The unlocked pre-reads: the stored record judged for strict mode, and the module list fetched before
// the lock. Both are repeated (the record) or used (the list) under the lock.
Status pre_read(const CoreSetup& setup, const CoreRequest& request, const BundledModuleSource& bundled,
                std::optional<std::vector<Json>>& fresh) {
  if (reads_nothing_before_lock(request.action)) return {};
  auto stored = read_state(setup);
  if (!stored) return propagate(stored);
  if (*stored && setup.strict_selection && !is_standard_selection((*stored)->core.selection))
    return fail(kCoreProductSelectionUnavailable);

  if (request.action == CoreAction::complete) {
    auto again = read_state(setup);
    if (!again) return propagate(again);
    if (!*again || (*again)->core.phase < Phase::disclosures_accepted) return fail(kCorePhaseRequired);
  } else if (!is_bundle_step(request.action)) {
    return {};
  }
  auto listed = bundled();
  if (!listed) return propagate(listed);
  fresh = std::move(*listed);
  return {};
}

}  // namespace

std::string_view to_text(CoreAction value) { return kActionNames[static_cast<std::size_t>(value)]; }

Result<CoreRequest> decode_core_request(const Json& request) {
  if (base::compact_json(request).size() > kCoreRequestLimit) return invalid_request();
  if (request.is_object()) return decode_object(request);
  if (request.is_array()) return decode_array(request);
  return invalid_request();
}

Json setup_projection(const Core& core) {
  Json projection = core_to_json(core);
  projection["complete"] = core.phase == Phase::complete;
  if (core.machine && core.machine->older_data)
    projection["machine"]["gpu_observation_status"] = "LEGACY_UNVERIFIED_REFRESH_REQUIRED";
  return projection;
}

Json held_product_projection(const Core& core) {
  Json projection = setup_projection(core);
  projection["complete"] = false;
  projection["product_hold"] = std::string(kCoreProductSelectionUnavailable);
  projection["offer_validation"] = "UNAVAILABLE_IN_INSTALLED_PRODUCT";
  return projection;
}

Result<Json> apply_core_request(const CoreSetup& setup, const Json& request_value,
                                const BundledModuleSource& bundled, const CoreRequestEnvironment& env) {
  // Decoding touches nothing.
  auto decoded = decode_core_request(request_value);
  if (!decoded) return propagate(decoded);
  const CoreRequest& request = *decoded;

  // Strict mode: only the installed product's offer and selection.
  if (setup.strict_selection) {
    if (request.action == CoreAction::choose_offer &&
        (request.offer.id != "APPLICATION" || request.offer.diagnostic_consent))
      return fail(kCoreProductSelectionUnavailable);
    if (request.action == CoreAction::configure_array && !is_standard_selection(request.selection))
      return fail(kCoreProductSelectionUnavailable);
  }

  // Unlocked pre-reads and the module list, before the lock.
  std::optional<std::vector<Json>> fresh;
  if (auto ready = pre_read(setup, request, bundled, fresh); !ready) return propagate(ready);

  // The folder (created on first use) and the lock, held until this function returns.
  auto folder = check_core_folder(setup.folder, true);
  if (!folder) return propagate(folder);
  auto lock = lock_state(setup.folder, *env.clock);
  if (!lock) return propagate(lock);

  // The record judged again under the lock.
  auto stored = read_state(setup);
  if (!stored) return propagate(stored);
  Core current = *stored ? (*stored)->core : default_core_state();
  const Json document = *stored ? (*stored)->document : core_to_json(current);

  // A record of another product is only shown.
  if (setup.strict_selection && !is_standard_selection(current.selection)) {
    if (reads_nothing_before_lock(request.action)) return held_product_projection(current);
    return fail(kCoreProductSelectionUnavailable);
  }

  // One transition of the phase machine.
  Core next = current;
  auto step = apply_action(StepInput{request, fresh, env}, current, next);
  if (!step) return propagate(step);

  // Written only when something changed.
  if (!core_state_equal(current, next)) {
    Status written;
    if (step->document_write) {
      auto changed = with_bundled(document, next.bundled);
      if (!changed) return propagate(changed);
      written = write_state(setup.folder, *changed, *env.clock);
    } else {
      written = save_core(setup.folder, next, *env.clock);
    }
    if (!written) return propagate(written);
  }

  // The projection of the record now stored.
  Json projection = setup_projection(next);
  if (step->review) {
    projection["additions"] = json_list(step->review->additions);
    projection["permission_changes"] = text_list(step->review->permission_changes);
  }
  return projection;
}

}  // namespace tolva::core_setup
