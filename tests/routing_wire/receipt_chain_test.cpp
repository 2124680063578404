// validate_send_receipts: one sent turn's receipts against the turn as frozen, one bent field at a time.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/base/json.hpp"
#include "src/house_client/routing_receipts.hpp"
#include "tests/fakes/routing_answers.hpp"

namespace tolva::house {
namespace {

using base::Json;
using tolva::testing::RoutingAnswer;
using tolva::testing::sample_request;
using tolva::testing::seal_digest;
using tolva::testing::TurnOutcome;

// Gives the tests write access to the receipts inside the answer. Edits made this way do not renew
// any digest, so a caller that changes a receipt has to seal it again.
Json& receipts_of(RoutingAnswer& answer) { return const_cast<Json&>(answer.json())["receipts"]; }

// Finds the first receipt of a type. If there is none, the test is marked as failed but goes on
// with index 0, so a mistyped type name shows up in the output and not as a crash on a bad index.
std::size_t index_of(RoutingAnswer& answer, std::string_view type) {
  Json& receipts = receipts_of(answer);
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    if (receipts[i]["receipt_type"] == type) return i;
  }
  ADD_FAILURE() << "no " << type;
  return 0;
}

// Swaps the places (and journal_seq) of two receipts, so the journal stays in rising order but the
// first now comes after the second.
void swap_places(RoutingAnswer& answer, std::string_view a, std::string_view b) {
  Json& receipts = receipts_of(answer);
  Json& first = receipts[index_of(answer, a)];
  Json& second = receipts[index_of(answer, b)];
  // The numbers are exchanged first and the whole receipts after, so each place keeps its number.
  // With a at 10 and b at 11, a first takes 11 and b 10; then b moves to the front with 10 and a
  // follows with 11.
  std::swap(first["journal_seq"], second["journal_seq"]);
  std::swap(first, second);
  // The numbers are covered by the digests, so without sealing again the digest check would fail
  // before any link is looked at.
  answer.seal_all();
}

// A receipt appended after everything else.
void append(RoutingAnswer& answer, Json receipt) {
  // The list grows with every append, so repeated calls get rising numbers: 505 when five receipts
  // are there, then 506.
  receipt["journal_seq"] = 500 + receipts_of(answer).size();
  // A new id lets a copy of an existing receipt be appended without tripping the duplicate id
  // check first.
  receipt["receipt_id"] = "rcpt-extra-" + std::to_string(receipts_of(answer).size());
  answer.add(std::move(receipt));
}

// A handoff for turn-1 that the answer's terminal does not name. append() replaces its receipt_id
// and journal_seq, so the values given here only fill the members.
Json handoff(std::string_view from, std::string_view to) {
  auto value = base::parse_strict_value(R"({"receipt_id":"h","receipt_type":"BRAIN_HANDOFF_V1","journal_seq":0,
      "occurred_at_utc":"2026-01-02T03:04:05Z","authority_effect":"NONE","turn_id":"turn-1","route":null,
      "handoff_id":"handoff-9","generation":3,"from_brain":"SOL","to_brain":"SONNET_5_5"})");
  (*value)["from_brain"] = from;
  (*value)["to_brain"] = to;
  return *value;
}

// An end of lease-1, the lease the sample turn is expected to run on. As with handoff(), append()
// sets the final id and number.
Json lease_end() {
  auto value = base::parse_strict_value(R"({"receipt_id":"l","receipt_type":"BRAIN_LEASE_END_V1","journal_seq":0,
      "occurred_at_utc":"2026-01-02T03:04:05Z","authority_effect":"NONE","lease_id":"lease-1","brain":"SOL",
      "reason":"SESSION_EXHAUSTED"})");
  return *value;
}

using Bend = std::function<void(Json& frozen, RoutingAnswer& answer)>;

// One row of the tables below. The defaulted members come last, so most rows give only a name, a
// change and the expected error.
struct ChainCase {
  const char* name;
  // Runs after the answer has been built from the frozen turn, so a change to either side makes
  // the two disagree. Null leaves a matching pair.
  Bend bend;
  std::string want;  // empty: passes
  // Handed to the answer builder, which picks the receipts that belong to this kind of ending.
  TurnOutcome outcome = {};
  // The consent scope of the sample request, and through it the kind of grant in the answer.
  const char* scope = "ONCE";
  bool no_expected_lease = false;  // the frozen turn expected no lease (set before the answer is built)
};

// Builds a matching turn and answer, applies the row's one change and checks the result. A failed
// ASSERT leaves only this function, so the remaining rows of the table still run.
void run(const ChainCase& c) {
  Json frozen = sample_request("RC_SEND_TURN_V1", c.scope);
  // Null means that no lease was expected. Erasing the member would be a different case, refused
  // as RC_FROZEN_LEASE_MISSING.
  if (c.no_expected_lease) frozen["expected_lease_id"] = nullptr;
  RoutingAnswer answer = RoutingAnswer::turn(frozen, c.outcome);
  if (c.bend) c.bend(frozen, answer);
  auto outcome = validate_send_receipts(frozen, answer.json());
  if (c.want.empty()) {
    EXPECT_TRUE(outcome) << outcome.error();
  } else {
    ASSERT_FALSE(outcome) << answer.text();
    EXPECT_EQ(outcome.error(), c.want);
  }
}

// The receipt types have namespace scope so that the rows' lambdas can use them without a capture.
const std::string kAuth = "ROUTE_SEND_AUTHORIZED_V1";
const std::string kIntent = "ROUTE_DISPATCH_INTENT_V1";
const std::string kDispatch = "ROUTE_DISPATCH_V1";
const std::string kTerminal = "ROUTE_TURN_TERMINAL_V1";
const std::string kGrant = "ROUTE_CONSENT_GRANTED_V1";

// The frozen turn is checked for its own soundness, and its route must equal the route in its
// decision. A payload is optional, since a stored turn may carry only the digest, but one that is
// present must be a text that matches the digest.
TEST(ReceiptChain, FrozenTurnMustBeSound) {
  const ChainCase kCases[] = {
      {"sound turn and chain", nullptr, ""},
      {"no turn_id", [](Json& f, RoutingAnswer&) { f.erase("turn_id"); }, "RC_SCHEMA_MISMATCH:id"},
      {"upper-case payload digest",
       [](Json& f, RoutingAnswer&) {
         // The same digest value in upper case; only the lower-case spelling is accepted.
         std::string text = f["payload_sha256"].get<std::string>();
         for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         f["payload_sha256"] = text;
       },
       "RC_SCHEMA_MISMATCH:sha256"},
      {"no expected_route", [](Json& f, RoutingAnswer&) { f.erase("expected_route"); }, "RC_SCHEMA_MISMATCH:route"},
      {"unsound decision", [](Json& f, RoutingAnswer&) { f["decision_context"]["source"] = "OWNER_STORE"; },
       "RC_SCHEMA_MISMATCH:decisionContext"},
      {"no expected_lease_id member", [](Json& f, RoutingAnswer&) { f.erase("expected_lease_id"); },
       "RC_FROZEN_LEASE_MISSING"},
      {"empty expected lease", [](Json& f, RoutingAnswer&) { f["expected_lease_id"] = ""; }, "RC_SCHEMA_MISMATCH:id"},
      {"route unlike the decision's",
       [](Json& f, RoutingAnswer&) { f["decision_context"]["route"]["route_generation"] = "route-gen-8"; },
       "RC_FROZEN_ROUTE_MISMATCH"},
      {"payload unlike its digest", [](Json& f, RoutingAnswer&) { f["payload"] = "Hello, House!"; },
       "PAYLOAD_DIGEST_MISMATCH"},
      {"payload not a text", [](Json& f, RoutingAnswer&) { f["payload"] = 1; }, "PAYLOAD_DIGEST_MISMATCH"},
      {"stored turn without payload", [](Json& f, RoutingAnswer&) { f.erase("payload"); }, ""},
      {"answer without receipts", [](Json&, RoutingAnswer& a) { a.erase("receipts"); }, "RC_RECEIPTS_MISSING"},
      {"receipts not an array", [](Json&, RoutingAnswer& a) { a.set("receipts", Json::object()); },
       "RC_RECEIPTS_MISSING"},
  };
  for (const ChainCase& c : kCases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// bend() seals the receipt again after the change, so the row reaches the check it is about.
// bend_unsealed() leaves the old digest, for the rows about the seal itself. Receipts may be
// absent or stop after the authorization, but those present must be sealed, rise in journal_seq,
// have ids of their own and match the frozen turn. A ONCE grant is also tied to the turn, while
// wider scopes carry none.
TEST(ReceiptChain, EachReceiptIsSealedOrderedAndBelongsToTheTurn) {
  const ChainCase kCases[] = {
      {"no receipts at all", [](Json&, RoutingAnswer& a) { a.set("receipts", Json::array()); }, ""},
      {"authorization without terminal",
       [](Json&, RoutingAnswer& a) { a.remove(kTerminal).remove(kDispatch).remove(kIntent); }, ""},
      {"a member no schema knows", [](Json&, RoutingAnswer& a) { a.bend(kIntent, "note", "x"); },
       "RC_SCHEMA_MISMATCH:receipt"},
      {"send receipt changed after sealing",
       [](Json&, RoutingAnswer& a) { a.bend_unsealed(kDispatch, "provider_request_id", "provider-request-2"); },
       "RC_RECEIPT_HASH_MISMATCH"},
      {"grant changed after sealing",
       [](Json&, RoutingAnswer& a) { a.bend_unsealed(kGrant, "occurred_at_utc", "2026-01-02T03:04:06Z"); },
       "RC_RECEIPT_HASH_MISMATCH"},
      {"journal_seq of 2^53",
       [](Json&, RoutingAnswer& a) { a.bend_unsealed(kTerminal, "journal_seq", Json(9007199254740992ULL)); },
       "RC_JCS_UNSUPPORTED_NUMBER"},
      {"same journal_seq twice",
       [](Json&, RoutingAnswer& a) { a.bend(kIntent, "journal_seq", a.receipt(kAuth)["journal_seq"]); },
       "RC_RECEIPT_ORDER"},
      {"journal_seq falling", [](Json&, RoutingAnswer& a) { a.bend(kIntent, "journal_seq", 1); }, "RC_RECEIPT_ORDER"},
      {"repeated receipt id", [](Json&, RoutingAnswer& a) { a.bend(kIntent, "receipt_id", a.receipt(kAuth)["receipt_id"]); },
       "RC_DUPLICATE_RECEIPT_ID"},
      {"send receipt of another turn", [](Json&, RoutingAnswer& a) { a.bend(kIntent, "turn_id", "turn-2"); },
       "RC_RECEIPT_FROZEN_MISMATCH"},
      {"send receipt on another route generation",
       [](Json&, RoutingAnswer& a) {
         // Only the generation differs; the rest of the route is copied, so a comparison of the
         // provider or model alone would miss it.
         Json route = a.receipt(kAuth)["route"];
         route["route_generation"] = "route-gen-8";
         a.bend(kAuth, "route", route);
       },
       "RC_RECEIPT_FROZEN_MISMATCH"},
      {"send receipt under another scope", [](Json&, RoutingAnswer& a) { a.bend(kDispatch, "scope_used", "FOREVER"); },
       "RC_RECEIPT_FROZEN_MISMATCH"},
      {"send receipt of another payload",
       [](Json&, RoutingAnswer& a) { a.bend(kTerminal, "payload_sha256", std::string(64, 'b')); },
       "RC_RECEIPT_FROZEN_MISMATCH"},
      {"once grant for another turn", [](Json&, RoutingAnswer& a) { a.bend(kGrant, "turn_id", "turn-2"); },
       "RC_RECEIPT_CONSENT_MISMATCH"},
      {"grant of another record", [](Json&, RoutingAnswer& a) { a.bend(kGrant, "consent_record_id", "consent-record-2"); },
       "RC_RECEIPT_CONSENT_MISMATCH"},
      {"for-good grant with another record digest",
       [](Json&, RoutingAnswer& a) { a.bend(kGrant, "consent_record_sha256", std::string(64, 'c')); },
       "RC_RECEIPT_CONSENT_MISMATCH", {}, "FOREVER"},
      {"for-good grant without a turn", nullptr, "", {}, "FOREVER"},
      {"session grant", nullptr, "", {}, "THIS_SESSION"},
      {"grant of a wider scope than decided", [](Json&, RoutingAnswer& a) { a.bend(kGrant, "scope", "FOREVER"); },
       "RC_RECEIPT_CONSENT_MISMATCH"},
      {"two authorizations",
       [](Json&, RoutingAnswer& a) { append(a, a.receipt(kAuth)); }, "RC_MULTIPLE_SEND_RECEIPTS"},
      {"two terminals", [](Json&, RoutingAnswer& a) { append(a, a.receipt(kTerminal)); }, "RC_MULTIPLE_SEND_RECEIPTS"},
  };
  for (const ChainCase& c : kCases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// A link has to name a receipt that exists, has the right type and comes earlier, and the linked
// receipts must then agree on the fields they share. The authorization that names itself expects
// LINK_TYPE although it is not earlier either, so the type is judged before the order. The text
// after the colon is the link or field at fault.
TEST(ReceiptChain, LinksNameEarlierReceiptsOfTheRightTypeAndShareTheirFields) {
  const ChainCase kCases[] = {
      {"authorization names no grant", [](Json&, RoutingAnswer& a) { a.bend(kAuth, "consent_receipt_id", "rcpt-none"); },
       "RC_RECEIPT_LINK_MISSING:consent_receipt_id"},
      {"authorization names itself",
       [](Json&, RoutingAnswer& a) { a.bend(kAuth, "consent_receipt_id", a.receipt(kAuth)["receipt_id"]); },
       "RC_RECEIPT_LINK_TYPE:consent_receipt_id"},
      {"dispatch names the authorization as its intent",
       [](Json&, RoutingAnswer& a) { a.bend(kDispatch, "dispatch_intent_receipt_id", a.receipt(kAuth)["receipt_id"]); },
       "RC_RECEIPT_LINK_TYPE:dispatch_intent_receipt_id"},
      {"intent before its authorization", [](Json&, RoutingAnswer& a) { swap_places(a, kAuth, kIntent); },
       "RC_RECEIPT_LINK_ORDER:authorization_receipt_id"},
      {"grant after the authorization", [](Json&, RoutingAnswer& a) { swap_places(a, kGrant, kAuth); },
       "RC_RECEIPT_LINK_ORDER:consent_receipt_id"},
      {"intent on another attempt than the dispatch",
       [](Json&, RoutingAnswer& a) { a.bend(kIntent, "dispatch_attempt_id", "attempt-2"); },
       "RC_RECEIPT_CHAIN_MISMATCH:dispatch_attempt_id"},
      {"intent with another provider request than the dispatch",
       [](Json&, RoutingAnswer& a) { a.bend(kIntent, "provider_request_sha256", std::string(64, 'd')); },
       "RC_RECEIPT_CHAIN_MISMATCH:provider_request_sha256"},
      {"dispatch with another request size",
       [](Json&, RoutingAnswer& a) { a.bend(kDispatch, "provider_request_bytes", 2049); },
       "RC_RECEIPT_CHAIN_MISMATCH:provider_request_bytes"},
      {"terminal on another attempt", [](Json&, RoutingAnswer& a) { a.bend(kTerminal, "dispatch_attempt_id", "attempt-2"); },
       "RC_RECEIPT_CHAIN_MISMATCH:dispatch_attempt_id"},
      {"terminal names no intent",
       [](Json&, RoutingAnswer& a) { a.bend(kTerminal, "dispatch_intent_receipt_id", "rcpt-none"); },
       "RC_RECEIPT_LINK_MISSING:dispatch_intent_receipt_id"},
      {"terminal names no dispatch", [](Json&, RoutingAnswer& a) { a.bend(kTerminal, "dispatch_receipt_id", "rcpt-none"); },
       "RC_RECEIPT_LINK_MISSING:dispatch_receipt_id"},
      {"terminal names the intent as its dispatch",
       [](Json&, RoutingAnswer& a) { a.bend(kTerminal, "dispatch_receipt_id", a.receipt(kIntent)["receipt_id"]); },
       "RC_RECEIPT_LINK_TYPE:dispatch_receipt_id"},
  };
  for (const ChainCase& c : kCases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// The terminal's class decides which other receipts may stand beside it. A temporary failure may
// not change the lease, an exhausted session must end the expected lease and may hand off once,
// and an answer may start a lease only if none was expected. Any lease receipt the terminal does
// not account for is refused.
TEST(ReceiptChain, TerminalOutcomeAndLeaseEvidence) {
  // Turns the answered terminal into a well-formed timeout but leaves the dispatch receipt in the
  // journal, so the two contradict each other.
  auto timed_out = [](Json&, RoutingAnswer& a) {
    Json& t = a.receipt(kTerminal);
    t["terminal_class"] = "TIMEOUT";
    // The link and the provider's response fields are nulled together, so that the terminal passes
    // the schema and the conflict with the remaining dispatch is what gets reported.
    t["dispatch_receipt_id"] = nullptr;
    t["reply_committed"] = false;
    t["provider_response_sha256"] = nullptr;
    t["provider_observed_model_id"] = nullptr;
    // The members were set directly, so the digests are stale until this call; without it the row
    // would end in RC_RECEIPT_HASH_MISMATCH.
    a.seal_all();
  };
  const TurnOutcome kTimeout{"TIMEOUT"};
  // The second member makes the builder add a lease start. Rows that use it also set
  // no_expected_lease, except the one that wants the clash with an expected lease.
  const TurnOutcome kNewLease{"ANSWER", true};
  const TurnOutcome kExhausted{"SESSION_EXHAUSTED"};
  // The third member names the brain that takes over after the lease has ended.
  const TurnOutcome kExhaustedHandoff{"SESSION_EXHAUSTED", false, "SONNET_5_5"};
  const ChainCase kCases[] = {
      {"timeout before dispatch", nullptr, "", kTimeout},
      {"provider unavailable before dispatch", nullptr, "", {"PROVIDER_UNAVAILABLE"}},
      {"outcome unknown", nullptr, "", {"DISPATCH_OUTCOME_UNKNOWN"}},
      {"timeout beside a dispatch it does not name", timed_out, "RC_DISPATCH_LINK_CONFLICT"},
      {"refused without naming its dispatch",
       [](Json&, RoutingAnswer& a) {
         // The class and the reply flag are changed as in the accepted row "refused after
         // dispatch", so the missing dispatch link in the next statement is the only fault.
         a.bend(kTerminal, "terminal_class", "REFUSED").bend(kTerminal, "reply_committed", false);
         a.bend(kTerminal, "dispatch_receipt_id", nullptr);
       },
       "RC_SCHEMA_MISMATCH:receipt"},
      {"refused after dispatch",
       [](Json&, RoutingAnswer& a) { a.bend(kTerminal, "terminal_class", "REFUSED").bend(kTerminal, "reply_committed", false); },
       ""},
      {"answer with a stray handoff", [](Json&, RoutingAnswer& a) { append(a, handoff("SOL", "SONNET_5_5")); },
       "RC_UNLINKED_LEASE_CHANGE"},
      {"answer with a stray lease end", [](Json&, RoutingAnswer& a) { append(a, lease_end()); }, "RC_UNLINKED_LEASE_CHANGE"},
      {"timeout with a lease end", [](Json&, RoutingAnswer& a) { append(a, lease_end()); },
       "RC_TEMPORARY_FAILURE_LEASE_CHANGE", kTimeout},
      {"timeout with a handoff", [](Json&, RoutingAnswer& a) { append(a, handoff("SOL", "SONNET_5_5")); },
       "RC_TEMPORARY_FAILURE_LEASE_CHANGE", kTimeout},
      {"answer that started a lease", nullptr, "", kNewLease, "ONCE", true},
      {"new lease while one was expected", nullptr, "RC_LEASE_START_MISMATCH", kNewLease},
      {"new lease first used by another turn",
       [](Json&, RoutingAnswer& a) { a.bend("BRAIN_LEASE_START_V1", "first_turn_id", "turn-0"); },
       "RC_LEASE_START_MISMATCH", kNewLease, "ONCE", true},
      {"new lease beside a handoff",
       [](Json&, RoutingAnswer& a) { append(a, handoff("SOL", "SONNET_5_5")); },
       "RC_LEASE_START_MISMATCH", kNewLease, "ONCE", true},
      {"new lease of another brain", [](Json&, RoutingAnswer& a) { a.bend("BRAIN_LEASE_START_V1", "brain", "SONNET_5_5"); },
       "RC_LEASE_EVIDENCE_MISMATCH", kNewLease, "ONCE", true},
      {"new lease for another turn", [](Json&, RoutingAnswer& a) { a.bend("BRAIN_LEASE_START_V1", "turn_id", "turn-0"); },
       "RC_LEASE_EVIDENCE_MISMATCH", kNewLease, "ONCE", true},
      {"new lease on no route", [](Json&, RoutingAnswer& a) { a.bend("BRAIN_LEASE_START_V1", "route", nullptr); },
       "RC_LEASE_EVIDENCE_MISMATCH", kNewLease, "ONCE", true},
      {"new lease before the dispatch",
       [](Json&, RoutingAnswer& a) { swap_places(a, kDispatch, "BRAIN_LEASE_START_V1"); },
       "RC_LEASE_EVIDENCE_MISMATCH", kNewLease, "ONCE", true},
      {"two lease receipts",
       [](Json&, RoutingAnswer& a) {
         // A copy of the lease start with a lease of its own. append() gives it a new id and
         // number, so it is refused for being a second lease receipt and not as a duplicate.
         Json second = a.receipt("BRAIN_LEASE_START_V1");
         second["lease_id"] = "lease-3";
         append(a, second);
       },
       "RC_LEASE_EVIDENCE_MISMATCH", kNewLease, "ONCE", true},
      {"lease change naming the dispatch",
       [](Json&, RoutingAnswer& a) { a.bend(kTerminal, "lease_change_receipt_id", a.receipt(kDispatch)["receipt_id"]); },
       "RC_RECEIPT_LINK_TYPE:lease_change_receipt_id", kNewLease, "ONCE", true},
      {"session exhausted", nullptr, "", kExhausted},
      {"session exhausted with a handoff", nullptr, "", kExhaustedHandoff},
      {"exhausted lease is not the expected one",
       [](Json&, RoutingAnswer& a) { a.bend("BRAIN_LEASE_END_V1", "lease_id", "lease-0"); }, "RC_LEASE_END_MISMATCH",
       kExhausted},
      {"exhausted while no lease was expected", [](Json& f, RoutingAnswer&) { f["expected_lease_id"] = nullptr; },
       "RC_LEASE_END_MISMATCH", kExhausted},
      {"lease ended for another reason",
       [](Json&, RoutingAnswer& a) { a.bend("BRAIN_LEASE_END_V1", "reason", "OWNER_REQUESTED"); },
       "RC_LEASE_END_MISMATCH", kExhausted},
      {"handoff from SOL to SOL", [](Json&, RoutingAnswer& a) { a.bend("BRAIN_HANDOFF_V1", "to_brain", "SOL"); },
       "RC_EXHAUSTION_HANDOFF_MISMATCH", kExhaustedHandoff},
      {"handoff from another brain",
       [](Json&, RoutingAnswer& a) {
         // Both brains are changed so that they still differ. The row then fails because the
         // handoff does not start from the brain whose lease ended, and not because it leads back
         // to the same brain.
         a.bend("BRAIN_HANDOFF_V1", "from_brain", "SONNET_5_5").bend("BRAIN_HANDOFF_V1", "to_brain", "SOL");
       },
       "RC_EXHAUSTION_HANDOFF_MISMATCH", kExhaustedHandoff},
      {"handoff of another turn", [](Json&, RoutingAnswer& a) { a.bend("BRAIN_HANDOFF_V1", "turn_id", "turn-0"); },
       "RC_EXHAUSTION_HANDOFF_MISMATCH", kExhaustedHandoff},
      {"handoff before the lease ended",
       [](Json&, RoutingAnswer& a) { swap_places(a, "BRAIN_LEASE_END_V1", "BRAIN_HANDOFF_V1"); },
       "RC_EXHAUSTION_HANDOFF_MISMATCH", kExhaustedHandoff},
      {"two handoffs", [](Json&, RoutingAnswer& a) { append(a, handoff("SOL", "SONNET_5_5")); },
       "RC_MULTIPLE_HANDOFF_RECEIPTS", kExhaustedHandoff},
  };
  for (const ChainCase& c : kCases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// A failing check is used on purpose: the validator must leave the turn and the answer untouched
// when it refuses them as well.
TEST(ReceiptChain, ChecksLeaveTheirInputsAlone) {
  const Json frozen = sample_request("RC_SEND_TURN_V1");
  RoutingAnswer answer = RoutingAnswer::turn(frozen);
  // This change is sealed again, so validation gets past the digests and fails only when it
  // compares the linked receipts.
  answer.bend(kIntent, "dispatch_attempt_id", "attempt-2");
  // Copies taken before the call, since comparing the objects with themselves would prove nothing.
  const Json frozen_before = frozen;
  const Json answer_before = answer.json();
  EXPECT_FALSE(validate_send_receipts(frozen, answer.json()));
  EXPECT_TRUE(base::json_equal(frozen, frozen_before));
  EXPECT_TRUE(base::json_equal(answer.json(), answer_before));
  EXPECT_FALSE(seal_digest(answer.receipt(kIntent)).empty());
}

}  // namespace
}  // namespace tolva::house
