// Arming and clearing the turn override against the fake House.

#include "src/routing/turn_override.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "src/routing/consent_state.hpp"
#include "tests/routing/consent_fixture.hpp"

namespace tolva::routing {
namespace {

using testing::ConsentTest;
using tolva::testing::RoutingAnswer;

// Each case starts from a freshly loaded record, puts it in a starting state with `before`, makes
// one `set_turn_override` call, and then checks three things: the answer or error text, the
// override the owner would see, and the requests that reached the House. The last two are checked
// after refusals too, because a refusal may still change the override: a stale route turns an
// armed ONCE into NONE but leaves LOCAL_PRIVATE as it was.
TEST_F(ConsentTest, ArmingAndClearingTheOverride) {
  const Json stale = testing::route("gen-stale");
  struct Case {
    const char* name;
    std::function<void(Routing&)> before;
    Json request;
    std::string want_error;         // "" when armed
    const char* want_override;      // next_send_override afterwards
    std::vector<std::string> sent;  // routing requests that reached the House
  };
  // An empty `sent` list marks a request settled locally, before the House is asked. Only the
  // cases that get as far as comparing routes cost one RC_GET_STATE_V1, so moving a local check
  // behind the state read would fail here even with the same error text.
  const Case kCases[] = {
      {"ONCE on the House's route releases a route-refusal hold",
       [](Routing& r) { r.hold = true; r.local_private = true; },
       Json{{"scope", "ONCE"}, {"route", testing::route()}}, "", "ONCE", {"RC_GET_STATE_V1"}},
      {"ONCE on a stale route leaves LOCAL_PRIVATE", [](Routing& r) { r.local_private = true; },
       Json{{"scope", "ONCE"}, {"route", stale}}, "ROUTE_STALE", "LOCAL_PRIVATE", {"RC_GET_STATE_V1"}},
      {"ONCE on a stale route drops an armed ONCE", [](Routing& r) { r.once_route = testing::route(); },
       Json{{"scope", "ONCE"}, {"route", stale}}, "ROUTE_STALE", "NONE", {"RC_GET_STATE_V1"}},
      {"ONCE while a proof is pending",
       [&](Routing& r) {
         // The pending proof refuses the new ONCE, yet the ONCE armed earlier stays. That differs
         // from the stale route above, where the House's answer disarms it.
         r.thread_grants = {testing::thread_grant(binding_, "t-1", "PENDING")};
         r.once_route = testing::route();
       },
       Json{{"scope", "ONCE"}, {"route", testing::route()}}, "CONSENT_HOLD", "ONCE", {}},
      {"ONCE with a route that is not a route", [](Routing&) {}, Json{{"scope", "ONCE"}, {"route", nullptr}},
       "RC_SCHEMA_MISMATCH:route", "NONE", {}},
      {"ONCE with outside routes off", [](Routing& r) { r.outside_routes_enabled = false; },
       Json{{"scope", "ONCE"}, {"route", testing::route()}}, "CORE_OUTSIDE_ROUTE_DISABLED", "NONE", {}},
      {"LOCAL_PRIVATE while held, House not asked",
       [&](Routing& r) {
         // The same pending proof that refuses ONCE, plus a hold, does not stop LOCAL_PRIVATE. It
         // also takes the place of the armed ONCE.
         r.hold = true;
         r.thread_grants = {testing::thread_grant(binding_, "t-1", "PENDING")};
         r.once_route = testing::route();
       },
       Json{{"scope", "LOCAL_PRIVATE"}, {"route", nullptr}}, "", "LOCAL_PRIVATE", {}},
      {"another scope", [](Routing&) {}, Json{{"scope", "FOREVER"}}, "RC_BAD_TURN_OVERRIDE", "NONE", {}},
      {"no scope", [](Routing&) {}, Json{{"route", nullptr}}, "RC_REQUIRED:scope", "NONE", {}},
      {"unknown key", [](Routing&) {}, Json{{"scope", "ONCE"}, {"thread_id", "t"}}, "RC_INVALID_OWNER_REQUEST", "NONE",
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fake House is shared by all the cases, so without this the requests of earlier cases
    // would be counted in `sent`.
    house_.clear_requests();
    Routing r = load();
    c.before(r);
    const bool held_before = r.hold;
    HouseExchange exchange(desktop());
    auto answer = set_turn_override(r, exchange, c.request);
    if (c.want_error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["authority_effect"], "NONE");
      if (c.request["scope"] == "ONCE") {
        EXPECT_EQ((*answer)["schema"], "DESKTOP_ONCE_ARMED_V1");
        EXPECT_TRUE(base::json_equal((*answer)["route"], c.request["route"]));
        // Arming ONCE releases the hold; the first case starts with `hold` set to prove it.
        EXPECT_FALSE(r.hold);
      } else {
        EXPECT_EQ((*answer)["schema"], "DESKTOP_LOCAL_PRIVATE_V1");
        EXPECT_EQ((*answer)["cloud_bytes_sent"], false);
        EXPECT_EQ(r.hold, held_before) << "LOCAL_PRIVATE does not look at the hold";
      }
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.want_error);
    }
    EXPECT_EQ(consent_state_value(r, std::nullopt, false)["next_send_override"], c.want_override);
    EXPECT_EQ(sent_schemas(), c.sent);
  }
}

// Runs the clear once from each override with the hold set, then once more with a newer command
// waiting. The hold has to outlive the clear, since dropping an override is not a consent
// decision.
TEST_F(ConsentTest, ClearingEndsEitherOverrideAndKeepsTheHold) {
  for (bool once : {true, false}) {
    SCOPED_TRACE(once ? "ONCE armed" : "LOCAL_PRIVATE armed");
    Routing r = load();
    r.hold = true;
    if (once) r.once_route = testing::route();
    else r.local_private = true;
    const std::uint64_t counter = r.command_counter->load();
    auto answer = clear_turn_override(r);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["schema"], "DESKTOP_OVERRIDE_CLEARED_V1");
    EXPECT_EQ((*answer)["cloud_bytes_sent"], false);
    EXPECT_FALSE(r.once_route.has_value());
    EXPECT_FALSE(r.local_private);
    EXPECT_TRUE(r.hold);
    // A successful clear counts as an owner choice of its own and moves the shared counter by
    // exactly one.
    EXPECT_EQ(r.command_counter->load(), counter + 1);
  }
  // An owner choice queued meanwhile wins over the clear.
  Routing r = load();
  r.local_private = true;
  // The record is given the current counter value, say 5, and the counter then moves to 6. The
  // record's generation is now behind, so the clear is refused and must leave LOCAL_PRIVATE armed.
  r.command_generation = r.command_counter->load();
  r.command_counter->fetch_add(1);
  auto answer = clear_turn_override(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "CONSENT_HOLD: newer owner choice is in effect");
  EXPECT_TRUE(r.local_private);
  // Covers all three clears above: none of them, refused or not, sent the House a routing request.
  EXPECT_TRUE(house_.routing_requests().empty());
}

// The second `load()` stands in for a restart. The arming is asserted first, so that NONE
// afterwards shows the override lived only in the first record and not that it was never set.
TEST_F(ConsentTest, TheOverrideDoesNotSurviveARestart) {
  Routing r = load();
  HouseExchange exchange(desktop());
  ASSERT_TRUE(set_turn_override(r, exchange, Json{{"scope", "ONCE"}, {"route", house_route_}}));
  Routing restarted = load();
  EXPECT_EQ(consent_state_value(restarted, std::nullopt, false)["next_send_override"], "NONE");
}

}  // namespace
}  // namespace tolva::routing
