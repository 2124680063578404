/*
 * Both setters take the same path: refuse while anything is unreconciled, claim the owner's
 * choice, pass the route gate, save the new proof as pending, send it, and save it as active once
 * the acknowledgement verifies. After the gate and again after the set request the claimed
 * generation is checked, so an answer overtaken by a newer choice changes no grant. A thread's
 * consent first revokes an active standing consent for the same route. A refusal that proves
 * nothing was granted can close the pending proof and mark a retry.
 */
#include "src/routing/consent_set.hpp"

#include <limits>

#include "src/base/digest.hpp"
#include "src/house_client/routing_receipts.hpp"
#include "src/house_client/routing_schemas.hpp"
#include "src/routing/consent_revoke.hpp"
#include "src/routing/consent_standing.hpp"
#include "src/routing/route_gate.hpp"

namespace tolva::routing {

using base::member_or_null;

namespace {

// One text for all causes in reconciliation_check, so a caller cannot tell a pending revoke from
// an unsound store.
constexpr std::string_view kReconcile = "CONSENT_HOLD: revoke reconciliation required";


// Looks through both lists, so one pending revoke blocks sets for other routes and threads too.
bool any_revoke_pending(const Routing& record) {
  for (const Proof& proof : record.owner_grants) {
    if (proof.status == kStatusRevokePending) return true;
  }
  for (const ThreadGrant& grant : record.thread_grants) {
    if (grant.proof.status == kStatusRevokePending) return true;
  }
  return false;
}

// A set must not run over an unconfirmed revoke, an unsound store or an unsafe folder.
Status reconciliation_check(const Routing& record, bool with_thread_store) {
  // The thread store's state counts only for a thread's consent. A pending revoke among the thread
  // grants blocks a FOREVER set all the same.
  if (any_revoke_pending(record) || !record.turn_store_ok || !store_folder_private(record.store_dir) ||
      !record.owner_store_ok || (with_thread_store && !record.thread_store_ok)) {
    return fail(kReconcile);
  }
  return {};
}

// What every set starts with: a store that is no longer as this process wrote it is held (the owner's and,
// for a thread's consent, the thread store), the set must not run over anything unreconciled, then the
// owner's choice is claimed with the consent held, and the request's route must be a route definition.
struct SetStart {
  std::uint64_t generation;
  Json route;
};
Result<SetStart> begin_set(Routing& record, const Json& request, bool with_thread_store) {
  // The result is kept in the flag: once false, the store is not checked again here and
  // reconciliation_check refuses the set.
  if (record.owner_store_ok && !owner_store_sound(record)) {
    record.hold = true;
    record.owner_store_ok = false;
  }
  if (with_thread_store && record.thread_store_ok && !thread_store_sound(record)) {
    record.thread_store_ok = false;
    record.hold = true;
  }
  // Comes before the claim, so a set refused here takes no owner choice, while the flags and the
  // hold set above remain.
  if (auto reconciled = reconciliation_check(record, with_thread_store); !reconciled) return fail(reconciled.error());
  auto generation = claim_owner_choice(record);
  if (!generation) return fail(generation.error());
  // Raised before the route is validated, so a bad route definition leaves consent held.
  record.hold = true;
  record.once_route.reset();

  Json route = member_or_null(request, "route");
  if (auto valid = house::validate_definition("route", route); !valid) return fail(valid.error());
  return SetStart{*generation, std::move(route)};
}

// The set request carries the new context's six consent fields.
Json set_request(const Json& context) {
  Json request = base::envelope("RC_SET_CONSENT_V1");
  // Read from the context of the saved proof, not from the caller's request, so the House is asked
  // for just what was stored.
  for (const char* key : {"route", "scope", "session_generation", "owner_store_generation", "consent_record_id",
                          "consent_record_sha256"}) {
    request[key] = member_or_null(context, key);
  }
  return request;
}

// The answer acknowledges the set: the House's active route is the set's, and a grant receipt of the
// context's scope, route and record is present. A matching grant must also carry its own digest: the
// receipt check of the exchange verifies digests of send receipts only, and a grant kept on a false
// digest would break every send under it. Answers true, false, or the digest check's text.
Result<bool> acknowledges_set(const Json& answer, const Json& context) {
  const Json& route = member_or_null(context, "route");
  // Another active route answers false before a receipt is read, so it ends as a mismatch even
  // when a digest is false as well.
  if (!routes_equal(member_or_null(member_or_null(answer, "house_state"), "active_route"), route)) return false;
  std::optional<std::string> digest_error;
  for (const Json& receipt : member_or_null(answer, "receipts")) {
    if (member_or_null(receipt, "receipt_type") != "ROUTE_CONSENT_GRANTED_V1") continue;
    if (member_or_null(receipt, "scope") != member_or_null(context, "scope")) continue;
    if (!routes_equal(member_or_null(receipt, "route"), route)) continue;
    if (member_or_null(receipt, "consent_record_id") != member_or_null(context, "consent_record_id")) continue;
    if (member_or_null(receipt, "consent_record_sha256") != member_or_null(context, "consent_record_sha256")) continue;
    auto sealed = house::check_receipt_digest(receipt);
    // One verified grant is enough; a false digest on an earlier match is then disregarded.
    if (sealed) return true;
    digest_error = sealed.error();
  }
  if (digest_error) return fail(*digest_error);
  return false;
}

// The acknowledgement check; a false digest is recorded like any other invalid receipt.
Status require_acknowledgement(HouseExchange& exchange, const Json& answer, const Json& context) {
  auto ack = acknowledges_set(answer, context);
  if (!ack) {
    // The House answered OK, so the grant may exist there although its receipt does not verify;
    // the outcome is therefore ambiguous.
    exchange.failure_code = "RECEIPT_INVALID";
    exchange.failure_ambiguous = true;
    return fail(ack.error());
  }
  // A plain mismatch leaves the exchange's failure fields alone; only its text is passed on.
  if (!*ack) return fail("CONSENT_ACK_MISMATCH");
  return {};
}

}  // namespace

// Removes the route's grants whatever their status, so the push that follows a call leaves exactly
// one for the route.
void drop_owner_grants_for_route(Routing& record, const Json& route) {
  std::erase_if(record.owner_grants, [&](const Proof& proof) { return routes_equal(context_route(proof), route); });
}

// Matches by thread alone, so a new consent also replaces one the thread had for another route.
void drop_thread_grants(Routing& record, std::string_view thread_id) {
  std::erase_if(record.thread_grants, [&](const ThreadGrant& grant) { return grant.thread_id == thread_id; });
}

bool clean_route_stale_refusal(const Routing& record, const Json& answer, const Json& route) {
  const Json& failure = member_or_null(answer, "failure");
  const Json& receipts = member_or_null(answer, "receipts");
  // Absent values do not pass: cloud_bytes_sent must be false itself, not null, and receipts must
  // be a real, empty array. The stores are compared last, only once the answer has met the other
  // conditions.
  return member_or_null(answer, "status") == "BLOCKED" && member_or_null(failure, "code") == "ROUTE_STALE" &&
         member_or_null(failure, "cloud_bytes_sent") == Json(false) && receipts.is_array() && receipts.empty() &&
         member_or_null(answer, "turn_result").is_null() &&
         !routes_equal(member_or_null(member_or_null(answer, "house_state"), "active_route"), route) &&
         stores_match_memory(record);
}

Result<Json> set_forever_consent(Routing& record, HouseExchange& exchange, const Json& request) {
  // Read before the marking is cleared on the next line; it is used both by the gate and by the
  // stale-route branch at the end.
  const bool eligible = retry_eligible(record);
  record.retry_available.reset();
  if (auto keys = check_request_keys(request, {"scope", "route"}); !keys) return fail(keys.error());
  auto scope = required_identifier(request, "scope");
  if (!scope) return fail(scope.error());
  if (*scope != "FOREVER") return fail("RC_BAD_STANDING_SCOPE");
  auto started = begin_set(record, request, false);
  if (!started) return fail(started.error());
  const std::uint64_t generation = started->generation;
  const Json& route = started->route;
  if (auto gate = gate_consent_route(record, exchange, route, generation, eligible); !gate) return fail(gate.error());
  if (auto current = require_current_choice(record, generation); !current) return fail(current.error());
  record.once_route.reset();
  record.local_private = false;
  record.hold = true;

  // One more step from 18446744073709551615 would wrap to 0 and start reusing old generations.
  if (record.owner_generation == std::numeric_limits<std::uint64_t>::max()) return fail("OWNER_GENERATION_EXHAUSTED");
  // Raised before the context is built: from 4, both the record and the new context's argument are
  // 5.
  ++record.owner_generation;
  Proof proof = new_decision_context(record.binding, route, "FOREVER", record.owner_generation);
  drop_owner_grants_for_route(record, route);
  record.owner_grants.push_back(proof);
  // Must succeed before the House is asked, or the House could hold a grant that the store on disk
  // knows nothing of.
  if (auto saved = save_owner_store(record); !saved) return fail(saved.error());

  auto answer = exchange_with_house(exchange, set_request(proof.context));
  if (!answer) return fail(answer.error());
  if (auto current = require_current_choice(record, generation); !current) return fail(current.error());

  if (member_or_null(*answer, "status") == "OK") {
    if (auto ack = require_acknowledgement(exchange, *answer, proof.context); !ack) return fail(ack.error());
    // `proof` is a local copy, so the pending entry in the list has to be dropped and the active
    // one pushed in its place.
    proof.status = std::string(kStatusActive);
    drop_owner_grants_for_route(record, route);
    record.owner_grants.push_back(proof);
    if (auto saved = save_owner_store(record); !saved) return fail(saved.error());
    record.hold = consent_store_held(record);
    return answer;
  }
  // Nothing was granted, so the pending proof can be closed as REVOKED. After another kind of
  // refusal it stays PENDING and the hold stays up.
  if (eligible && clean_route_stale_refusal(record, *answer, route)) {
    for (Proof& grant : record.owner_grants) {
      // The whole context must match, so that just the proof made by this call is closed.
      if (grant.status == kStatusPending && base::json_equal(grant.context, proof.context)) {
        grant.status = std::string(kStatusRevoked);
      }
    }
    if (auto saved = save_owner_store(record); !saved) return fail(saved.error());
    // The retry is tied to this generation and marked only if the stores give no other reason to
    // hold. The hold raised above is not lifted here.
    if (!consent_store_held(record)) {
      record.retry_generation = generation;
      record.retry_available = false;
    }
  }
  return answer;
}

Result<Json> set_thread_consent(Routing& record, HouseExchange& exchange, const Json& request) {
  const bool eligible = retry_eligible(record);
  record.retry_available.reset();
  if (auto keys = check_request_keys(request, {"thread_id", "route"}); !keys) return fail(keys.error());
  auto thread_id = required_identifier(request, "thread_id");
  if (!thread_id) return fail(thread_id.error());
  if (*thread_id == "current") return fail("THIS_THREAD_STABLE_ID_REQUIRED");
  auto started = begin_set(record, request, true);
  if (!started) return fail(started.error());
  const std::uint64_t generation = started->generation;
  const Json& route = started->route;
  // A standing consent covers every thread, so it would outlast the narrower one if it were left
  // in force.
  if (has_active_owner_grant(record, route)) {
    // The revoke claims the same owner choice.
    record.command_generation = generation;
    auto revoked = revoke_standing_consent(record, exchange, Json{{"route", route}, {"scope", "FOREVER"}});
    if (!revoked) return fail(revoked.error());
    // A refused revoke ends the set with the House's answer. The standing proof is then still
    // pending, which blocks further sets.
    if (member_or_null(*revoked, "status") != "OK") return revoked;
  }
  if (auto gate = gate_consent_route(record, exchange, route, generation, eligible); !gate) return fail(gate.error());
  if (auto current = require_current_choice(record, generation); !current) return fail(current.error());
  record.once_route.reset();
  record.local_private = false;
  // The nested revoke may have lowered the hold when it recomputed it, so it is raised again
  // before the pending grant is written.
  record.hold = true;

  // Takes no owner generation, so unlike a FOREVER set this leaves the counter alone and writes
  // only the thread store.
  Proof proof = thread_decision_context(record.binding, route, *thread_id);
  drop_thread_grants(record, *thread_id);
  record.thread_grants.push_back(ThreadGrant{*thread_id, proof});
  if (auto saved = save_thread_store(record); !saved) return fail(saved.error());

  auto answer = exchange_with_house(exchange, set_request(proof.context));
  if (!answer) return fail(answer.error());
  if (auto current = require_current_choice(record, generation); !current) return fail(current.error());

  if (member_or_null(*answer, "status") != "OK") {
    // As in the FOREVER set, only a clean refusal of an eligible set closes the pending grant; the
    // House's answer is returned in either case.
    if (eligible && clean_route_stale_refusal(record, *answer, route)) {
      for (ThreadGrant& grant : record.thread_grants) {
        if (grant.thread_id == *thread_id && grant.proof.status == kStatusPending &&
            base::json_equal(grant.proof.context, proof.context)) {
          grant.proof.status = std::string(kStatusRevoked);
        }
      }
      if (auto saved = save_thread_store(record); !saved) return fail(saved.error());
      if (!consent_store_held(record)) {
        record.retry_generation = generation;
        record.retry_available = false;
      }
    }
    return answer;
  }
  if (auto ack = require_acknowledgement(exchange, *answer, proof.context); !ack) return fail(ack.error());
  // The old grants of this thread were dropped above, so this turns the one pending grant active.
  for (ThreadGrant& grant : record.thread_grants) {
    if (grant.thread_id == *thread_id) grant.proof = Proof{proof.context, std::string(kStatusActive)};
  }
  if (auto saved = save_thread_store(record); !saved) return fail(saved.error());
  // Reached only after a good save: if writing the active grant fails, the hold is still up
  // although memory already says ACTIVE.
  record.hold = consent_store_held(record);
  return answer;
}

}  // namespace tolva::routing
