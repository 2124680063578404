/*
 * Takes one message from request to checked House answer, and sends a given client message id as a
 * new turn no more than once. send_turn looks the id up in the record's turns and closed_once
 * maps, passes the hold check, the route gate and decide_context, stores the frozen turn and hands
 * it to deliver. deliver compares the answer with that same frozen turn and falls back to a status
 * query when the answer is missing or does not check out. Both maps reach disk through
 * save_turn_store, and a failed save stops the send.
 */
#include "src/routing/turn_send.hpp"

#include <utility>

#include "src/base/digest.hpp"
#include "src/house_client/routing_checks.hpp"
#include "src/routing/consent_standing.hpp"
#include "src/routing/route_gate.hpp"
#include "src/routing/state_view.hpp"
#include "src/routing/turn_override.hpp"
#include "src/routing/turn_receipts.hpp"
#include "src/routing/turn_status.hpp"

namespace tolva::routing {

using base::member_or_null;

namespace {

// A message already frozen is never sent again; the same text asks for its status.
Result<Json> resend_of_frozen(HouseExchange& exchange, const Frozen& stored, const std::string& thread_id,
                              const std::string& payload_sha256) {
  // The digest and the thread must both match what was frozen under this id, so the same text in
  // another thread is refused as a reuse before the House is asked anything.
  if (stored.payload_sha256 != payload_sha256 || stored.thread_id != thread_id) return fail("TURN_ID_REUSE_MISMATCH");
  auto status = query_turn_status(exchange, stored);
  if (!status) return fail(ambiguous_turn_outcome(status.error()));
  return status;
}

// Before failing on a hold, the retry marking noted on entry comes back when nothing since has
// made it wrong.
void restore_retry_marking(Routing& record, const std::optional<bool>& noted, std::uint64_t noted_generation,
                           bool once_taken) {
  // The marking stays cleared when a ONCE was taken, when choice_generation differs from the
  // generation it was noted for, or when there is no last House state to test the release against.
  if (!noted || once_taken || noted_generation != record.choice_generation || !record.last_house_state) return;
  if (!hold_release_allowed(record, *record.last_house_state)) return;
  record.retry_available = noted;
  record.retry_generation = noted_generation;
}

// The consent that allows this turn on `route`.
Result<Json> decide_context(const Routing& record, const std::optional<Json>& once, const std::string& thread_id,
                            const Json& route) {
  // An armed ONCE decides alone: if its route is no longer the active one the send fails here, and
  // neither standing nor thread consent is tried in its place.
  if (once) {
    if (!routes_equal(*once, route)) return fail("ROUTE_STALE:ONCE_INVALIDATED_ROUTE_CHANGED");
    return new_decision_context(record.binding, route, "ONCE", std::nullopt).context;
  }
  // FOREVER standing still needs its grant record to supply the context; without one the thread
  // grants are searched before the send is refused.
  if (consent_standing(record, route) == "FOREVER") {
    if (const Proof* grant = find_active_owner_grant(record, route)) return grant->context;
  }
  if (auto context = active_thread_grant_context(record.thread_grants, thread_id, route)) return *context;
  return fail("CONSENT_REQUIRED");
}

// The send's own answer when its receipts check, else the House's status of the frozen turn.
Result<Json> deliver(HouseExchange& exchange, const Frozen& turn, Json request) {
  auto answer = exchange_with_house(exchange, std::move(request));
  if (!answer) {
    auto status = query_turn_status(exchange, turn);
    if (!status) return fail(ambiguous_turn_outcome(answer.error(), status.error()));
    return status;
  }
  // The code of a failed receipt check is not reported; the status query decides instead, and only
  // its error can reach the caller.
  if (check_turn_receipts(turn, *answer)) return answer;
  auto status = query_turn_status(exchange, turn);
  // The status error may already carry its own prefix, which gives texts such as
  // TURN_OUTCOME_AMBIGUOUS:TURN_STATUS_AMBIGUOUS:TURN_RECEIPTS_MISSING.
  if (!status) return fail(ambiguous_turn_outcome(status.error()));
  return status;
}

}  // namespace

Json local_private_receipt() {
  Json receipt = Json::object();
  receipt["schema"] = kLocalPrivateSchema;
  receipt["authority_effect"] = "NONE";
  receipt["cloud_bytes_sent"] = false;
  receipt["draft_retained"] = true;
  return receipt;
}

std::optional<Json> active_thread_grant_context(const std::vector<ThreadGrant>& grants, std::string_view thread_id,
                                                const Json& route) {
  for (const ThreadGrant& grant : grants) {
    if (grant.thread_id == thread_id && grant.proof.status == kStatusActive &&
        routes_equal(context_route(grant.proof), route)) {
      return grant.proof.context;
    }
  }
  return std::nullopt;
}

std::string ambiguous_turn_outcome(std::string_view first, std::optional<std::string_view> second) {
  std::string text = "TURN_OUTCOME_AMBIGUOUS:";
  text += first;
  if (second) {
    text += "; ";
    text += *second;
  }
  return text;
}

Result<Json> send_turn(Routing& record, HouseExchange& exchange, const Json& request) {
  const std::optional<bool> noted_retry = record.retry_available;
  const std::uint64_t noted_generation = record.retry_generation;
  // Cleared on entry whatever the outcome; only the CONSENT_HOLD exit below can put the noted
  // value back, through restore_retry_marking.
  record.retry_available.reset();
  // Wrong request keys and LOCAL_PRIVATE both return before the ONCE override is taken, so neither
  // uses it up.
  if (auto keys = check_request_keys(request, {"client_message_id", "thread_id", "payload"}); !keys) return fail(keys.error());
  if (record.local_private) return local_private_receipt();

  // From here on an armed ONCE override is used up, whatever follows.
  const std::optional<Json> once = std::exchange(record.once_route, std::nullopt);
  auto client_message_id = required_identifier(request, "client_message_id");
  if (!client_message_id) return fail(client_message_id.error());
  auto thread_id = required_identifier(request, "thread_id");
  if (!thread_id) return fail(thread_id.error());
  const Json& payload = member_or_null(request, "payload");
  if (!payload.is_string()) return fail("RC_PAYLOAD_REQUIRED");
  // Only this digest goes into the stored records, and it is what a repeated message is compared
  // by; the payload text itself goes into the request alone.
  const std::string payload_sha256 = base::digest(payload.get_ref<const std::string&>());

  if (auto it = record.turns.find(*client_message_id); it != record.turns.end()) {
    const Frozen stored = it->second;
    return resend_of_frozen(exchange, stored, *thread_id, payload_sha256);
  }
  if (auto it = record.closed_once.find(*client_message_id); it != record.closed_once.end()) {
    if (it->second.payload_sha256 == payload_sha256 && it->second.thread_id == *thread_id) {
      return fail("ROUTE_STALE:ONCE_ATTEMPT_CLOSED");
    }
    return fail("TURN_ID_REUSE_MISMATCH");
  }
  // A ONCE attempt is closed on disk before anything can refuse it, so that the same message can never
  // take a second ONCE.
  if (once) {
    record.closed_once[*client_message_id] = ClosedOnceAttempt{*client_message_id, *thread_id, payload_sha256};
    if (auto saved = save_turn_store(record); !saved) return fail(saved.error());
  }

  // The hold also applies when the command counter no longer equals choice_generation, for example
  // 5 against 4, even if neither of the first two tests is true.
  if (record.hold || consent_store_held(record) || record.choice_generation != record.command_counter->load()) {
    restore_retry_marking(record, noted_retry, noted_generation, once.has_value());
    return fail("CONSENT_HOLD");
  }
  auto house_state = check_route_gate(record, exchange, std::nullopt);
  if (!house_state) return fail(house_state.error());
  const Json route = member_or_null(*house_state, "active_route");
  auto context = decide_context(record, once, *thread_id, route);
  if (!context) return fail(context.error());

  Frozen turn;
  turn.client_message_id = *client_message_id;
  // Derived rather than random: the same binding and client message id give the same turn id each
  // time, while the id still depends on the binding.
  turn.turn_id = "turn-" + base::json_digest(Json::array({record.binding, *client_message_id}));
  turn.thread_id = *thread_id;
  turn.payload_sha256 = payload_sha256;
  turn.context = *context;
  // A House state without a lease id stores a JSON null here, which still counts as set;
  // check_turn_receipts refuses only a turn whose optional is empty.
  turn.expected_lease_id = member_or_null(member_or_null(*house_state, "lease"), "lease_id");

  Json send = base::envelope("RC_SEND_TURN_V1");
  send["turn_id"] = turn.turn_id;
  send["client_message_id"] = turn.client_message_id;
  send["thread_id"] = turn.thread_id;
  send["payload_sha256"] = turn.payload_sha256;
  send["payload"] = payload;
  send["expected_route"] = route;
  send["expected_lease_id"] = *turn.expected_lease_id;
  send["decision_context"] = turn.context;
  if (auto valid = house::validate_request(send); !valid) return fail(valid.error());

  const std::uint64_t generation = record.choice_generation;
  if (auto current = require_current_choice(record, generation); !current) return fail(current.error());
  // Frozen on disk before the House hears of it, so that a lost answer can still be matched later.
  record.closed_once.erase(turn.client_message_id);
  // The id leaves closed_once and enters turns before a single save, so that one write covers both
  // changes.
  record.turns[turn.client_message_id] = turn;
  if (auto saved = save_turn_store(record); !saved) return fail(saved.error());
  // Checked again because the owner's choice may change while the store is being written. A
  // failure here leaves the turn frozen, so the same message later asks for status and is not
  // sent.
  if (auto current = require_current_choice(record, generation); !current) return fail(current.error());
  return deliver(exchange, turn, std::move(send));
}

}  // namespace tolva::routing
