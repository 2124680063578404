// validate_request and validate_response: what the schemas cannot say about a routing request and the
// House's answer to it.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/base/digest.hpp"
#include "src/base/json.hpp"
#include "src/house_client/routing_checks.hpp"
#include "tests/fakes/routing_answers.hpp"

namespace tolva::house {
namespace {

using base::Json;
using tolva::testing::RoutingAnswer;
using tolva::testing::sample_request;

// Runs table-driven checks on the two validators: a case takes the sample request of a kind, edits
// it or the answer built for it, and names the error text the validator must give. The empty text
// stands for an input that must pass. An answer is built from its request before the edit, so a
// case can make the two disagree. Single receipts come from stop_observed and grant at a
// journal_seq the case picks, while RoutingAnswer::turn gives the whole chain of a turn.
const char* const kKinds[] = {"RC_GET_STATE_V1",    "RC_SET_CONSENT_V1", "RC_REVOKE_CONSENT_V1", "RC_SEND_TURN_V1",
                              "RC_ROTATE_BRAIN_V1", "RC_END_SESSION_V1", "RC_TURN_STATUS_V1"};

// The error is compared in full and not by prefix, so a detail after the colon counts too.
// ASSERT_FALSE leaves just this helper when a validator wrongly passes, which keeps error() from
// being read on a success and lets the caller's loop go on.
void expect_outcome(const Status& outcome, const std::string& want) {
  if (want.empty()) {
    EXPECT_TRUE(outcome) << outcome.error();
  } else {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), want);
  }
}

TEST(ValidateRequest, EverySampleKindPasses) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(validate_request(sample_request(kind)));
  }
}

TEST(ValidateRequest, RefusesWhatShouldNotLeave) {
  struct Case {
    const char* name;
    const char* kind;
    std::function<void(Json&)> bend;
    std::string want;
  };
  const Case kCases[] = {
      {"an answer kind", "RC_GET_STATE_V1", [](Json& r) { r["schema"] = "RC_RESPONSE_V1"; }, "RC_UNKNOWN_REQUEST"},
      {"no schema", "RC_GET_STATE_V1", [](Json& r) { r.erase("schema"); }, "RC_UNKNOWN_REQUEST"},
      {"schema not a text", "RC_GET_STATE_V1", [](Json& r) { r["schema"] = 1; }, "RC_UNKNOWN_REQUEST"},
      {"unknown kind", "RC_GET_STATE_V1", [](Json& r) { r["schema"] = "RC_GET_STATE_V2"; }, "RC_UNKNOWN_REQUEST"},
      {"not an object", "RC_GET_STATE_V1", [](Json& r) { r = Json::array({"RC_GET_STATE_V1"}); }, "RC_UNKNOWN_REQUEST"},
      {"extra member", "RC_SEND_TURN_V1", [](Json& r) { r["note"] = "x"; }, "RC_SCHEMA_MISMATCH:RC_SEND_TURN_V1"},
      {"upper-case payload digest (pattern before digest)", "RC_SEND_TURN_V1",
       [](Json& r) {
         // Changes the letters only, so the text still spells the same number and has the same
         // length. The schema's error is wanted, which holds the schema check ahead of the digest
         // comparison.
         std::string text = r["payload_sha256"].get<std::string>();
         // toupper takes an int that must fit an unsigned char, so a plain char that may be
         // negative is cast first.
         for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         r["payload_sha256"] = text;
       },
       "RC_SCHEMA_MISMATCH:RC_SEND_TURN_V1"},
      {"payload unlike its digest", "RC_SEND_TURN_V1", [](Json& r) { r["payload"] = "Hello, House!"; },
       "PAYLOAD_DIGEST_MISMATCH"},
      {"empty payload with its digest", "RC_SEND_TURN_V1",
       [](Json& r) {
         // Payload and digest change together: no bytes is a payload like any other as long as the
         // digest is that of the empty text.
         r["payload"] = "";
         r["payload_sha256"] = base::digest("");
       },
       ""},
      {"route of another generation than the decision's", "RC_SEND_TURN_V1",
       [](Json& r) { r["expected_route"]["route_generation"] = "route-gen-8"; }, "CONSENT_ROUTE_MISMATCH"},
      {"route of another brain than the decision's", "RC_SEND_TURN_V1",
       [](Json& r) { r["decision_context"]["route"]["brain"] = "SONNET_5_5"; }, "CONSENT_ROUTE_MISMATCH"},
      {"session consent without its generation", "RC_SET_CONSENT_V1", [](Json& r) { r["session_generation"] = nullptr; },
       "RC_SCHEMA_MISMATCH:RC_SET_CONSENT_V1"},
      {"status of a fractional turn", "RC_TURN_STATUS_V1", [](Json& r) { r["turn_id"] = 1.5; },
       "RC_SCHEMA_MISMATCH:RC_TURN_STATUS_V1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json request = sample_request(c.kind);
    c.bend(request);
    // Copied after the edit, so the comparison below shows whether validation itself altered the
    // request.
    const Json before = request;
    expect_outcome(validate_request(request), c.want);
    EXPECT_TRUE(base::json_equal(request, before));
  }
}

TEST(ValidateResponse, EmptyOkAnswerPassesForEveryKind) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    const Json request = sample_request(kind);
    // The answer to RC_SEND_TURN_V1 passes here without a single receipt, so a missing chain is no
    // error of validate_response.
    EXPECT_TRUE(validate_response(request, RoutingAnswer(request).json()));
  }
}

// Gives a receipt that has no turn_id, with an id drawn from seq: seq 4 makes stop-4. Two calls
// with one seq therefore give the same id unless the caller changes it. receipt_sha256 is left out
// here.
Json stop_observed(std::uint64_t seq) {
  auto value = base::parse_strict_value(R"({"receipt_id":"stop","receipt_type":"TOLVA_STOP_OBSERVED_V1",
      "journal_seq":0,"occurred_at_utc":"2026-01-02T03:04:05Z","authority_effect":"NONE",
      "new_dispatch_allowed":false})");
  (*value)["journal_seq"] = seq;
  (*value)["receipt_id"] = "stop-" + std::to_string(seq);
  return *value;
}

// The scope decides whether turn_id matters on a status read: with FOREVER a grant of turn-9
// passes, with ONCE it is refused as belonging to another turn.
Json grant(std::string_view scope, const Json& turn_id, std::uint64_t seq) {
  auto value = base::parse_strict_value(R"({"receipt_type":"ROUTE_CONSENT_GRANTED_V1",
      "occurred_at_utc":"2026-01-02T03:04:05Z","authority_effect":"NONE","consent_record_id":"consent-record-1"})");
  (*value)["receipt_id"] = "grant-" + std::to_string(seq);
  (*value)["journal_seq"] = seq;
  (*value)["scope"] = scope;
  (*value)["turn_id"] = turn_id;
  (*value)["route"] = tolva::testing::sample_route();
  (*value)["consent_record_sha256"] = base::digest("consent record 1");
  return *value;
}

TEST(ValidateResponse, RefusesAnswersThatDoNotFit) {
  struct Case {
    const char* name;
    const char* kind;
    std::function<void(Json& request, RoutingAnswer&)> bend;
    std::string want;
  };
  const Json kFailureHeld = base::parse_strict_value(R"({"code":"HOUSE_HOLD","cloud_bytes_sent":false})").value();
  const Case kCases[] = {
      {"not an answer", "RC_GET_STATE_V1", [](Json&, RoutingAnswer& a) { a.set("schema", "RC_GET_STATE_V1"); },
       "RC_SCHEMA_MISMATCH:RC_RESPONSE_V1"},
      {"another request's id", "RC_GET_STATE_V1", [](Json&, RoutingAnswer& a) { a.set("request_id", "req-other"); },
       "RC_ACK_REQUEST_MISMATCH"},
      {"request without an id", "RC_GET_STATE_V1", [](Json& r, RoutingAnswer&) { r.erase("request_id"); },
       "RC_ACK_REQUEST_MISMATCH"},
      {"failed open without failure", "RC_GET_STATE_V1", [](Json&, RoutingAnswer& a) { a.set("status", "FAILED_OPEN"); },
       "RC_FAILURE_MISSING"},
      {"blocked with a null failure", "RC_GET_STATE_V1",
       [](Json&, RoutingAnswer& a) { a.set("status", "BLOCKED").set("failure", nullptr); }, "RC_FAILURE_MISSING"},
      {"blocked with bytes unknown", "RC_GET_STATE_V1",
       [](Json&, RoutingAnswer& a) {
         // The schema allows this failure by itself, as an unknown outcome goes with unknown
         // bytes. What is refused is its pairing with BLOCKED, which needs cloud_bytes_sent to be
         // false and takes neither null nor true.
         a.set("status", "BLOCKED").set("failure", base::parse_strict_value(
             R"({"code":"DISPATCH_OUTCOME_UNKNOWN","cloud_bytes_sent":null})").value());
       },
       "RC_BLOCKED_DISPATCH_CONFLICT"},
      {"blocked with bytes sent", "RC_GET_STATE_V1",
       [](Json&, RoutingAnswer& a) {
         a.set("status", "BLOCKED").set("failure", base::parse_strict_value(
             R"({"code":"GUARD_REFUSED","cloud_bytes_sent":true})").value());
       },
       "RC_BLOCKED_DISPATCH_CONFLICT"},
      {"blocked before sending", "RC_GET_STATE_V1",
       [kFailureHeld](Json&, RoutingAnswer& a) { a.set("status", "BLOCKED").set("failure", kFailureHeld); }, ""},
      {"held without failure (left to the exchange)", "RC_GET_STATE_V1",
       [](Json&, RoutingAnswer& a) { a.set("status", "HELD"); }, ""},
      {"first receipt at journal_seq 0", "RC_GET_STATE_V1", [](Json&, RoutingAnswer& a) { a.add(stop_observed(0)); }, ""},
      {"two receipts at one journal_seq", "RC_GET_STATE_V1",
       [](Json&, RoutingAnswer& a) {
         a.add(stop_observed(4));
         // A new id leaves the equal journal_seq as the one thing wrong: 4 followed by 4 is
         // refused just as 5 followed by 4 is, so the numbers must rise strictly.
         Json again = stop_observed(4);
         again["receipt_id"] = "stop-again";
         a.add(again);
       },
       "RC_RECEIPT_ORDER"},
      {"receipts falling", "RC_GET_STATE_V1",
       [](Json&, RoutingAnswer& a) { a.add(stop_observed(5)).add(stop_observed(4)); }, "RC_RECEIPT_ORDER"},
      {"other receipts are not digest-checked here", "RC_GET_STATE_V1",
       [](Json&, RoutingAnswer& a) {
         Json stop = stop_observed(3);
         // Sixty-four hex digits satisfy the schema's pattern without being this receipt's digest;
         // the false given to add goes with a digest set by hand.
         stop["receipt_sha256"] = std::string(64, 'e');
         a.add(stop, false);
       },
       ""},
      {"send receipt with a wrong digest", "RC_TURN_STATUS_V1",
       [](Json& r, RoutingAnswer& a) {
         // Borrows one receipt of a turn's chain for the status answer. Unlike the stop receipt
         // above, a send receipt has its digest checked, so the same wrong digits are refused.
         RoutingAnswer turn = RoutingAnswer::turn(sample_request("RC_SEND_TURN_V1"));
         Json authorization = turn.receipt("ROUTE_SEND_AUTHORIZED_V1");
         authorization["receipt_sha256"] = std::string(64, 'e');
         a.add(authorization, false);
         (void)r;
       },
       "RC_RECEIPT_HASH_MISMATCH"},
      {"status read with a for-good grant of another turn", "RC_TURN_STATUS_V1",
       [](Json&, RoutingAnswer& a) { a.add(grant("FOREVER", "turn-9", 3)); }, ""},
      {"status read with a once grant of another turn", "RC_TURN_STATUS_V1",
       [](Json&, RoutingAnswer& a) { a.add(grant("ONCE", "turn-9", 3)); }, "RC_RECEIPT_TURN_MISMATCH"},
      {"status read with a receipt of no turn", "RC_TURN_STATUS_V1",
       [](Json&, RoutingAnswer& a) { a.add(stop_observed(3)); }, ""},
      {"state read with a once grant of any turn", "RC_GET_STATE_V1",
       [](Json&, RoutingAnswer& a) { a.add(grant("ONCE", "turn-9", 3)); }, ""},
      {"turn answered with its chain", "RC_SEND_TURN_V1",
       [](Json& r, RoutingAnswer& a) { a = RoutingAnswer::turn(r); }, ""},
      {"turn chain checked against the request", "RC_SEND_TURN_V1",
       [](Json& r, RoutingAnswer& a) {
         a = RoutingAnswer::turn(r);
         // The error wanted is the chain's and not the digest's, so bend must leave the receipt
         // with a digest that fits its edited content.
         a.bend("ROUTE_DISPATCH_INTENT_V1", "dispatch_attempt_id", "attempt-2");
       },
       "RC_RECEIPT_CHAIN_MISMATCH:dispatch_attempt_id"},
      {"turn receipt of another turn", "RC_SEND_TURN_V1",
       [](Json& r, RoutingAnswer& a) {
         a = RoutingAnswer::turn(r);
         a.bend("ROUTE_DISPATCH_V1", "turn_id", "turn-2");
       },
       "RC_RECEIPT_TURN_MISMATCH"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json request = sample_request(c.kind);
    // Built before the edit, so it echoes the original request: once a case erases request_id from
    // the request, the answer still has one and the two no longer match.
    RoutingAnswer answer(request);
    c.bend(request, answer);
    expect_outcome(validate_response(request, answer.json()), c.want);
  }
}

}  // namespace
}  // namespace tolva::house
