// Consent standing, the owner-choice claim and the consent route gate, against the fake House.

#include "src/routing/consent_standing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "tests/routing/consent_fixture.hpp"

namespace tolva::routing {
namespace {

using testing::ConsentTest;
using tolva::testing::RoutingAnswer;

// A hold is global: whatever causes it, both routes report CONSENT_HOLD, even the one with an
// active FOREVER. Without a hold, FOREVER counts for its own route only.
TEST_F(ConsentTest, StandingHoldOutranksForeverWhichOutranksNone) {
  struct Case {
    const char* name;
    std::function<void(Routing&)> change;
    // Expected standing for gen-1, which the FOREVER proof covers, and for gen-2, which it does
    // not.
    const char* route_a;
    const char* route_b;
  };
  const Json route_a = testing::route("gen-1");
  const Case kCases[] = {
      {"active FOREVER for A", [](Routing&) {}, "FOREVER", "NONE"},
      {"hold flag", [](Routing& r) { r.hold = true; }, "CONSENT_HOLD", "CONSENT_HOLD"},
      {"pending owner proof of another route",
       [&](Routing& r) {
         // A new decision context starts out PENDING, so no status is set here. Its route gen-9 is
         // neither of the two asked about, yet it holds both.
         Proof p = new_decision_context(binding_, testing::route("gen-9"), "FOREVER", 1);
         r.owner_grants.push_back(p);
       },
       "CONSENT_HOLD", "CONSENT_HOLD"},
      {"revoke-pending thread grant",
       [&](Routing& r) { r.thread_grants.push_back(testing::thread_grant(binding_, "t-1", "REVOKE_PENDING")); },
       "CONSENT_HOLD", "CONSENT_HOLD"},
      {"owner folder group-readable", [&](Routing&) { ::chmod(dir_.c_str(), 0750); }, "CONSENT_HOLD",
       "CONSENT_HOLD"},
      {"counter advanced for a consent command not yet claimed",
       [](Routing& r) { r.command_counter->fetch_add(1); }, "CONSENT_HOLD", "CONSENT_HOLD"},
      {"FOREVER revoked", [](Routing& r) { r.owner_grants[0].status = "REVOKED"; }, "NONE", "NONE"},
      {"only a thread grant", [&](Routing& r) {
         // consent_standing answers for a route and knows no thread, so an active thread grant
         // alone gives NONE.
         r.owner_grants.clear();
         r.thread_grants.push_back(testing::thread_grant(binding_, "t-1"));
       }, "NONE", "NONE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ::chmod(dir_.c_str(), 0700);
    // Loaded only after the folder mode is back to 0700, since one case opens the folder to the
    // group and would spoil the cases after it.
    Routing r = load();
    // Set in memory and not saved: standing takes the grants from r.
    r.owner_grants = {testing::forever_proof(binding_, 1)};
    c.change(r);
    EXPECT_EQ(consent_standing(r, route_a), c.route_a);
    EXPECT_EQ(consent_standing(r, testing::route("gen-2")), c.route_b);
  }
  ::chmod(dir_.c_str(), 0700);
}

// Follows one counter through three claims: 5 to 6 by the claim itself, 7 handed over by the
// command layer, and 8 refused because the counter already stands at 9.
TEST_F(ConsentTest, ClaimTakesTheCapturedGenerationOrAdvancesTheCounterByOne) {
  Routing r = load();
  // Counter and choice agree at 5 and no generation was captured, so the claim has to advance the
  // counter itself.
  r.command_counter->store(5);
  r.choice_generation = 5;
  auto own = claim_owner_choice(r);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, 6u);
  EXPECT_EQ(r.command_counter->load(), 6u);
  EXPECT_EQ(r.choice_generation, 6u);

  // The command layer advanced the counter and handed the value over: claimed as is.
  r.command_counter->fetch_add(1);
  r.command_generation = 7;
  EXPECT_EQ(consent_standing(r, testing::route()), "CONSENT_HOLD") << "an unclaimed choice holds consent";
  auto captured = claim_owner_choice(r);
  ASSERT_TRUE(captured);
  EXPECT_EQ(*captured, 7u);
  // The counter stays at 7; advancing it again would make the choice just claimed look overtaken.
  EXPECT_EQ(r.command_counter->load(), 7u);
  // A captured generation is used up by the claim, so a later claim cannot take it a second time.
  EXPECT_FALSE(r.command_generation.has_value());
  EXPECT_EQ(consent_standing(r, testing::route()), "NONE");

  // A newer owner choice overtook this one while it waited.
  r.command_generation = 8;
  r.command_counter->store(9);
  auto overtaken = claim_owner_choice(r);
  ASSERT_FALSE(overtaken);
  EXPECT_EQ(overtaken.error(), "CONSENT_HOLD: newer owner choice is in effect");
  // The overtaken generation is dropped as well, but the choice stays at 7. With the counter at 9
  // the two differ, and consent is held.
  EXPECT_FALSE(r.command_generation.has_value());
  EXPECT_EQ(r.choice_generation, 7u);
  EXPECT_EQ(consent_standing(r, testing::route()), "CONSENT_HOLD");

  // The given generation is compared with the counter and not with r.choice_generation: 9 passes
  // while the choice is still 7, and fails once the counter reaches 10.
  EXPECT_TRUE(require_current_choice(r, 9));
  r.command_counter->fetch_add(1);
  EXPECT_EQ(require_current_choice(r, 9).error(), "CONSENT_HOLD: newer owner choice is in effect");
}

// The two checks are independent: an unknown key fails the first while the identifier can still be
// read, and a request that is not an object gives an error from both.
TEST(ConsentRequestChecks, KeysAndIdentifiers) {
  struct Case {
    const char* name;
    Json request;
    std::string keys;  // "" or the error
    std::string id;    // the identifier or the error
  };
  const Case kCases[] = {
      {"empty object", Json::object(), "", "RC_REQUIRED:thread_id"},
      {"not an object", Json::array({1}), "RC_INVALID_OWNER_REQUEST", "RC_REQUIRED:thread_id"},
      {"unknown key", Json{{"thread_id", "t"}, {"extra", 1}}, "RC_INVALID_OWNER_REQUEST", "t"},
      {"good", Json{{"thread_id", "t-1"}, {"route", nullptr}}, "", "t-1"},
      {"empty id", Json{{"thread_id", ""}}, "", "RC_REQUIRED:thread_id"},
      {"number id", Json{{"thread_id", 7}}, "", "RC_REQUIRED:thread_id"},
      {"256 characters", Json{{"thread_id", std::string(256, 'a')}}, "", std::string(256, 'a')},
      {"257 characters", Json{{"thread_id", std::string(257, 'a')}}, "", "RC_REQUIRED:thread_id"},
      {"256 two-byte characters", Json{{"thread_id", [] {
                                          std::string s;
                                          // Each pass adds one character of two UTF-8 bytes,
                                          // giving 256 characters in 512 bytes. The limit counts
                                          // characters, so this is accepted just as 256 plain
                                          // letters are.
                                          for (int i = 0; i < 256; ++i) s += "\xC3\xA9";
                                          return s;
                                        }()}},
       "", [] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "\xC3\xA9";
         return s;
       }()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto keys = check_request_keys(c.request, {"thread_id", "route"});
    EXPECT_EQ(keys ? std::string() : keys.error(), c.keys);
    auto id = required_identifier(c.request, "thread_id");
    EXPECT_EQ(id ? *id : id.error(), c.id);
  }
}

// Every row is refused by the gate; what varies is whether the refusal also marks a retry. That
// takes an eligible caller, a choice that is still current, no pending proof and stores that match
// memory.
TEST_F(ConsentTest, OnlyACleanEligibleRouteStaleRefusalMarksTheRetry) {
  struct Case {
    const char* name;
    std::function<void(Routing&)> change;
    bool eligible;
    Json house_guard;
    std::string want_error;
    bool want_marked;
  };
  const Case kCases[] = {
      {"eligible stale route", [](Routing&) {}, true, "LIVE", "ROUTE_STALE", true},
      {"not eligible", [](Routing&) {}, false, "LIVE", "ROUTE_STALE", false},
      {"newer owner choice", [](Routing& r) { r.command_counter->fetch_add(1); }, true, "LIVE", "ROUTE_STALE", false},
      {"pending proof", [&](Routing& r) { r.thread_grants = {testing::thread_grant(binding_, "t", "PENDING")}; },
       true, "LIVE", "ROUTE_STALE", false},
      {"stores differ from memory", [&](Routing& r) { r.owner_grants = {testing::forever_proof(binding_, 1)}; }, true,
       "LIVE", "ROUTE_STALE", false},
      {"House on hold", [](Routing&) {}, true, "HOLD", "HOUSE_ROUTING_HOLD", false},
  };
  // Differs from the House's route, so each row would be stale; the last one still reports the
  // House's hold, which takes precedence.
  const Json expected = testing::route("gen-old");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    house_.clear_requests();
    answer_with([&](const Json&, RoutingAnswer& a) {
      Json state = a.json()["house_state"];
      state["guard_state"] = c.house_guard;
      a.set("house_state", state);
    });
    Routing r = load();
    // Claimed before the change is applied, so the row that advances the counter makes this
    // generation outdated.
    auto generation = claim_owner_choice(r);
    ASSERT_TRUE(generation);
    c.change(r);
    r.once_route = expected;
    HouseExchange exchange(desktop());
    auto gate = gate_consent_route(r, exchange, expected, *generation, c.eligible);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error(), c.want_error);
    EXPECT_EQ(r.retry_available.has_value(), c.want_marked);
    if (c.want_marked) {
      // The mark starts as false, carries the claimed generation and raises the hold along with
      // it.
      EXPECT_EQ(*r.retry_available, false);
      EXPECT_EQ(r.retry_generation, *generation);
      EXPECT_TRUE(r.hold);
    }
    // The House's hold says nothing about the route being out of date, so in that case the ONCE
    // route is kept.
    EXPECT_EQ(r.once_route.has_value(), c.want_error != "ROUTE_STALE") << "a stale route drops ONCE";
    EXPECT_EQ(sent_schemas(), std::vector<std::string>{"RC_GET_STATE_V1"});
  }

  // The House's own route passes and changes nothing.
  answer_with([](const Json&, RoutingAnswer&) {});
  // The handler was replaced just above because the last row left the House's guard on HOLD, which
  // would refuse even a matching route.
  Routing r = load();
  auto generation = claim_owner_choice(r);
  HouseExchange exchange(desktop());
  EXPECT_TRUE(gate_consent_route(r, exchange, house_route_, *generation, true));
  EXPECT_FALSE(r.retry_available.has_value());
  EXPECT_FALSE(r.hold);
}

// The changes are made in memory after a load and are not saved, so a grant added here makes the
// stores differ.
TEST_F(ConsentTest, RetryEligibilityNeedsACurrentSoundUnheldState) {
  struct Case {
    const char* name;
    std::function<void(Routing&)> change;
    bool want;
  };
  const Case kCases[] = {
      {"clean", [](Routing&) {}, true},
      {"held", [](Routing& r) { r.hold = true; }, false},
      {"held with a confirmed marking of this choice", [](Routing& r) {
         // A hold normally rules out a retry. It is let through only when the marking is true and
         // its generation equals the current choice.
         r.hold = true;
         r.retry_available = true;
         r.retry_generation = r.choice_generation;
       }, true},
      {"held with a marking of an older choice", [](Routing& r) {
         r.hold = true;
         r.retry_available = true;
         // With a choice generation of 3 the marking would carry 8; the two do not match, so the
         // marking does not belong to this choice.
         r.retry_generation = r.choice_generation + 5;
       }, false},
      {"captured generation overtaken", [](Routing& r) {
         // The captured value equals the counter, which then moves one ahead, so this choice is no
         // longer the newest.
         r.command_generation = r.command_counter->load();
         r.command_counter->fetch_add(1);
       }, false},
      {"thread store unsound", [](Routing& r) { r.thread_store_ok = false; }, false},
      {"stores differ", [&](Routing& r) { r.owner_grants = {testing::forever_proof(binding_, 1)}; }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Routing r = load();
    c.change(r);
    EXPECT_EQ(retry_eligible(r), c.want);
  }
}

}  // namespace
}  // namespace tolva::routing
