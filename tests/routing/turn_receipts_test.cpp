// The check of a turn's House answer against the frozen turn. Answers are built the way the House builds
// them (tests/fakes/routing_answers) and then bent so that each reaches the step it is meant to fail.

#include "src/routing/turn_receipts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "tests/fakes/routing_answers.hpp"

namespace tolva::routing {
namespace {

using tolva::testing::RoutingAnswer;
using tolva::testing::TurnOutcome;
using tolva::testing::sample_request;

// Builds the frozen turn from the very request the House answer is built from, so the two agree on
// ids, payload hash and context, and a refusal can come only from the case's bend or its lease.
// The lease has three forms: `nullopt` means no precondition was recorded and is refused, a JSON
// null is a recorded precondition and goes on, and a string names a lease.
Frozen frozen_of(const Json& request, std::optional<Json> lease) {
  Frozen turn;
  turn.client_message_id = request["client_message_id"];
  turn.turn_id = request["turn_id"];
  turn.thread_id = request["thread_id"];
  turn.payload_sha256 = request["payload_sha256"];
  turn.context = request["decision_context"];
  turn.expected_lease_id = std::move(lease);
  return turn;
}

// The smallest result that ties an answer to its turn: the turn id and the payload hash. The cases
// that get past the binding step need both to match the request.
Json turn_result(const Json& request) {
  return Json{{"turn_id", request["turn_id"]}, {"payload_sha256", request["payload_sha256"]}};
}

// A revocation receipt, later than every receipt of the turn, on `route`.
Json revocation(const Json& route) {
  // `turn_id` is null here, which the check accepts for a revocation; one case below fills in a
  // foreign turn to see it refused.
  return Json{{"receipt_id", "rcpt-revoke-9"},     {"receipt_type", "ROUTE_CONSENT_REVOKED_V1"},
              {"journal_seq", 900},               {"occurred_at_utc", "2026-01-02T03:04:05Z"},
              {"authority_effect", "NONE"},       {"turn_id", nullptr},
              {"route", route},                   {"consent_record_id", "consent-record-1"},
              {"revoked_scope", "FOREVER"}};
}

// Every case builds a good answer, bends it in one respect and expects either a pass or the exact
// error text. The steps run in order and the first failure is the one reported, so a bend has to
// leave everything checked earlier intact; otherwise the case would fail at the wrong step.
TEST(TurnReceipts, EachStepRefusesWhatItIsThereFor) {
  struct Case {
    const char* name;
    const char* scope;
    TurnOutcome outcome;
    std::function<void(RoutingAnswer&, const Json& request)> bend;
    std::optional<Json> lease;
    const char* want;  // "" passes
  };
  // Completes the built answer into an ordinary delivered turn: final status and matching result,
  // with the receipts left as they are. Cases that bend further call this first, since calling it
  // last would overwrite a bent `turn_result`.
  auto answered = [](RoutingAnswer& a, const Json& r) {
    a.set("status", "TERMINAL").set("turn_result", turn_result(r));
  };
  // Keeps the receipts of the case's outcome and lays a failure over them, so the check has to
  // compare the two. DISPATCH_OUTCOME_UNKNOWN passes with a terminal receipt of that outcome, but
  // conflicts with the default receipts, which show a dispatch. `failure` is captured by value
  // because the returned function runs long after this call has ended.
  auto failed_open = [](Json failure) {
    return [failure](RoutingAnswer& a, const Json& r) {
      a.set("status", "FAILED_OPEN").set("failure", failure).set("turn_result", turn_result(r));
    };
  };
  // An answer with no receipts at all, so the status and the failure must stand on their own.
  // Under HELD, a failure passes with `cloud_bytes_sent` false and is refused when the flag is
  // true or absent. A null `failure` leaves the field untouched, for the cases that test a bare
  // status.
  auto local_answer = [](const char* status, Json failure) {
    return [status, failure](RoutingAnswer& a, const Json& r) {
      a.set("receipts", Json::array()).set("status", status).set("turn_result", turn_result(r));
      if (!failure.is_null()) a.set("failure", failure);
    };
  };
  const Json lease = "lease-1";
  const Case kCases[] = {
      {"an answered ONCE turn", "ONCE", {}, answered, lease, ""},
      {"an answered FOREVER turn", "FOREVER", {}, answered, lease, ""},
      {"an answered thread turn", "THIS_SESSION", {}, answered, lease, ""},
      {"a turn frozen with a null lease goes on", "ONCE", {}, answered, Json(nullptr), ""},
      {"no lease precondition is refused before any receipt is read", "ONCE", {},
       [&](RoutingAnswer& a, const Json& r) {
         // The same damaged receipt as in the next case, but with no lease precondition. Getting
         // the lease error and not the hash error proves that the lease is looked at first.
         answered(a, r);
         a.bend_unsealed("ROUTE_DISPATCH_V1", "provider_request_bytes", 1);
       },
       std::nullopt, "TURN_LEASE_PRECONDITION_UNKNOWN"},
      {"a broken receipt chain answers the chain check's text", "ONCE", {},
       [&](RoutingAnswer& a, const Json& r) {
         // With a lease present the damage is reached, and the chain check's own text comes back
         // unchanged. `bend_unsealed` leaves the receipt's hash out of step with its content.
         answered(a, r);
         a.bend_unsealed("ROUTE_DISPATCH_V1", "provider_request_bytes", 1);
       },
       lease, "RC_RECEIPT_HASH_MISMATCH"},
      {"no turn_result", "ONCE", {}, [](RoutingAnswer& a, const Json&) { a.set("status", "TERMINAL"); }, lease,
       "TURN_BINDING_MISMATCH"},
      {"turn_result of another payload", "ONCE", {},
       [&](RoutingAnswer& a, const Json& r) {
         // The replacement hash has the usual 64 characters and the turn id is right, so only the
         // comparison with the frozen payload can refuse it.
         answered(a, r);
         a.set("turn_result", Json{{"turn_id", r["turn_id"]}, {"payload_sha256", std::string(64, 'e')}});
       },
       lease, "TURN_BINDING_MISMATCH"},
      {"turn_result of another turn", "ONCE", {},
       [&](RoutingAnswer& a, const Json& r) {
         // The mirror of the case above: the payload hash is right and only the turn id differs,
         // so each half of the binding is tested alone.
         answered(a, r);
         a.set("turn_result", Json{{"turn_id", "turn-2"}, {"payload_sha256", r["payload_sha256"]}});
       },
       lease, "TURN_BINDING_MISMATCH"},
      {"an intent and nothing after it", "ONCE", {},
       [&](RoutingAnswer& a, const Json& r) {
         // The matching `turn_result` is set so that the case gets past the binding step. What is
         // left is an intent with neither dispatch nor terminal, which cannot tell whether
         // anything was sent.
         a.remove("ROUTE_DISPATCH_V1").remove("ROUTE_TURN_TERMINAL_V1").set("turn_result", turn_result(r));
       },
       lease, "TURN_DISPATCH_OUTCOME_UNKNOWN"},
      {"an intent with a dispatch-outcome-unknown terminal goes on", "ONCE", TurnOutcome("DISPATCH_OUTCOME_UNKNOWN"),
       failed_open(Json{{"code", "DISPATCH_OUTCOME_UNKNOWN"}}), lease, ""},
      {"a FOREVER grant naming another turn", "FOREVER", {},
       [&](RoutingAnswer& a, const Json& r) {
         // A FOREVER grant may have been given during an earlier turn, so its turn id need not
         // match. `bend` is used here, unlike `bend_unsealed`, because the receipt chain must
         // still hold for the case to pass.
         answered(a, r);
         a.bend("ROUTE_CONSENT_GRANTED_V1", "turn_id", "turn-of-another-day");
       },
       lease, ""},
      {"a revocation of another route", "ONCE", {},
       [&](RoutingAnswer& a, const Json& r) {
         answered(a, r);
         // Copies the expected route and changes only its generation, which shows that a route
         // differing in that one field already counts as another route.
         Json other = r["expected_route"];
         other["route_generation"] = "route-gen-8";
         a.add(revocation(other));
       },
       lease, "TURN_RECEIPT_BINDING_MISMATCH"},
      {"a revocation naming another turn", "ONCE", {},
       [&](RoutingAnswer& a, const Json& r) {
         answered(a, r);
         // The route is the right one, so the refusal can come only from the foreign turn id.
         Json receipt = revocation(r["expected_route"]);
         receipt["turn_id"] = "turn-2";
         a.add(receipt);
       },
       lease, "TURN_RECEIPT_BINDING_MISMATCH"},
      {"a revocation of the same route", "ONCE", {},
       [&](RoutingAnswer& a, const Json& r) {
         // A revocation that comes after the turn's receipts does not undo the turn already
         // delivered.
         answered(a, r);
         a.add(revocation(r["expected_route"]));
       },
       lease, ""},
      {"a failure with cloud bytes false and no dispatch", "ONCE", {},
       local_answer("HELD", Json{{"code", "HOUSE_HOLD"}, {"cloud_bytes_sent", false}}), lease, ""},
      {"the same failure claiming cloud bytes", "ONCE", {},
       local_answer("HELD", Json{{"code", "HOUSE_HOLD"}, {"cloud_bytes_sent", true}}), lease,
       "DISPATCH_OUTCOME_CONFLICT"},
      {"a failure without its cloud bytes flag", "ONCE", {}, local_answer("HELD", Json{{"code", "HOUSE_HOLD"}}), lease,
       "DISPATCH_OUTCOME_CONFLICT"},
      {"an unknown dispatch outcome while a dispatch is present", "ONCE", {},
       failed_open(Json{{"code", "DISPATCH_OUTCOME_UNKNOWN"}}), lease, "DISPATCH_OUTCOME_CONFLICT"},
      {"a reply commit failure without its failure code", "ONCE", TurnOutcome("REPLY_COMMIT_FAILED"),
       [](RoutingAnswer& a, const Json& r) { a.set("status", "TERMINAL").set("turn_result", turn_result(r)); }, lease,
       "TERMINAL_FAILURE_CODE_CONFLICT"},
      {"BLOCKED without a block receipt", "ONCE", {},
       local_answer("BLOCKED", Json{{"code", "ROUTE_STALE"}, {"cloud_bytes_sent", false}}), lease,
       "BLOCKED_RECEIPT_MISSING"},
      {"a lease end beside a provider failure", "ONCE", TurnOutcome("SESSION_EXHAUSTED"),
       failed_open(Json{{"code", "PROVIDER_TIMEOUT"}, {"cloud_bytes_sent", true}}), lease,
       "PROVIDER_FAILURE_ROTATION_CONFLICT"},
      {"a session exhausted with its lease end and hand-off", "ONCE", TurnOutcome("SESSION_EXHAUSTED", false, "SONNET_5_5"),
       failed_open(Json{{"code", "PROVIDER_SESSION_EXHAUSTED"}, {"cloud_bytes_sent", true}}), lease, ""},
      {"status OK with no receipts", "ONCE", {}, local_answer("OK", nullptr), lease, "DISPATCH_CONSENT_MISSING"},
      {"status HELD without dispatch evidence never asks for the chain", "ONCE", {}, local_answer("HELD", nullptr),
       lease, ""},
      {"FAILED_OPEN without a terminal", "ONCE", {},
       local_answer("FAILED_OPEN", Json{{"code", "HOUSE_HOLD"}, {"cloud_bytes_sent", false}}), lease,
       "TERMINAL_RECEIPT_MISSING"},
      {"a stop without dispatch under any status", "ONCE", TurnOutcome("CANCELLED_BY_STOP"),
       [](RoutingAnswer& a, const Json& r) { a.set("status", "TERMINAL").set("turn_result", turn_result(r)); }, lease,
       ""},
      {"a time-out under status TERMINAL", "ONCE", TurnOutcome("TIMEOUT"),
       [](RoutingAnswer& a, const Json& r) { a.set("status", "TERMINAL").set("turn_result", turn_result(r)); }, lease,
       "TERMINAL_STATUS_CONFLICT"},
      {"a time-out under FAILED_OPEN", "ONCE", TurnOutcome("TIMEOUT"),
       failed_open(Json{{"code", "PROVIDER_TIMEOUT"}, {"cloud_bytes_sent", false}}), lease, ""},
      {"an answer under FAILED_OPEN", "ONCE", {}, failed_open(nullptr), lease, "ANSWER_OUTCOME_CONFLICT"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Json request = sample_request("RC_SEND_TURN_V1", c.scope);
    // Request and answer are built anew for each case, so no bend carries over into the next.
    RoutingAnswer answer = RoutingAnswer::turn(request, c.outcome);
    c.bend(answer, request);
    auto checked = check_turn_receipts(frozen_of(request, c.lease), answer.json());
    // An empty `want` means the check must pass. Otherwise the whole error text is compared, and
    // `ASSERT_FALSE` ends the test before `error()` is read from a check that passed.
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.want);
    }
  }
}

}  // namespace
}  // namespace tolva::routing
