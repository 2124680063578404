/*
 * Both revocations mark their grants pending in memory and on disk, then share one sequence that
 * asks the House, checks its receipt and settles the grants. They differ in the store they write
 * and in the closure that sets the final status. A failed pending write does not stop the request:
 * its error text is carried along and returned after the acknowledgement, so the withdrawal still
 * reaches the House. A return between the pending mark and the settling step leaves both the mark
 * and the hold in place.
 */
#include "src/routing/consent_revoke.hpp"

#include <algorithm>
#include <functional>

#include "src/base/digest.hpp"
#include "src/house_client/routing_receipts.hpp"
#include "src/house_client/routing_schemas.hpp"
#include "src/routing/consent_set.hpp"
#include "src/routing/consent_standing.hpp"

namespace tolva::routing {

using base::member_or_null;

namespace {

// Names the consent by the record id and digest of its stored context. The receipt is later
// matched against this request's scope, route and record id.
Json revoke_request(const Json& route, std::string_view revoked_scope, const Json& context) {
  Json request = base::envelope("RC_REVOKE_CONSENT_V1");
  request["route"] = route;
  request["revoked_scope"] = revoked_scope;
  request["consent_record_id"] = member_or_null(context, "consent_record_id");
  request["consent_record_sha256"] = member_or_null(context, "consent_record_sha256");
  return request;
}

// A revocation receipt of the request's scope, route and record, carrying its own digest. A matching
// receipt with a false digest is recorded as an invalid receipt and answers the digest check's text.
Status require_revocation(HouseExchange& exchange, const Json& answer, const Json& request) {
  // Kept while the loop goes on, because a later matching receipt with a true digest still
  // succeeds.
  std::optional<std::string> digest_error;
  for (const Json& receipt : member_or_null(answer, "receipts")) {
    if (member_or_null(receipt, "receipt_type") != "ROUTE_CONSENT_REVOKED_V1") continue;
    if (member_or_null(receipt, "revoked_scope") != member_or_null(request, "revoked_scope")) continue;
    if (!routes_equal(member_or_null(receipt, "route"), member_or_null(request, "route"))) continue;
    if (member_or_null(receipt, "consent_record_id") != member_or_null(request, "consent_record_id")) continue;
    auto sealed = house::check_receipt_digest(receipt);
    if (sealed) return {};
    digest_error = sealed.error();
  }
  // An error here means that a receipt did match, so it outranks REVOKE_ACK_MISMATCH. The House
  // had answered OK, so the revoke may well have taken effect there, hence the ambiguous mark.
  if (digest_error) {
    exchange.failure_code = "RECEIPT_INVALID";
    exchange.failure_ambiguous = true;
    return fail(*digest_error);
  }
  return fail("REVOKE_ACK_MISMATCH");
}

// The REVOKE_PENDING write; when it fails, the in-place rewrite tries to put the same state into the
// existing file. Answers the error to report once the House has acknowledged, if any.
std::optional<std::string> write_revoke_pending(Routing& record, bool owner) {
  auto saved = owner ? save_owner_store(record) : save_thread_store(record);
  if (saved) return std::nullopt;
  auto rewritten = owner ? rewrite_owner_store_in_place(record) : rewrite_thread_store_in_place(record);
  // Even a good rewrite answers the first error, so the command still ends in failure after the
  // acknowledgement.
  if (rewritten) return saved.error();
  // Errors "A" and then "B" give "A:REVOCATION_NOT_DURABLE:B".
  return saved.error() + ":REVOCATION_NOT_DURABLE:" + rewritten.error();
}

// Steps after the REVOKE_PENDING write: the exchange, the generation check, the acknowledgement, then
// `settle` marks the proofs REVOKED and saves.
Result<Json> ask_house_to_revoke(Routing& record, HouseExchange& exchange, std::uint64_t generation, Json request,
                                 const std::optional<std::string>& kept,
                                 const std::function<Status()>& settle) {
  // A copy, because the request is moved into the exchange and is needed again to match the
  // receipt.
  const Json sent = request;
  auto answer = exchange_with_house(exchange, std::move(request));
  if (!answer) return fail(answer.error());
  // Comes before the answer is used, so that a late answer cannot settle grants under a newer
  // owner choice.
  if (auto current = require_current_choice(record, generation); !current) return fail(current.error());
  // A refusal is returned as an answer with the grants still pending, and a pending revoke blocks
  // later sets in reconciliation_check.
  if (member_or_null(*answer, "status") != "OK") return answer;
  if (auto ack = require_revocation(exchange, *answer, sent); !ack) return fail(ack.error());
  // The pending write had failed, so the grants are not moved on to REVOKED although the House has
  // acknowledged.
  if (kept) return fail(*kept);
  if (auto saved = settle(); !saved) return fail(saved.error());
  // Recomputed rather than set to false, so that this revoke does not by itself lift a hold needed
  // for another reason.
  record.hold = consent_store_held(record);
  return answer;
}

}  // namespace

Result<Json> revoke_thread_consent(Routing& record, HouseExchange& exchange, const Json& request) {
  // Cleared before the request is checked, so even a malformed revoke ends an offered retry.
  record.retry_available.reset();
  if (auto keys = check_request_keys(request, {"thread_id", "route"}); !keys) return fail(keys.error());
  auto thread_id = required_identifier(request, "thread_id");
  if (!thread_id) return fail(thread_id.error());
  if (*thread_id == "current") return fail("THIS_THREAD_STABLE_ID_REQUIRED");
  if (auto valid = house::validate_definition("route", member_or_null(request, "route")); !valid) {
    return fail(valid.error());
  }
  auto generation = claim_owner_choice(record);
  if (!generation) return fail(generation.error());
  // Raised as soon as the choice is claimed, so later errors leave consent held. The one exception
  // is a thread without a grant, where the hold is recomputed because no grant was changed.
  record.hold = true;
  record.once_route.reset();
  record.local_private = false;

  auto first = std::ranges::find_if(record.thread_grants,
                                    [&](const ThreadGrant& grant) { return grant.thread_id == *thread_id; });
  if (first == record.thread_grants.end()) {
    record.hold = consent_store_held(record);
    return fail("RC_BAD_REVOKE_THREAD_NONE");
  }
  // A copy, because the loop replaces the proof it comes from. All grants of the thread take this
  // one context, the same that is sent to the House.
  const Json context = first->proof.context;
  for (ThreadGrant& grant : record.thread_grants) {
    if (grant.thread_id == *thread_id) grant.proof = Proof{context, std::string(kStatusRevokePending)};
  }
  const std::optional<std::string> kept = write_revoke_pending(record, false);
  return ask_house_to_revoke(record, exchange, *generation, revoke_request(context_route(first->proof), "THIS_SESSION", context),
                             kept, [&]() -> Status {
                               // Runs inside ask_house_to_revoke, before this method returns, so
                               // the captured references are still good.
                               for (ThreadGrant& grant : record.thread_grants) {
                                 if (grant.thread_id == *thread_id) grant.proof.status = std::string(kStatusRevoked);
                               }
                               return save_thread_store(record);
                             });
}

Result<Json> revoke_standing_consent(Routing& record, HouseExchange& exchange, const Json& request) {
  record.retry_available.reset();
  if (auto keys = check_request_keys(request, {"route", "scope"}); !keys) return fail(keys.error());
  const Json route = member_or_null(request, "route");
  if (auto valid = house::validate_definition("route", route); !valid) return fail(valid.error());
  const Json& scope = member_or_null(request, "scope");
  if (scope.is_string() && scope != "FOREVER") return fail("RC_BAD_REVOKE_SCOPE");
  auto generation = claim_owner_choice(record);
  if (!generation) return fail(generation.error());
  record.hold = true;
  record.once_route.reset();
  record.local_private = false;

  auto first = std::ranges::find_if(record.owner_grants,
                                    [&](const Proof& proof) { return routes_equal(context_route(proof), route); });
  // A route without a stored grant is still revoked, under a fresh context with the current owner
  // generation; a thread without a grant is refused instead.
  Proof revoked = first != record.owner_grants.end()
                      ? *first
                      : new_decision_context(record.binding, route, "FOREVER", record.owner_generation);
  revoked.status = std::string(kStatusRevokePending);
  // All grants for the route shrink to the one pending proof. `revoked` was copied out beforehand,
  // since the erase makes `first` unusable.
  drop_owner_grants_for_route(record, route);
  record.owner_grants.push_back(revoked);
  const std::optional<std::string> kept = write_revoke_pending(record, true);
  return ask_house_to_revoke(record, exchange, *generation, revoke_request(route, "FOREVER", revoked.context), kept,
                             [&]() -> Status {
                               for (Proof& proof : record.owner_grants) {
                                 if (routes_equal(context_route(proof), route)) proof.status = std::string(kStatusRevoked);
                               }
                               return save_owner_store(record);
                             });
}

}  // namespace tolva::routing
