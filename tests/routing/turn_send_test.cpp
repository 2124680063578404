// The route gate, the turn status query and the turn send against the fake House's routing endpoint,
// with the routing stores in a private temp folder.

#include "src/routing/turn_send.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "src/routing/route_gate.hpp"
#include "src/routing/turn_status.hpp"
#include "tests/routing/turn_fixture.hpp"

namespace tolva::routing {
namespace {

using testing::TurnTest;
using tolva::testing::RoutingAnswer;
using testing::with_lease_state;

// Every row arms a ONCE route, runs check_route_gate once and compares three things: the error,
// whether the ONCE survived and how many requests reached the House. Rows that combine a hold with
// another route expect HOUSE_ROUTING_HOLD, so the hold has to be judged before the routes are
// compared. With outside routes off, the gate must answer without asking the House at all.
TEST_F(TurnTest, TheGateAnswersAHeldHouseBeforeAStaleRouteAndDropsOnceOnlyWhenStale) {
  struct Case {
    const char* name;
    // Edits the House's state answer for this row; null leaves the answer as the fixture builds
    // it.
    std::function<void(RoutingAnswer&)> bend;
    // Also decides the request count expected at the end of the loop: one state read when true,
    // none when false.
    bool outside_routes;
    // With nullopt the caller holds no route to compare, so the gate cannot answer ROUTE_STALE.
    std::optional<Json> expected;
    const char* want;  // "" passes
    // Whether the armed once_route must still be there after the gate has answered.
    bool once_kept;
  };
  const Json other = testing::route("gen-2");
  const Case kCases[] = {
      {"live House, no expected route", nullptr, true, std::nullopt, "", true},
      {"live House, its own route", nullptr, true, testing::route(), "", true},
      {"live House, another route generation", nullptr, true, other, "ROUTE_STALE", false},
      // A held or stopped lease ends the routing session in the state read, and the override with it.
      {"held lease and another route", [](RoutingAnswer& a) { a.set("house_state", with_lease_state(a, "HOLD")); },
       true, other, "HOUSE_ROUTING_HOLD", false},
      {"stopped lease", [](RoutingAnswer& a) { a.set("house_state", with_lease_state(a, "STOPPED")); }, true,
       std::nullopt, "HOUSE_ROUTING_HOLD", false},
      {"model not verified",
       [](RoutingAnswer& a) {
         // Copies the whole state, changes one member and puts it back. The lease stays as it was,
         // so this hold must leave the ONCE armed, unlike the two lease rows above.
         Json s = a.json()["house_state"];
         s["model_id_verified"] = false;
         a.set("house_state", s);
       },
       true, std::nullopt, "HOUSE_ROUTING_HOLD", true},
      {"guard on hold and another route",
       [](RoutingAnswer& a) {
         Json s = a.json()["house_state"];
         s["guard_state"] = "HOLD";
         a.set("house_state", s);
       },
       true, other, "HOUSE_ROUTING_HOLD", true},
      {"a HELD answer", [](RoutingAnswer& a) { a.set("status", "HELD").set("failure", Json{{"code", "HOUSE_HOLD"}, {"cloud_bytes_sent", false}}); },
       true, other, "HOUSE_ROUTING_HOLD", true},
      {"outside routes off", nullptr, false, other, "CORE_OUTSIDE_ROUTE_DISABLED", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bend_state_ = c.bend;
    // The request count below has to cover this row alone.
    house_.clear_requests();
    // A fresh load keeps a ONCE dropped by one row, or a changed switch, from leaking into the
    // next.
    Routing r = load();
    r.outside_routes_enabled = c.outside_routes;
    r.once_route = testing::route();
    HouseExchange exchange(desktop());
    auto gate = check_route_gate(r, exchange, c.expected);
    // want is a C string, so it is wrapped to compare its text and not its address.
    if (std::string(c.want).empty()) {
      ASSERT_TRUE(gate) << gate.error();
      EXPECT_EQ((*gate)["active_route"], house_route_);
    } else {
      ASSERT_FALSE(gate);
      EXPECT_EQ(gate.error(), c.want);
    }
    EXPECT_EQ(r.once_route.has_value(), c.once_kept);
    EXPECT_EQ(house_.routing_requests().size(), c.outside_routes ? 1u : 0u) << "one state read, or none";
  }
}

// LOCAL_PRIVATE is not used up by a send, unlike ONCE: both rounds must give the same receipt and
// leave the flag set. The consent is in place here, so nothing but the flag can be what keeps the
// turn from going out.
TEST_F(TurnTest, LocalPrivateKeepsTheTurnHereAndSendsNothing) {
  Routing r = consented();
  r.local_private = true;
  for (int i = 0; i < 2; ++i) {
    auto kept = send(r, turn("m-1"));
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, local_private_receipt());
    EXPECT_EQ((*kept)["schema"], "DESKTOP_LOCAL_PRIVATE_V1");
    EXPECT_EQ((*kept)["draft_retained"], true);
    EXPECT_TRUE(r.local_private) << "the next send stays here too";
  }
  // Not even a state read is allowed, so the choice has to be taken before the route gate runs.
  EXPECT_TRUE(house_.routing_requests().empty());
  EXPECT_TRUE(r.turns.empty());
  // r.turns shows the memory side and load() the disk side; both must stay empty.
  EXPECT_TRUE(load().turns.empty()) << "nothing stored";
}

// The turn must be on disk before the request leaves, because after a crash or a lost answer the
// stored turn is what lets the same message be asked about and not sent twice.
TEST_F(TurnTest, ATurnIsFrozenOnDiskBeforeTheHouseHearsOfIt) {
  Routing r = consented();
  // Starts empty, so a hook that never ran fails the check below and can be told apart from one
  // that found no stored turn.
  std::optional<bool> frozen_when_sent;
  // Reads through load() and not from r, which would show only that the turn is in memory.
  on_send_ = [&] { frozen_when_sent = load().turns.count("m-1") == 1; };
  auto sent = send(r, turn("m-1"));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(frozen_when_sent, true);
  EXPECT_EQ((*sent)["status"], "TERMINAL");
  // One state read for the gate, then the send. A good answer needs no status query after it.
  EXPECT_EQ(sent_schemas(), (std::vector<std::string>{"RC_GET_STATE_V1", "RC_SEND_TURN_V1"}));

  const Frozen& turn = r.turns.at("m-1");
  // The id is derived from the binding and the message id, so the same message under the same
  // binding always gets the same turn id.
  EXPECT_EQ(turn.turn_id, "turn-" + base::json_digest(Json::array({binding_, "m-1"})));
  // "turn-" is 5 characters and the hex SHA-256 is 64, which makes 69.
  EXPECT_EQ(turn.turn_id.size(), 69u);
  EXPECT_EQ(turn.payload_sha256, base::digest("Hello, House."));
  EXPECT_EQ(turn.expected_lease_id, Json("lease-1"));
  EXPECT_EQ(load().turns, r.turns);
  const Json request = last_sent("RC_SEND_TURN_V1");
  EXPECT_EQ(request["payload"], "Hello, House.");
  EXPECT_EQ(request["turn_id"], turn.turn_id);
  EXPECT_EQ(request["expected_lease_id"], "lease-1");
  EXPECT_EQ(request["expected_route"], house_route_);
  // The request must carry the very context the thread's consent was proven with, not one built
  // anew for the send.
  EXPECT_EQ(request["decision_context"], r.thread_grants[0].proof.context);
}

// Once m-1 is frozen, a repeat with the same text and thread skips the gate and the send and goes
// straight to the status query under the stored turn id.
TEST_F(TurnTest, TheSameMessageAgainOnlyAsksForItsStatus) {
  Routing r = consented();
  ASSERT_TRUE(send(r, turn("m-1")));
  house_.clear_requests();
  auto again = send(r, turn("m-1"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(sent_schemas(), std::vector<std::string>{"RC_TURN_STATUS_V1"});
  EXPECT_EQ(last_sent("RC_TURN_STATUS_V1")["turn_id"], r.turns.at("m-1").turn_id);
}

TEST_F(TurnTest, AMessageIdReusedForOtherTextOrAnotherThreadIsRefused) {
  Routing r = consented();
  ASSERT_TRUE(send(r, turn("m-1")));
  // The closed attempt keeps a digest and no text, so a reuse is recognised by comparing digests
  // and thread ids.
  r.closed_once["m-2"] = ClosedOnceAttempt{"m-2", "thread-main", base::digest("Closed text.")};
  house_.clear_requests();
  // Two inputs per store: m-1 is a frozen turn, m-2 a closed ONCE attempt. The inputs with another
  // thread repeat the stored text, so the thread alone must be enough to refuse them.
  for (const Json& input : {turn("m-1", "Other text."), turn("m-1", "Hello, House.", "thread-other"),
                            turn("m-2", "Other text."), turn("m-2", "Closed text.", "thread-other")}) {
    SCOPED_TRACE(base::compact_json(input));
    auto refused = send(r, input);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "TURN_ID_REUSE_MISMATCH");
  }
  EXPECT_TRUE(house_.routing_requests().empty());
}

// A ONCE choice covers one attempt, whether or not it succeeds. Each row fails for a different
// reason, and the message must then stay closed even after that reason is gone, while a new
// message under a new choice goes through.
TEST_F(TurnTest, ARefusedOnceSendClosesItsAttempt) {
  struct Case {
    const char* name;
    std::function<void(TurnTest&, Routing&)> arrange;
    const char* first;
  };
  const Case kCases[] = {
      {"a held House",
       [](TurnTest& t, Routing&) {
         t.bend_state_ = [](RoutingAnswer& a) { a.set("house_state", with_lease_state(a, "HOLD")); };
       },
       "HOUSE_ROUTING_HOLD"},
      {"consent on hold", [](TurnTest&, Routing& r) { r.hold = true; }, "CONSENT_HOLD"},
      {"a route changed since ONCE was armed",
       [](TurnTest&, Routing& r) { r.once_route = testing::route("gen-0"); }, "ROUTE_STALE:ONCE_INVALIDATED_ROUTE_CHANGED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bend_state_ = nullptr;
    Routing r = load();
    r.once_route = testing::route();
    // Runs after the ONCE is armed, so that the last row can replace the armed route with an older
    // generation.
    c.arrange(*this, r);
    auto first = send(r, turn("m-once"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), c.first);
    EXPECT_FALSE(r.once_route.has_value()) << "used up";
    EXPECT_EQ(load().closed_once.count("m-once"), 1u) << "closed on disk";
    // Clears both obstacles, so the second refusal can come only from the closed attempt.
    r.hold = false;
    bend_state_ = nullptr;
    auto again = send(r, turn("m-once"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "ROUTE_STALE:ONCE_ATTEMPT_CLOSED");
    // A new message under a new ONCE choice goes.
    r.once_route = testing::route();
    auto fresh = send(r, turn("m-new-" + std::string(c.name)));
    EXPECT_TRUE(fresh) << fresh.error();
    // Every row reuses m-once, so the stored attempt has to go before the next row loads.
    std::filesystem::remove(dir_ / kTurnFileName);
  }
}

// Uses load() and not consented(), so there is no grant. The gate still reads the state once, and
// the refusal comes before anything is frozen.
TEST_F(TurnTest, WithoutConsentNothingIsStoredOrSent) {
  Routing r = load();
  auto refused = send(r, turn("m-1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "CONSENT_REQUIRED");
  EXPECT_TRUE(r.turns.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / kTurnFileName));
  EXPECT_EQ(sent_schemas(), std::vector<std::string>{"RC_GET_STATE_V1"});
}

// The grants are still in place here; the moved counter alone must stop the send, and it must do
// so before the gate's state read.
TEST_F(TurnTest, ANewerOwnerChoiceHoldsASend) {
  Routing r = consented();
  r.command_counter->fetch_add(1);  // a consent command arrived and waits for the locks
  auto refused = send(r, turn("m-1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "CONSENT_HOLD");
  EXPECT_TRUE(house_.routing_requests().empty());
}

// A failed send leaves open whether the House took the turn, so the only follow-up allowed is a
// status query, in the same call and in later ones.
TEST_F(TurnTest, ALostSendFallsBackToTheStatusAndNeverSendsAgainByItself) {
  Routing r = consented();
  send_http_ = 503;
  auto recovered = send(r, turn("m-1"));
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(sent_schemas(), (std::vector<std::string>{"RC_GET_STATE_V1", "RC_SEND_TURN_V1", "RC_TURN_STATUS_V1"}));
  EXPECT_EQ((*recovered)["status"], "TERMINAL");

  house_.clear_requests();
  // send_http_ is still 503, so now both the send and its fallback fail and the outcome stays
  // open.
  status_http_ = 503;
  auto lost = send(r, turn("m-2"));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().starts_with("TURN_OUTCOME_AMBIGUOUS:")) << lost.error();
  EXPECT_NE(lost.error().find("; "), std::string::npos) << "both texts: " << lost.error();
  EXPECT_EQ(load().turns.count("m-2"), 1u) << "the turn stays frozen";

  // Sending the same message later asks the House for its status; the turn itself never goes twice.
  house_.clear_requests();
  auto still_lost = send(r, turn("m-2"));
  ASSERT_FALSE(still_lost);
  EXPECT_TRUE(still_lost.error().starts_with("TURN_OUTCOME_AMBIGUOUS:")) << still_lost.error();
  status_http_ = 200;
  auto found = send(r, turn("m-2"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(count_sent("RC_SEND_TURN_V1"), 0);
  // One query failed with 503 and one succeeded after the status was restored; neither led to a
  // second send.
  EXPECT_EQ(count_sent("RC_TURN_STATUS_V1"), 2);
}

TEST_F(TurnTest, ASendAnswerWhoseReceiptsDoNotCheckIsReplacedByTheStatus) {
  Routing r = consented();
  // The answer arrives normally, but its result names another turn and payload, so it must be
  // handled like a lost one.
  bend_send_ = [](RoutingAnswer& a) { a.set("turn_result", Json{{"turn_id", "turn-x"}, {"payload_sha256", std::string(64, 'a')}}); };
  auto answer = send(r, turn("m-1"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(sent_schemas().back(), "RC_TURN_STATUS_V1");
  EXPECT_EQ((*answer)["turn_result"]["turn_id"], r.turns.at("m-1").turn_id);
}

TEST_F(TurnTest, AStatusAnswerOfAnotherPayloadIsAmbiguous) {
  Routing r = consented();
  ASSERT_TRUE(send(r, turn("m-1")));
  // A copy that keeps the turn id and changes only the payload digest, so the House finds the turn
  // and its answer disagrees with what the caller holds.
  Frozen other = r.turns.at("m-1");
  other.payload_sha256 = base::digest("something else");
  HouseExchange exchange(desktop());
  auto status = query_turn_status(exchange, other);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("TURN_STATUS_AMBIGUOUS:")) << status.error();

  send_http_ = 503;
  status_http_ = 503;
  // The failure fields are read from the exchange afterwards, so this query gets one of its own.
  HouseExchange offline(desktop());
  auto unreachable = query_turn_status(offline, r.turns.at("m-1"));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(offline.failure_code, "HOUSE_UNAVAILABLE") << unreachable.error();
  EXPECT_FALSE(offline.failure_ambiguous) << "a status query changes nothing at the House";
}

}  // namespace
}  // namespace tolva::routing
