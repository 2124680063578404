#pragma once

// The turn override: ONCE lets the next turn go to the cloud once, on the route the owner reviewed, while
// it is still the House's active route; LOCAL_PRIVATE keeps every turn on this machine until cleared. At
// most one is armed; it lives only in memory. The caller holds the House lock and the routing lock.

#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/routing/house_exchange.hpp"
#include "src/routing/routing_state.hpp"

namespace tolva::routing {

// Local answers. The schema ids begin with the shell word.
inline constexpr std::string_view kOnceArmedSchema = "DESKTOP_ONCE_ARMED_V1";
inline constexpr std::string_view kLocalPrivateSchema = "DESKTOP_LOCAL_PRIVATE_V1";
inline constexpr std::string_view kOverrideClearedSchema = "DESKTOP_OVERRIDE_CLEARED_V1";

// {"scope": "ONCE" or "LOCAL_PRIVATE", "route": route}. ONCE runs the route gate on the route and answers
// the ONCE-armed answer; LOCAL_PRIVATE looks at nothing but the claim. Errors: "RC_INVALID_OWNER_REQUEST",
// "RC_REQUIRED:scope", the route's schema text, "CONSENT_HOLD", "CONSENT_HOLD: newer owner choice is in
// effect", the route gate's texts, "RC_BAD_TURN_OVERRIDE".
Result<Json> set_turn_override(Routing& record, HouseExchange& exchange, const Json& request);

// Clears both overrides; the hold is not changed.
Result<Json> clear_turn_override(Routing& record);

}  // namespace tolva::routing
