#pragma once

// The consent state that every routing reply carries: which consent applies to the next turn, the
// override, the current thread's consent, the hold, the consent awaiting the House, and whether cloud
// choices may be offered. The caller holds the routing lock.

#include <optional>
#include <string>

#include "src/base/json.hpp"
#include "src/routing/routing_state.hpp"

namespace tolva::routing {

// A House state passed in replaces the cached one; without House or with a state that no longer allows
// the hold to be released, the retry marking is withdrawn. Answers the object with the keys house_state,
// house_available, current_consent, next_send_override, session_generation, thread_id, thread_consent,
// consent_hold, pending_revocation, consent_retry_available, cloud_choices_enabled.
Json consent_state_value(Routing& record, const std::optional<Json>& house_state, bool house_available);

// {scope, thread_id (thread grants only), expected_route, reason GRANT_PENDING or REVOKE_PENDING} of a
// proof awaiting the House.
Json pending_revocation_value(const Proof& proof, const std::optional<std::string>& thread_id);

}  // namespace tolva::routing
