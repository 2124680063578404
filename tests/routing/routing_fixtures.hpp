/*
 * Builds grants, frozen turns and closed attempts that pass the load checks when given ordinary
 * arguments, so that a test can spoil one member and know what is refused. The contexts come from
 * the real builders and are sealed for the binding passed in; a test that changes a context must
 * seal it again.
 */
#pragma once

// Values shared by the routing store tests: bindings, a route, and store files built by hand.

#include <string>

#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/routing/decision_context.hpp"
#include "src/routing/routing_state.hpp"

namespace tolva::routing::testing {

using base::Json;

inline std::string binding_a() { return routing_binding("dev-aaaa", std::string("house-1")); }
inline std::string binding_b() { return routing_binding("dev-bbbb", std::string("house-1")); }

inline Json route(std::string generation = "gen-1") {
  return Json{{"brain", "SOL"}, {"provider", "anthropic"}, {"model_id", "model-1"}, {"route_generation", generation}};
}

inline Proof forever_proof(const std::string& binding, std::uint64_t generation, std::string status = "ACTIVE") {
  Proof proof = new_decision_context(binding, route(), "FOREVER", generation);
  // The status lies outside the sealed context, so it can be set, even to an unknown word, without
  // breaking the digest.
  proof.status = std::move(status);
  return proof;
}

inline ThreadGrant thread_grant(const std::string& binding, const std::string& thread_id, std::string status = "ACTIVE") {
  ThreadGrant grant{thread_id, thread_decision_context(binding, route(), thread_id)};
  grant.proof.status = std::move(status);
  return grant;
}

inline Frozen frozen(const std::string& binding, const std::string& client_message_id,
                     std::optional<Json> lease = std::nullopt) {
  Frozen turn;
  turn.client_message_id = client_message_id;
  // The turn id must be this digest of binding and client message id; the load refuses a turn
  // whose id is anything else.
  turn.turn_id = "turn-" + base::json_digest(Json::array({binding, client_message_id}));
  turn.thread_id = "thread-main";
  turn.payload_sha256 = base::digest("payload of " + client_message_id);
  turn.context = new_decision_context(binding, route(), "ONCE", std::nullopt).context;
  turn.expected_lease_id = std::move(lease);
  return turn;
}

inline ClosedOnceAttempt closed(const std::string& client_message_id) {
  return ClosedOnceAttempt{client_message_id, "thread-main", base::digest("closed " + client_message_id)};
}

}  // namespace tolva::routing::testing
