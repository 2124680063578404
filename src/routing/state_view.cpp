/*
 * Exchanges with the House once, then applies the answer in a fixed order: the retry marking
 * first, next the stored House state, then the session and the thread grants as the lease demands.
 * hold_release_allowed is the test that keeps a retry marking alive; it changes nothing itself.
 */
#include "src/routing/state_view.hpp"

#include "src/base/digest.hpp"

namespace tolva::routing {

using base::member_or_null;

namespace {


const Json& lease_state(const Json& house_state) { return member_or_null(member_or_null(house_state, "lease"), "state"); }

}  // namespace

bool hold_release_allowed(const Routing& record, const Json& house_state) {
  if (!record.hold || !record.outside_routes_enabled || consent_store_held(record)) return false;
  // With `choice_generation` 4 and the counter at 5, a newer owner choice exists and the release
  // is refused.
  if (record.choice_generation != record.command_counter->load()) return false;
  if (member_or_null(house_state, "model_id_verified") != Json(true)) return false;
  if (member_or_null(house_state, "guard_state") != "LIVE") return false;
  const Json& lease = lease_state(house_state);
  if (lease == "HOLD" || lease == "STOPPED") return false;
  return stores_match_memory(record);
}

Result<Json> read_routing_state(Routing& record, HouseExchange& exchange) {
  auto answer = exchange_with_house(exchange, base::envelope("RC_GET_STATE_V1"));
  if (!answer) {
    record.retry_available.reset();
    return answer;
  }
  const Json house_state = member_or_null(*answer, "house_state");
  // Only a marking that is already present is looked at, even one holding false: a state read
  // renews or drops it but does not create one.
  if (record.retry_available) {
    if (member_or_null(*answer, "status") == "OK" && hold_release_allowed(record, house_state)) {
      record.retry_generation = record.choice_generation;
      record.retry_available = true;
    } else {
      record.retry_available.reset();
    }
  }
  record.last_house_state = house_state;
  const Json& lease = lease_state(house_state);
  if (lease == "HOLD" || lease == "STOPPED") {
    record.once_route.reset();
    record.session_generation = base::new_id("session");
  }
  if (lease == "STOPPED" && !record.thread_grants.empty()) {
    bool changed = false;
    for (ThreadGrant& grant : record.thread_grants) {
      // Grants with any other status stay as they are, and when none was active the store is not
      // written.
      if (grant.proof.status == kStatusActive) {
        grant.proof.status = std::string(kStatusRevoked);
        changed = true;
      }
    }
    // A failed save sets `hold` itself; the state read still answers.
    if (changed) (void)save_thread_store(record);
  }
  return Json{{"schema", "ROUTING_PANEL_STATE_V1"}, {"house_response", *answer}};
}

}  // namespace tolva::routing
