// Desktop::routing_request against the fake House's routing endpoint: what leaves, what comes back, and
// what is refused on either side.

#include <gtest/gtest.h>

#include <string>

#include "src/base/json.hpp"
#include "tests/fakes/routing_answers.hpp"
#include "tests/house_http/house_http_support.hpp"

namespace tolva::house {
namespace {

using base::Json;
using testing::HouseHttpTest;
using tolva::testing::FakeHouse;
using tolva::testing::RoutingAnswer;
using tolva::testing::sample_request;

// Sends sample requests through a paired desktop to a fake House and looks at both ends: the
// answer or error the caller gets, and the log of what the House received. A request that fails
// its checks must leave that log empty, whereas an answer that fails them does so after the
// request went out. A test installs its own handler when the default echo will not do. Errors are
// mostly compared by their display text, which begins with PROTOCOL for a failed check on either
// side and with REFUSED for an HTTP refusal.
class RoutingRequestTest : public HouseHttpTest {
 protected:
  void SetUp() override {
    // Tests count requests from zero, so pairing must leave nothing in house_.requests().
    pair();
    // By default the House answers every routing request with an empty OK answer echoing it.
    house_.set_routing_handler(RoutingAnswer::handler_of([](const Json& r) { return RoutingAnswer(r); }));
  }
};

TEST_F(RoutingRequestTest, SignedPostCarriesTheRequestAndTheCheckedAnswerComesBack) {
  const Json request = sample_request("RC_GET_STATE_V1");
  auto answer = desktop().routing_request(request);
  ASSERT_TRUE(answer) << answer.error().display();
  // The wanted answer is rebuilt from the same request, so this shows the House's answer coming
  // back with no member changed.
  EXPECT_TRUE(base::json_equal(*answer, RoutingAnswer(request).json()));

  const auto log = house_.requests();
  ASSERT_EQ(log.size(), 2u);  // the fresh hello, then the signed request
  EXPECT_EQ(log[0].path, "/desktop/v1/hello");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].target, "/desktop/v1/routing-consent");
  EXPECT_TRUE(log[1].signature_ok);
  EXPECT_EQ(log[1].headers.at("Content-Type"), "application/json");
  // Compared as text and not as JSON: other spacing or member order would fail.
  EXPECT_EQ(log[1].body, base::compact_json(request));
}

TEST_F(RoutingRequestTest, EveryKindGoesOut) {
  for (const char* kind : {"RC_GET_STATE_V1", "RC_SET_CONSENT_V1", "RC_REVOKE_CONSENT_V1", "RC_SEND_TURN_V1",
                           "RC_ROTATE_BRAIN_V1", "RC_END_SESSION_V1", "RC_TURN_STATUS_V1"}) {
    SCOPED_TRACE(kind);
    const Json request = sample_request(kind);
    auto answer = desktop().routing_request(request);
    EXPECT_TRUE(answer) << answer.error().display();
  }
  // Counts routing calls alone, over the whole loop, as the log is not cleared between kinds.
  EXPECT_EQ(house_.routing_requests().size(), 7u);
}

TEST_F(RoutingRequestTest, RefusedRequestNeverLeavesTheDesktop) {
  struct Case {
    const char* name;
    Json request;
    std::string want;
  };
  Json answer_kind = sample_request("RC_GET_STATE_V1");
  answer_kind["schema"] = "RC_RESPONSE_V1";
  Json digest_mismatch = sample_request("RC_SEND_TURN_V1");
  digest_mismatch["payload"] = "Hello, House!";
  Json extra_member = sample_request("RC_END_SESSION_V1");
  extra_member["note"] = "x";
  Json route_mismatch = sample_request("RC_SEND_TURN_V1");
  // Edits expected_route and leaves the decision's own route alone; each is still a valid route,
  // and only their difference is refused.
  route_mismatch["expected_route"]["model_id"] = "model-b";
  const Case kCases[] = {
      {"an unknown kind", answer_kind, "PROTOCOL: RC_UNKNOWN_REQUEST"},
      {"a payload unlike its digest", digest_mismatch, "PROTOCOL: PAYLOAD_DIGEST_MISMATCH"},
      {"a member no kind has", extra_member, "PROTOCOL: RC_SCHEMA_MISMATCH:RC_END_SESSION_V1"},
      {"a route unlike the decision's", route_mismatch, "PROTOCOL: CONSENT_ROUTE_MISMATCH"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto answer = desktop().routing_request(c.request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), c.want);
    // No clearing is needed between cases, since a single request in the log is already a failure.
    EXPECT_TRUE(house_.requests().empty()) << "not even the hello may go out";
  }
}

TEST_F(RoutingRequestTest, AnswerThatFailsItsChecksIsDropped) {
  struct Case {
    const char* name;
    const char* kind;
    FakeHouse::RoutingHandler handler;
    // A prefix: the case with broken JSON fixes just PROTOCOL and leaves the parser's message
    // open.
    std::string want;
  };
  const Case kCases[] = {
      {"a wrong echo", "RC_GET_STATE_V1",
       RoutingAnswer::handler_of([](const Json& r) { return RoutingAnswer(r).set("request_id", "req-other"); }),
       "PROTOCOL: RC_ACK_REQUEST_MISMATCH"},
      {"JSON that is no answer", "RC_GET_STATE_V1", [](const Json&) { return FakeHouse::Answer{200, "{}"}; },
       "PROTOCOL: RC_SCHEMA_MISMATCH:RC_RESPONSE_V1"},
      {"a blocked answer that sent bytes", "RC_SET_CONSENT_V1",
       RoutingAnswer::handler_of([](const Json& r) {
         return RoutingAnswer(r).set("status", "BLOCKED").set(
             "failure", base::parse_strict_value(R"({"code":"HOUSE_HOLD","cloud_bytes_sent":true})").value());
       }),
       "PROTOCOL: RC_BLOCKED_DISPATCH_CONFLICT"},
      {"a send receipt with a stale digest", "RC_SEND_TURN_V1",
       RoutingAnswer::handler_of([](const Json& r) {
         // Edits the receipt without renewing its digest, so the digest check fails; the next case
         // uses bend and gets as far as the chain check.
         return RoutingAnswer::turn(r).bend_unsealed("ROUTE_DISPATCH_V1", "provider_request_id", "other");
       }),
       "PROTOCOL: RC_RECEIPT_HASH_MISMATCH"},
      {"a chain that does not hold", "RC_SEND_TURN_V1",
       RoutingAnswer::handler_of([](const Json& r) {
         // One byte is a legal size by the schema, so the refusal comes from comparing it with the
         // rest of the chain.
         return RoutingAnswer::turn(r).bend("ROUTE_DISPATCH_V1", "provider_request_bytes", 1);
       }),
       "PROTOCOL: RC_RECEIPT_CHAIN_MISMATCH:provider_request_bytes"},
      {"text that is no JSON", "RC_GET_STATE_V1", [](const Json&) { return FakeHouse::Answer{200, "{"}; }, "PROTOCOL: "},
      {"a refusal", "RC_GET_STATE_V1",
       [](const Json&) { return FakeHouse::Answer{409, R"({"error":"RC_BUSY"})"}; },
       R"(REFUSED: 409 {"error":"RC_BUSY"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case counts its own single routing call, so those of the case before must go first.
    house_.clear_requests();
    house_.set_routing_handler(c.handler);
    auto answer = desktop().routing_request(sample_request(c.kind));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().display().starts_with(c.want)) << answer.error().display();
    EXPECT_EQ(house_.routing_requests().size(), 1u) << "the request itself went out";
  }
}

TEST_F(RoutingRequestTest, TurnWithItsWholeChainIsAccepted) {
  house_.set_routing_handler(RoutingAnswer::handler_of([](const Json& r) { return RoutingAnswer::turn(r); }));
  const Json request = sample_request("RC_SEND_TURN_V1");
  auto answer = desktop().routing_request(request);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ((*answer)["receipts"].size(), 5u);
  const auto sent = house_.routing_requests();
  // Stops the test before sent[0] is read from an empty log.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(base::json_equal(sent[0], request));
}

TEST_F(RoutingRequestTest, OfflineHouseAnswersTheSignedCallsError) {
  // A port nobody listens on: the hello already fails, so no answer is ever checked.
  desktop().store_for_test().house_url = "http://127.0.0.1:1/";
  auto answer = desktop().routing_request(sample_request("RC_GET_STATE_V1"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HouseErrorKind::Offline) << answer.error().display();
  // The desktop was paired with the fake House and only its address changed, so an empty log here
  // shows that nothing fell back to the old one.
  EXPECT_TRUE(house_.requests().empty());
}

}  // namespace
}  // namespace tolva::house
