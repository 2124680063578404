// The consent state value that every routing reply carries.

#include "src/routing/consent_state.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "src/routing/consent_standing.hpp"
#include "tests/routing/consent_fixture.hpp"

namespace tolva::routing {
namespace {

using testing::ConsentTest;
using tolva::testing::RoutingAnswer;

// A live House state whose active route is `active`.
Json live_state(const Json& active) {
  // The fixture's reply supplies a complete state, and only active_route is replaced. The first
  // value case, which changes nothing else, gets cloud_choices_enabled true from it, so the other
  // members already meet the conditions for cloud choices.
  Json state = RoutingAnswer(base::envelope("RC_GET_STATE_V1")).json()["house_state"];
  state["active_route"] = active;
  return state;
}

// Each case loads a fresh record, changes it in memory only and asks for the value with the House
// available. Only the members listed in want are compared, so a case states just what its change
// decides; two further checks hold for each case alike.
TEST_F(ConsentTest, ConsentStateValueCases) {
  const Json a = testing::route("gen-1");
  const Json b = testing::route("gen-2");
  struct Case {
    const char* name;
    std::function<void(Routing&)> change;
    Json house_route;
    Json want;  // members that must hold these values
  };
  const Case kCases[] = {
      {"nothing granted", [](Routing&) {}, a,
       Json{{"current_consent", "NONE"}, {"thread_consent", "NONE"}, {"consent_hold", false},
            {"pending_revocation", nullptr}, {"next_send_override", "NONE"}, {"cloud_choices_enabled", true},
            {"thread_id", nullptr}}},
      {"pending thread grant of the current thread",
       [&](Routing& r) {
         r.current_thread_id = "t-1";
         r.thread_grants = {testing::thread_grant(binding_, "t-1", "PENDING")};
       },
       a,
       Json{{"current_consent", "CONSENT_HOLD"}, {"consent_hold", true}, {"cloud_choices_enabled", false},
            {"thread_id", "t-1"},
            {"pending_revocation",
             {{"scope", "THIS_THREAD"}, {"thread_id", "t-1"}, {"expected_route", a}, {"reason", "GRANT_PENDING"}}}}},
      {"FOREVER and the thread both active: FOREVER wins",
       [&](Routing& r) {
         // Both grants are ACTIVE for the House's route. current_consent shows only the wider one,
         // while thread_consent still says ACTIVE, so the thread's own grant stays visible behind
         // FOREVER.
         r.current_thread_id = "t-1";
         r.owner_grants = {testing::forever_proof(binding_, 1)};
         r.thread_grants = {testing::thread_grant(binding_, "t-1")};
       },
       a, Json{{"current_consent", "FOREVER"}, {"thread_consent", "ACTIVE"}}},
      {"thread active, no FOREVER",
       [&](Routing& r) {
         r.current_thread_id = "t-1";
         r.thread_grants = {testing::thread_grant(binding_, "t-1")};
       },
       a, Json{{"current_consent", "THIS_THREAD"}, {"thread_consent", "ACTIVE"}}},
      {"another thread's grant does not count",
       [&](Routing& r) {
         r.current_thread_id = "t-2";
         r.thread_grants = {testing::thread_grant(binding_, "t-1")};
       },
       a, Json{{"current_consent", "NONE"}, {"thread_consent", "NONE"}}},
      {"the House's route changed",
       [&](Routing& r) {
         // The same two ACTIVE grants as in the FOREVER case, but the House is now on gen-2 while
         // they were sealed for gen-1. Neither gives consent any more; the thread's grant is still
         // reported as ROUTE_CHANGED rather than NONE.
         r.current_thread_id = "t-1";
         r.owner_grants = {testing::forever_proof(binding_, 1)};
         r.thread_grants = {testing::thread_grant(binding_, "t-1")};
       },
       b, Json{{"current_consent", "NONE"}, {"thread_consent", "ROUTE_CHANGED"}}},
      {"pending thread grant reported before a revoke-pending owner grant",
       [&](Routing& r) {
         // No current thread is set here. The search passes over the ACTIVE grant of t-1, finds
         // t-9 PENDING and reports it, although the FOREVER grant waits for its revocation too.
         r.owner_grants = {testing::forever_proof(binding_, 1, "REVOKE_PENDING")};
         r.thread_grants = {testing::thread_grant(binding_, "t-1"), testing::thread_grant(binding_, "t-9", "PENDING")};
       },
       a,
       Json{{"pending_revocation",
             {{"scope", "THIS_THREAD"}, {"thread_id", "t-9"}, {"expected_route", a}, {"reason", "GRANT_PENDING"}}}}},
      {"revoke-pending FOREVER grant",
       [&](Routing& r) { r.owner_grants = {testing::forever_proof(binding_, 1, "REVOKE_PENDING")}; }, a,
       Json{{"current_consent", "CONSENT_HOLD"},
            {"pending_revocation", {{"scope", "FOREVER"}, {"expected_route", a}, {"reason", "REVOKE_PENDING"}}}}},
      {"LOCAL_PRIVATE shown as the override, standing unchanged",
       [&](Routing& r) {
         r.local_private = true;
         r.owner_grants = {testing::forever_proof(binding_, 1)};
       },
       a, Json{{"next_send_override", "LOCAL_PRIVATE"}, {"current_consent", "FOREVER"}}},
      {"ONCE armed", [&](Routing& r) { r.once_route = a; }, a,
       Json{{"next_send_override", "ONCE"}, {"current_consent", "NONE"}}},
      {"unclaimed owner choice holds", [](Routing& r) { r.command_counter->fetch_add(1); }, a,
       Json{{"current_consent", "CONSENT_HOLD"}, {"consent_hold", true}, {"cloud_choices_enabled", false}}},
      {"outside routes off", [](Routing& r) { r.outside_routes_enabled = false; }, a,
       Json{{"cloud_choices_enabled", false}, {"current_consent", "NONE"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Routing r = load();
    c.change(r);
    Json value = consent_state_value(r, live_state(c.house_route), true);
    for (const auto& [key, want] : c.want.items()) {
      SCOPED_TRACE(key);
      EXPECT_TRUE(base::json_equal(value[key], want)) << base::compact_json(value[key]);
    }
    EXPECT_EQ(value["session_generation"], r.session_generation);
    // The exact count pins the set of members: one added to the value fails here even when no case
    // names it.
    EXPECT_EQ(value.size(), 11u);
  }
}

// One member of a live state is replaced per case, so that member alone decides the result. The
// types matter: the text "true" does not count as verified, while a lease blocks only with the
// texts HOLD or STOPPED among the values tried here; a state of 3 or no lease leaves the choices
// on.
TEST_F(ConsentTest, CloudChoicesFollowTheHouseState) {
  struct Case {
    const char* name;
    const char* key;
    Json value;
    bool want;
  };
  const Case kCases[] = {
      {"model not verified", "model_id_verified", false, false},
      {"model verified as text", "model_id_verified", "true", false},
      {"guard not live", "guard_state", "HOLD", false},
      {"lease held", "lease", Json{{"state", "HOLD"}}, false},
      {"lease stopped", "lease", Json{{"state", "STOPPED"}}, false},
      {"lease state not a text", "lease", Json{{"state", 3}}, true},
      {"no lease", "lease", nullptr, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Routing r = load();
    Json state = live_state(testing::route());
    state[c.key] = c.value;
    EXPECT_EQ(consent_state_value(r, state, true)["cloud_choices_enabled"], c.want);
  }
}

// One record goes through the whole test, because consent_state_value also changes it: it
// remembers the House state it was given and can clear the retry marking. The steps therefore
// depend on their order.
TEST_F(ConsentTest, WithoutHouseTheLastSeenStateIsShownAndTheRetryMarkingEnds) {
  Routing r = load();
  Json value = consent_state_value(r, std::nullopt, false);
  EXPECT_TRUE(value["house_state"].is_null()) << "nothing seen since the start";
  EXPECT_EQ(value["cloud_choices_enabled"], false);
  EXPECT_EQ(value["house_available"], false);

  const Json seen = live_state(testing::route());
  // Called for its effect on the record, not its result: the next calls pass no state and must
  // still show this one.
  consent_state_value(r, seen, true);
  // Held by a refused route, retry confirmed for this owner choice.
  r.hold = true;
  r.retry_available = true;
  r.retry_generation = r.choice_generation;
  // No state is passed but the House counts as available, so the last seen state is shown and the
  // marking survives this reply.
  value = consent_state_value(r, std::nullopt, true);
  EXPECT_TRUE(base::json_equal(value["house_state"], seen));
  EXPECT_EQ(value["consent_retry_available"], true);
  EXPECT_EQ(value["consent_hold"], true);

  value = consent_state_value(r, std::nullopt, false);
  EXPECT_EQ(value["consent_retry_available"], false);
  EXPECT_FALSE(r.retry_available.has_value()) << "a House-unavailable reply clears the marking";
  EXPECT_TRUE(base::json_equal(value["house_state"], seen));

  // A marking of an older owner choice is not offered.
  r.retry_available = true;
  // One apart is enough: the marking is true and the House available, yet the retry is withheld
  // because the two generations differ.
  r.retry_generation = r.choice_generation + 1;
  EXPECT_EQ(consent_state_value(r, std::nullopt, true)["consent_retry_available"], false);
}

}  // namespace
}  // namespace tolva::routing
