/*
 * Builds the consent object from the routing record and the last known House state.
 * consent_state_value refreshes the cached state, withdraws a retry mark that no longer applies,
 * works out the hold, and then fills the consent fields. It is not a pure read: last_house_state
 * and retry_available may change on the way.
 */
#include "src/routing/consent_state.hpp"

#include "src/routing/consent_standing.hpp"
#include "src/routing/state_view.hpp"

namespace tolva::routing {

using base::member_or_null;

namespace {

// Looks for an ACTIVE grant on this route when same_route is true, and on a differing route when
// it is false. consent_state_value asks in that order, so a thread with both kinds reports ACTIVE,
// not ROUTE_CHANGED.
bool thread_grant_active(const Routing& record, const std::string& thread_id, const Json& route, bool same_route) {
  for (const ThreadGrant& grant : record.thread_grants) {
    if (grant.thread_id != thread_id || grant.proof.status != kStatusActive) continue;
    if (routes_equal(context_route(grant.proof), route) == same_route) return true;
  }
  return false;
}

// Reports just the first waiting proof, thread grants before owner grants.
Json pending_revocation(const Routing& record) {
  for (const ThreadGrant& grant : record.thread_grants) {
    if (awaiting_house(grant.proof.status)) return pending_revocation_value(grant.proof, grant.thread_id);
  }
  for (const Proof& proof : record.owner_grants) {
    if (awaiting_house(proof.status) && member_or_null(proof.context, "scope") == "FOREVER") {
      return pending_revocation_value(proof, std::nullopt);
    }
  }
  return nullptr;
}

bool cloud_choices(const Routing& record, const Json& house_state, bool house_available, bool held) {
  if (!house_available || held || !record.outside_routes_enabled) return false;
  if (member_or_null(house_state, "model_id_verified") != Json(true)) return false;
  if (member_or_null(house_state, "guard_state") != "LIVE") return false;
  const Json& lease = member_or_null(member_or_null(house_state, "lease"), "state");
  return lease != "HOLD" && lease != "STOPPED";
}

}  // namespace

Json pending_revocation_value(const Proof& proof, const std::optional<std::string>& thread_id) {
  Json value = Json::object();
  if (thread_id) {
    // The context of a thread grant says THIS_SESSION; the reply uses the name that a consent
    // command takes.
    value["scope"] = "THIS_THREAD";
    value["thread_id"] = *thread_id;
  } else {
    value["scope"] = member_or_null(proof.context, "scope");
  }
  value["expected_route"] = context_route(proof);
  // Every status but PENDING turns into REVOKE_PENDING here, so callers must pass proofs for which
  // awaiting_house is true.
  value["reason"] = proof.status == kStatusPending ? "GRANT_PENDING" : "REVOKE_PENDING";
  return value;
}

Json consent_state_value(Routing& record, const std::optional<Json>& house_state, bool house_available) {
  if (house_state) record.last_house_state = *house_state;
  // This is null until a first House state has been cached. The copy also keeps the route
  // reference below valid.
  const Json state = record.last_house_state.value_or(Json(nullptr));
  const Json& route = member_or_null(state, "active_route");

  // The test is whether a mark exists, not whether it is true, so a mark still holding false is
  // withdrawn as well.
  if (record.retry_available && (!house_available || !hold_release_allowed(record, state))) {
    record.retry_available.reset();
  }
  const bool retry = record.retry_available.value_or(false) && record.retry_generation == record.choice_generation;
  const bool held =
      record.hold || consent_store_held(record) || record.choice_generation != record.command_counter->load();

  std::string current = "CONSENT_HOLD";
  if (!held) {
    current = consent_standing(record, route);
    // A FOREVER grant outranks the thread's own, which is looked at only when no owner grant
    // stands.
    if (current == "NONE" && record.current_thread_id &&
        thread_grant_active(record, *record.current_thread_id, route, true)) {
      current = "THIS_THREAD";
    }
  }
  // Worked out apart from the hold: thread_consent can be ACTIVE while current_consent is
  // CONSENT_HOLD.
  std::string thread_consent = "NONE";
  if (record.current_thread_id) {
    if (thread_grant_active(record, *record.current_thread_id, route, true)) {
      thread_consent = "ACTIVE";
    } else if (thread_grant_active(record, *record.current_thread_id, route, false)) {
      thread_consent = "ROUTE_CHANGED";
    }
  }

  Json value = Json::object();
  value["house_state"] = state;
  value["house_available"] = house_available;
  value["current_consent"] = current;
  value["next_send_override"] = record.local_private ? "LOCAL_PRIVATE" : record.once_route ? "ONCE" : "NONE";
  value["session_generation"] = record.session_generation;
  value["thread_id"] = record.current_thread_id ? Json(*record.current_thread_id) : Json(nullptr);
  value["thread_consent"] = thread_consent;
  value["consent_hold"] = held;
  value["pending_revocation"] = pending_revocation(record);
  value["consent_retry_available"] = retry;
  value["cloud_choices_enabled"] = cloud_choices(record, state, house_available, held);
  return value;
}

}  // namespace tolva::routing
