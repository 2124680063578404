/*
 * Runs one owner command against the routing record. Routing::execute refuses a command whose
 * captured number is out of date, checks the stores on disk again, and passes the request to
 * handle_owner_request, which picks the operation by name. consent_set and consent_revoke reshape
 * the input for operations defined elsewhere, while end_session, rotate_brain and
 * turn_status_lookup build on the gate and exchange calls directly. The captured number travels in
 * command_generation until an operation claims it.
 */
#include "src/routing/owner_dispatch.hpp"

#include <sys/stat.h>

#include "src/base/digest.hpp"
#include "src/routing/consent_revoke.hpp"
#include "src/routing/consent_set.hpp"
#include "src/routing/consent_standing.hpp"
#include "src/routing/route_gate.hpp"
#include "src/routing/state_view.hpp"
#include "src/routing/turn_override.hpp"
#include "src/routing/turn_send.hpp"
#include "src/routing/turn_status.hpp"

namespace tolva::routing {

using base::member_or_null;

namespace {

// The stores on disk are examined again before every command: a file that changed, vanished or left
// custody since it was loaded holds consent.
void reverify_stores(Routing& record) {
  // The fresh load serves for comparison: its flags are read and its data is dropped, so the
  // record keeps its own grants and turns. The steps below set hold and clear store flags, and
  // none of them undoes either.
  const Routing fresh =
      Routing::load(record.store_dir, record.binding, record.outside_routes_enabled, TurnKeeping::check_only);
  if (!fresh.owner_store_ok || !owner_store_sound(record)) {
    record.hold = true;
    record.owner_store_ok = false;
  }
  if (!fresh.thread_store_ok || (!record.thread_grants.empty() && !thread_store_sound(record))) {
    record.hold = true;
    record.thread_store_ok = false;
  }
  struct stat info {};
  // lstat looks at the entry itself, not at a link's target, and any failure of the call counts as
  // missing. That matters only when the record remembers turns or closed_once entries; with both
  // empty, an absent file is no reason to hold.
  const bool turn_file_missing =
      ::lstat((record.store_dir / kTurnFileName).c_str(), &info) != 0;
  if (((!record.turns.empty() || !record.closed_once.empty()) && turn_file_missing) || !fresh.turn_store_ok) {
    record.hold = true;
    record.turn_store_ok = false;
  }
}

Json member_or_null_copy(const Json& input, std::string_view key) { return member_or_null(input, key); }

Result<Json> consent_set(Routing& record, HouseExchange& exchange, const Json& input) {
  // Clearing goes first, so a choice sent along with clear_override is ignored.
  if (member_or_null(input, "clear_override") == Json(true)) return clear_turn_override(record);
  const Json& choice = member_or_null(input, "choice");
  Json request = Json::object();
  if (choice == "THIS_THREAD") {
    request["thread_id"] = member_or_null_copy(input, "thread_id");
    request["route"] = member_or_null_copy(input, "expected_route");
    return set_thread_consent(record, exchange, request);
  }
  request["scope"] = choice;
  request["route"] = member_or_null_copy(input, "expected_route");
  if (choice == "FOREVER") return set_forever_consent(record, exchange, request);
  // Every choice but THIS_THREAD and FOREVER ends up here, with its value passed on unchecked as
  // the scope.
  return set_turn_override(record, exchange, request);
}

Result<Json> consent_revoke(Routing& record, HouseExchange& exchange, const Json& input) {
  Json request = Json::object();
  request["route"] = member_or_null_copy(input, "expected_route");
  if (member_or_null(input, "scope") == "THIS_THREAD") {
    request["thread_id"] = member_or_null_copy(input, "thread_id");
    return revoke_thread_consent(record, exchange, request);
  }
  request["scope"] = member_or_null_copy(input, "scope");
  return revoke_standing_consent(record, exchange, request);
}

}  // namespace

Result<Json> Routing::execute(std::optional<std::uint64_t> captured, OwnerRequest& request) {
  if (captured) {
    // With the counter at 6, a command captured at 5 is refused before any store is read, and the
    // retry mark is dropped.
    if (*captured != command_counter->load()) {
      retry_available.reset();
      return fail(kNewerChoice);
    }
    command_generation = captured;
  }
  reverify_stores(*this);
  auto result = handle_owner_request(request, *this);
  // A command that never claims its number must not leave it behind, or a later command without
  // one would be judged by an old value.
  command_generation.reset();
  return result;
}

Result<Json> handle_owner_request(OwnerRequest& request, Routing& record) {
  const std::string& command = request.command;
  HouseExchange& exchange = request.exchange;
  const Json& input = request.input;
  if (command == "tolva_turn_send") return send_turn(record, exchange, input);
  if (command == "tolva_session_end") return end_session(record, exchange, input);
  if (command == "tolva_brain_rotate") return rotate_brain(record, exchange, input);
  if (command == "tolva_turn_status_get") return turn_status_lookup(record, exchange, input);
  if (command == "tolva_routing_state_get") return read_routing_state(record, exchange);
  if (command == "tolva_routing_consent_set") return consent_set(record, exchange, input);
  if (command == "tolva_routing_consent_revoke") return consent_revoke(record, exchange, input);
  return fail("RC_INVALID_OWNER_REQUEST");
}

Result<Json> end_session(Routing& record, HouseExchange& exchange, const Json& input) {
  record.retry_available.reset();
  if (auto keys = check_request_keys(input, {"reason"}); !keys) return fail(keys.error());
  auto reason = required_identifier(input, "reason");
  if (!reason) return fail(reason.error());
  // The new session is in force from here on, whatever the House answers.
  const std::string ended = std::exchange(record.session_generation, base::new_id("session"));
  // If the claim fails, the new session id stays, but the override and the hold are left as they
  // were.
  auto generation = claim_owner_choice(record);
  if (!generation) return fail(generation.error());
  record.once_route.reset();
  record.local_private = false;
  // Consent is held across the call, so a failed exchange returns with the hold still in place.
  record.hold = true;

  Json request = base::envelope("RC_END_SESSION_V1");
  request["session_generation"] = ended;
  request["reason"] = *reason;
  auto answer = exchange_with_house(exchange, std::move(request));
  if (!answer) return answer;
  // A newer choice may have taken effect during the call; this command must then leave the hold
  // alone.
  if (auto current = require_current_choice(record, *generation); !current) return fail(current.error());
  // Even an OK releases the hold only if consent_store_held finds no reason to keep it.
  if (member_or_null(*answer, "status") == "OK") record.hold = consent_store_held(record);
  return answer;
}

Result<Json> rotate_brain(Routing& record, HouseExchange& exchange, const Json& input) {
  record.retry_available.reset();
  if (auto keys = check_request_keys(input, {"target_brain"}); !keys) return fail(keys.error());
  auto house_state = check_route_gate(record, exchange, std::nullopt);
  if (!house_state) return fail(house_state.error());
  const Json& target = member_or_null(input, "target_brain");
  const Json& active_brain = member_or_null(member_or_null(*house_state, "active_route"), "brain");
  if (base::json_equal(target, active_brain)) return fail("TARGET_ALREADY_ACTIVE");

  Json request = base::envelope("RC_ROTATE_BRAIN_V1");
  request["target_brain"] = target;
  // Both expected values come from the state the gate just returned, so the request names the
  // brain and lease that the comparison above rested on.
  request["expected_active_brain"] = active_brain;
  request["expected_lease_id"] = member_or_null(member_or_null(*house_state, "lease"), "lease_id");
  request["rotate_request_id"] = base::new_id("rotate");
  return exchange_with_house(exchange, std::move(request));
}

Result<Json> turn_status_lookup(Routing& record, HouseExchange& exchange, const Json& input) {
  if (auto keys = check_request_keys(input, {"turn_id"}); !keys) return fail(keys.error());
  auto turn_id = required_identifier(input, "turn_id");
  if (!turn_id) return fail(turn_id.error());
  // The search compares turn_id, not the container's key, and an id the record does not know is
  // refused without asking the House.
  for (const auto& [key, turn] : record.turns) {
    if (turn.turn_id == *turn_id) {
      const Frozen copy = turn;
      return query_turn_status(exchange, copy);
    }
  }
  return fail("UNKNOWN_NATIVE_TURN");
}

}  // namespace tolva::routing
