#pragma once

// The page's setup requests: their strict decoding, the phase machine applied under the state lock, and
// the projection answered to the page.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/core_setup/core_record.hpp"
#include "src/core_setup/core_setup.hpp"
#include "src/platform/machine.hpp"

namespace tolva::core_setup {

inline constexpr std::string_view kCoreRequestInvalid = "CORE_REQUEST_INVALID";
inline constexpr std::string_view kCoreProductSelectionUnavailable = "CORE_PRODUCT_SELECTION_UNAVAILABLE";
inline constexpr std::string_view kCorePhaseRequired = "CORE_PHASE_REQUIRED";
inline constexpr std::string_view kCorePhaseLocked = "CORE_PHASE_LOCKED";
inline constexpr std::string_view kCoreArrayInvalid = "CORE_ARRAY_INVALID";
inline constexpr std::string_view kCoreDisclosuresRequired = "CORE_DISCLOSURES_REQUIRED";
inline constexpr std::string_view kCoreBundledReviewChanged = "CORE_BUNDLED_REVIEW_CHANGED";
inline constexpr std::string_view kCoreBundledReviewLocked = "CORE_BUNDLED_REVIEW_LOCKED";
inline constexpr std::string_view kCoreBundledPreviewChanged = "CORE_BUNDLED_PREVIEW_CHANGED";

// A request, written back as compact JSON, may be at most this many bytes (exactly this many pass).
inline constexpr std::size_t kCoreRequestLimit = 32'768;

// The eleven actions, in declaration order (which also fixes the order of fields in the array form).
enum class CoreAction {
  status,
  check_machine,
  choose_offer,
  refresh_machine,
  configure_array,
  accept_disclosures,
  complete,
  prepare_bundled,
  preview_additions,
  review_additions,
  checkout_downloads,
};

std::string_view to_text(CoreAction value);

// One decoded request. Only the fields of its action are set: offer (choose_offer); plan and selection
// (configure_array, the plan holding its mode and devices); acknowledged (accept_disclosures,
// review_additions); reviewed (review_additions, the page's rows passed through unchanged).
struct CoreRequest {
  CoreAction action = CoreAction::status;
  OfferIntent offer;
  ArrayPlan plan;
  Selection selection;
  bool acknowledged = false;
  std::vector<base::Json> reviewed;
};

// Strict decoding of the page's request: at most 32,768 bytes of compact JSON, then the object form
// {"action": name, fields...} with exactly the action's fields, or the array form [name, fields...] in
// declared order. Pure; every failure is CORE_REQUEST_INVALID.
Result<CoreRequest> decode_core_request(const base::Json& request);

// The setup projection: the record's JSON document with "complete" and, for a machine read from older
// GPU data, machine.gpu_observation_status "LEGACY_UNVERIFIED_REFRESH_REQUIRED".
base::Json setup_projection(const Core& core);

// The answer for a stored selection other than the installed product's (strict mode): the projection
// with complete false, product_hold and offer_validation.
base::Json held_product_projection(const Core& core);

// The verified built-in module records (the module host's `bundled_modules`), or its code.
using BundledModuleSource = std::function<Result<std::vector<base::Json>>()>;

// What a request reads besides the core folder: the clock of the lock's waits and the temporary file's
// name, and the machine sources of a fresh observation (the live machine when absent).
struct CoreRequestEnvironment {
  const base::Clock* clock = &base::system_clock();
  std::optional<platform::MachineSources> machine;
};

// Decodes the request, refuses other products in strict mode, reads the state and the module list
// before the lock, takes state.lock, applies at most one step of the phase machine to the record read
// under the lock, writes it when it changed and answers the projection; or one code. `bundled` is called
// before state.lock is taken, never while holding it.
Result<base::Json> apply_core_request(const CoreSetup& setup, const base::Json& request,
                                      const BundledModuleSource& bundled, const CoreRequestEnvironment& env = {});

}  // namespace tolva::core_setup
