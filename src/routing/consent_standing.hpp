#pragma once

// What every consent operation shares: the standing consent of a route, the owner-choice generation
// (claimed once per command, compared again after every wait), the checks of a sub-request, and the
// route gate with the route-stale retry marking. The caller holds the House lock and the routing lock.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/routing/house_exchange.hpp"
#include "src/routing/routing_state.hpp"

namespace tolva::routing {

inline constexpr std::string_view kNewerChoice = "CONSENT_HOLD: newer owner choice is in effect";

// "CONSENT_HOLD" (held, an unsound or pending store, or an owner choice not yet claimed), "FOREVER" (an
// ACTIVE owner grant for `route`) or "NONE". Thread grants do not count here.
std::string consent_standing(const Routing& record, const Json& route);

// Takes `command_generation` out of the record: the captured value when it is still the counter's, else
// kNewerChoice; without one, the counter advanced by one. The result becomes `choice_generation`.
Result<std::uint64_t> claim_owner_choice(Routing& record);

// kNewerChoice unless the counter still holds `generation`.
Status require_current_choice(const Routing& record, std::uint64_t generation);

// An object whose keys are all in `allowed`, else "RC_INVALID_OWNER_REQUEST".
Status check_request_keys(const Json& request, std::initializer_list<std::string_view> allowed);

// The text of 1 to 256 characters under `key`, else "RC_REQUIRED:" + key.
Result<std::string> required_identifier(const Json& request, std::string_view key);

// Whether a clean route-stale refusal of this command may mark the retry. Computed before a standing set
// changes anything.
bool retry_eligible(const Routing& record);

// The route gate with `route` expected; a "ROUTE_STALE" refusal of an eligible, current, sound command
// holds consent and marks the retry for `generation`. Every gate error comes back unchanged.
Status gate_consent_route(Routing& record, HouseExchange& exchange, const Json& route, std::uint64_t generation,
                          bool eligible);

// The context's route; null when the context has none.
const Json& context_route(const Proof& proof);

// The first owner grant with status ACTIVE for `route`.
const Proof* find_active_owner_grant(const Routing& record, const Json& route);
bool has_active_owner_grant(const Routing& record, const Json& route);

}  // namespace tolva::routing
