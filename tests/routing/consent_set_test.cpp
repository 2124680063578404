// Consent set against the fake House: write order, acknowledgement, route-stale refusal, and the rules
// that keep a set from running over an unconfirmed revoke.

#include "src/routing/consent_set.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "src/routing/consent_standing.hpp"
#include "src/routing/consent_state.hpp"
#include "tests/routing/consent_fixture.hpp"

namespace tolva::routing {
namespace {

using testing::ConsentTest;
using tolva::testing::RoutingAnswer;

// The two request shapes differ: a FOREVER request names its scope, while a thread request carries
// a thread_id and no scope.
Json forever(const Json& route) { return Json{{"scope", "FOREVER"}, {"route", route}}; }
Json thread(const std::string& id, const Json& route) { return Json{{"thread_id", id}, {"route", route}}; }

// Proves the write order by reading the store from inside the House handler. A crash between
// request and answer must leave a PENDING proof on disk, never a grant the House may know of and
// the owner store does not.
TEST_F(ConsentTest, ForeverSetWritesPendingBeforeAskingAndActiveAfterTheAcknowledgement) {
  std::optional<Routing> on_disk_at_request;
  answer_with([&](const Json& request, RoutingAnswer& a) {
    // load() reads the files at the moment the House receives the set, so this is the state on
    // disk and not the one held in r.
    if (request["schema"] == "RC_SET_CONSENT_V1") on_disk_at_request = load();
    acknowledge(request, a);
  });
  Routing r = load();
  // Generation 4 goes with an existing grant of the same route, so the set has to replace that
  // grant and write generation 5.
  r.owner_grants = {testing::forever_proof(binding_, 0)};  // an ACTIVE grant of the same route, replaced
  r.owner_generation = 4;
  ASSERT_TRUE(save_owner_store(r));
  // Both are set beforehand so that the checks after the set can show that a confirmed FOREVER
  // clears them.
  r.once_route = house_route_;
  r.local_private = true;
  HouseExchange exchange(desktop());
  auto answer = set_forever_consent(r, exchange, forever(house_route_));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["status"], "OK");

  ASSERT_TRUE(on_disk_at_request.has_value());
  // One entry, not two: the PENDING proof has taken the place of the ACTIVE one before the House
  // has answered.
  ASSERT_EQ(on_disk_at_request->owner_grants.size(), 1u);
  EXPECT_EQ(on_disk_at_request->owner_grants[0].status, "PENDING");
  EXPECT_EQ(on_disk_at_request->owner_generation, 5u);

  Routing after = load();
  ASSERT_EQ(after.owner_grants.size(), 1u);
  EXPECT_EQ(after.owner_grants[0].status, "ACTIVE");
  // Activation changes the status only. The context is the one the House was asked about, and the
  // generation stays at 5 because the second write does not advance it.
  EXPECT_TRUE(base::json_equal(after.owner_grants[0].context, on_disk_at_request->owner_grants[0].context));
  EXPECT_EQ(after.owner_generation, 5u);
  EXPECT_FALSE(r.hold);
  EXPECT_FALSE(r.once_route.has_value());
  EXPECT_FALSE(r.local_private);
  EXPECT_EQ(consent_standing(r, house_route_), "FOREVER");

  // The state read comes first because the route has to match the House before a set is sent.
  EXPECT_EQ(sent_schemas(), (std::vector<std::string>{"RC_GET_STATE_V1", "RC_SET_CONSENT_V1"}));
  const Json sent = last_sent("RC_SET_CONSENT_V1");
  const Json& context = after.owner_grants[0].context;
  EXPECT_EQ(sent["scope"], "FOREVER");
  // A FOREVER set is tied to the owner store generation and leaves session_generation null; a
  // thread set does the reverse.
  EXPECT_EQ(sent["owner_store_generation"], 5);
  EXPECT_TRUE(sent["session_generation"].is_null());
  EXPECT_EQ(sent["consent_record_id"], context["consent_record_id"]);
  EXPECT_EQ(sent["consent_record_sha256"], context["consent_record_sha256"]);
  EXPECT_TRUE(base::json_equal(sent["route"], house_route_));
}

// Each row changes one detail of the House's answer to the set. An answer that does not
// acknowledge exactly this record, scope and route leaves the proof PENDING and consent held.
TEST_F(ConsentTest, AnOkAnswerCountsOnlyWhenItAcknowledgesTheGrant) {
  struct Case {
    const char* name;
    // A null function stands for a House that answers the set with 503.
    std::function<void(const Json& request, RoutingAnswer&)> set_answer;
    std::string want_error;  // "" for an answer
    const char* want_status;
    const char* want_failure_code;  // of the exchange
  };
  const Json other = testing::route("gen-other");
  // An empty want_error with no failure code expects an answer, while an empty want_error with a
  // failure code expects a refusal whose text is not checked. The row with the broken digest gives
  // both and checks both.
  const Case kCases[] = {
      {"acknowledged", [](const Json& q, RoutingAnswer& a) { acknowledge(q, a); }, "", "ACTIVE", nullptr},
      {"the House reports another active route",
       [&](const Json& q, RoutingAnswer& a) {
         // Starts from a full acknowledgement, so the altered route is the only thing that can
         // cause the mismatch.
         acknowledge(q, a);
         Json state = a.json()["house_state"];
         state["active_route"] = other;
         a.set("house_state", state);
       },
       "CONSENT_ACK_MISMATCH", "PENDING", nullptr},
      {"no grant receipt", [](const Json&, RoutingAnswer&) {}, "CONSENT_ACK_MISMATCH", "PENDING", nullptr},
      {"grant of another record",
       [](const Json& q, RoutingAnswer& a) {
         acknowledge(q, a);
         // A receipt changed by bend still passes the exchange, so failure_code stays unset and
         // the refusal comes from comparing the receipt with the grant that was asked for.
         a.bend("ROUTE_CONSENT_GRANTED_V1", "consent_record_id", "consent-other");
       },
       "CONSENT_ACK_MISMATCH", "PENDING", nullptr},
      {"grant of another scope",
       [](const Json& q, RoutingAnswer& a) {
         acknowledge(q, a);
         a.bend("ROUTE_CONSENT_GRANTED_V1", "scope", "THIS_SESSION");
       },
       "CONSENT_ACK_MISMATCH", "PENDING", nullptr},
      {"grant for another route",
       [&](const Json& q, RoutingAnswer& a) {
         acknowledge(q, a);
         a.bend("ROUTE_CONSENT_GRANTED_V1", "route", other);
       },
       "CONSENT_ACK_MISMATCH", "PENDING", nullptr},
      {"grant whose digest does not verify",
       [](const Json& q, RoutingAnswer& a) {
         acknowledge(q, a);
         // Here the digest no longer fits the content, so the exchange rejects the receipt itself
         // and sets RECEIPT_INVALID before any comparison with the grant.
         a.bend_unsealed("ROUTE_CONSENT_GRANTED_V1", "occurred_at_utc", "2026-01-02T03:04:06Z");
       },
       "RC_RECEIPT_HASH_MISMATCH", "PENDING", "RECEIPT_INVALID"},
      {"HELD answer",
       [](const Json&, RoutingAnswer& a) {
         // HELD is a valid answer and not an error: the caller gets it back, and the proof simply
         // stays PENDING.
         a.set("status", "HELD");
         a.set("failure", Json{{"code", "HOUSE_HOLD"}, {"cloud_bytes_sent", false}});
       },
       "", "PENDING", nullptr},
      {"House unreachable for the set", nullptr, "", "PENDING", "HOUSE_UNAVAILABLE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, because sent_schemas() is compared with the whole list of requests at the
    // end of the loop body.
    house_.clear_requests();
    answer_with([&](const Json& request, RoutingAnswer& a) {
      // Other requests keep the default answer; the state read must succeed or the set would never
      // be sent.
      if (request["schema"] == "RC_SET_CONSENT_V1" && c.set_answer) c.set_answer(request, a);
    });
    if (!c.set_answer) {
      // Replaces the handler installed above. The state read still gets a 200 so that the failure
      // falls on the set alone.
      house_.set_routing_handler([this](const Json& request) {
        if (request["schema"] == "RC_SET_CONSENT_V1") return tolva::testing::FakeHouse::Answer{503, "busy"};
        RoutingAnswer a(request);
        return tolva::testing::FakeHouse::Answer{200, a.text()};
      });
      // This handler builds its answer from the request alone, so the requested route has to be
      // the sample route for the state read to match it.
      house_route_ = tolva::testing::sample_route();
    }
    // Removes the proof written by the case before, which is PENDING in most rows and would hold
    // consent from the start.
    std::filesystem::remove(dir_ / "routing_owner_v1.json");
    Routing r = load();
    HouseExchange exchange(desktop());
    auto answer = set_forever_consent(r, exchange, forever(house_route_));
    if (c.want_error.empty() && c.want_failure_code == nullptr) {
      ASSERT_TRUE(answer) << answer.error();
    } else if (!c.want_error.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.want_error);
    } else {
      EXPECT_FALSE(answer);
    }
    EXPECT_EQ(exchange.failure_code.value_or(""), c.want_failure_code ? c.want_failure_code : "");
    Routing after = load();
    ASSERT_EQ(after.owner_grants.size(), 1u);
    EXPECT_EQ(after.owner_grants[0].status, c.want_status);
    // Anything short of ACTIVE must leave the hold raised in memory.
    EXPECT_EQ(r.hold, std::string(c.want_status) != "ACTIVE");
    // Standing is taken from the reloaded state, so a PENDING proof must hold consent after a
    // restart too, not just in the r that made the request.
    EXPECT_EQ(consent_standing(after, house_route_), c.want_status == std::string("ACTIVE") ? "FOREVER" : "CONSENT_HOLD");
    // Both requests went out in every case, which shows that the outcome was decided by the answer
    // to the set and not by an earlier check.
    EXPECT_EQ(sent_schemas(), (std::vector<std::string>{"RC_GET_STATE_V1", "RC_SET_CONSENT_V1"}));
  }
}

// The state read passes and the House then refuses the set as stale. If retry was possible
// beforehand, the new proof is settled as REVOKED and the retry is marked; otherwise the proof
// stays PENDING and nothing is marked.
TEST_F(ConsentTest, ACleanRouteStaleRefusalRevokesTheNewProofAndMarksTheRetry) {
  const Json moved = testing::route("gen-moved");
  struct Case {
    const char* name;
    bool thread_set;
    bool eligible;
    const char* want_status;
  };
  const Case kCases[] = {
      {"FOREVER, eligible", false, true, "REVOKED"},
      {"FOREVER, held beforehand", false, false, "PENDING"},
      {"THIS_THREAD, eligible", true, true, "REVOKED"},
      {"THIS_THREAD, held beforehand", true, false, "PENDING"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both stores go, since the cases alternate between them: the PENDING owner proof left by the
    // second case would make the third one ineligible.
    std::filesystem::remove(dir_ / "routing_owner_v1.json");
    std::filesystem::remove(dir_ / "routing_threads_v1.json");
    house_.clear_requests();
    answer_with([&](const Json& request, RoutingAnswer& a) {
      if (request["schema"] == "RC_SET_CONSENT_V1") refuse_route_stale(a, moved);
    });
    Routing r = load();
    // The hold flag raised before the set is what makes a case ineligible.
    r.hold = !c.eligible;
    HouseExchange exchange(desktop());
    auto answer = c.thread_set ? set_thread_consent(r, exchange, thread("t-1", house_route_))
                               : set_forever_consent(r, exchange, forever(house_route_));
    ASSERT_TRUE(answer) << answer.error();
    // The refusal comes back as an answer with status BLOCKED, so callers must read the status and
    // not just test for an error.
    EXPECT_EQ((*answer)["status"], "BLOCKED");
    Routing after = load();
    const std::string status =
        c.thread_set ? after.thread_grants.at(0).proof.status : after.owner_grants.at(0).status;
    EXPECT_EQ(status, c.want_status);
    // Consent is held in both outcomes; a revoked proof does not lift the hold.
    EXPECT_TRUE(r.hold);
    // Presence of the optional is the mark, and its value is a separate matter: a new mark holds
    // false and is bound to the current choice generation.
    EXPECT_EQ(r.retry_available.has_value(), c.eligible);
    if (c.eligible) {
      EXPECT_FALSE(*r.retry_available);
      EXPECT_EQ(r.retry_generation, r.choice_generation);
    }
    EXPECT_EQ(sent_schemas(), (std::vector<std::string>{"RC_GET_STATE_V1", "RC_SET_CONSENT_V1"}));
  }
}

// Each row must be refused with no traffic at all, not even a state read. The claimed column tells
// how far the set got: only the malformed route is found after the owner choice was claimed, so
// only that row must end held.
TEST_F(ConsentTest, BadRequestsAndUnconfirmedRevokesStopASetBeforeTheHouse) {
  struct Case {
    const char* name;
    std::function<void(Routing&)> state;
    bool thread_set;
    Json request;
    std::string want;
    bool claimed;  // the owner choice was claimed (and consent held) before the refusal
  };
  const Json route = testing::route();
  const Case kCases[] = {
      {"FOREVER with another scope", [](Routing&) {}, false, Json{{"scope", "ONCE"}, {"route", route}},
       "RC_BAD_STANDING_SCOPE", false},
      {"FOREVER without scope", [](Routing&) {}, false, Json{{"route", route}}, "RC_REQUIRED:scope", false},
      {"FOREVER with an unknown key", [](Routing&) {}, false, Json{{"scope", "FOREVER"}, {"x", 1}},
       "RC_INVALID_OWNER_REQUEST", false},
      {"thread id current", [](Routing&) {}, true, Json{{"thread_id", "current"}, {"route", route}},
       "THIS_THREAD_STABLE_ID_REQUIRED", false},
      {"REVOKE_PENDING owner proof blocks FOREVER",
       [&](Routing& r) { r.owner_grants = {testing::forever_proof(binding_, 1, "REVOKE_PENDING")}; }, false,
       forever(route), "CONSENT_HOLD: revoke reconciliation required", false},
      {"REVOKE_PENDING thread grant blocks THIS_THREAD",
       [&](Routing& r) { r.thread_grants = {testing::thread_grant(binding_, "t-7", "REVOKE_PENDING")}; }, true,
       thread("t-1", route), "CONSENT_HOLD: revoke reconciliation required", false},
      {"owner folder group-readable", [&](Routing&) { ::chmod(dir_.c_str(), 0750); }, false, forever(route),
       "CONSENT_HOLD: revoke reconciliation required", false},
      {"a newer owner choice waits",
       [](Routing& r) {
         // With the counter at 0, this choice captures 1 while the counter moves on to 2. The
         // captured value is then behind, and the claim is refused.
         r.command_generation = r.command_counter->load() + 1;
         r.command_counter->fetch_add(2);
       },
       false, forever(route), "CONSENT_HOLD: newer owner choice is in effect", false},
      {"route that is not a route", [](Routing&) {}, false, Json{{"scope", "FOREVER"}, {"route", Json{{"brain", 1}}}},
       "RC_SCHEMA_MISMATCH:route", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    house_.clear_requests();
    Routing r = load();
    c.state(r);
    // Saved so that disk and memory agree. The folder case has no grants, so nothing is written
    // while the folder is open to the group.
    if (!r.owner_grants.empty()) {
      ASSERT_TRUE(save_owner_store(r));
    }
    if (!r.thread_grants.empty()) {
      ASSERT_TRUE(save_thread_store(r));
    }
    const auto owners = r.owner_grants;
    HouseExchange exchange(desktop());
    // The folder mode is put back straight after the call, ahead of the assertions, because a
    // failing ASSERT returns and would leave the folder group-readable.
    auto answer = c.thread_set ? set_thread_consent(r, exchange, c.request) : set_forever_consent(r, exchange, c.request);
    ::chmod(dir_.c_str(), 0700);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.want);
    EXPECT_TRUE(house_.routing_requests().empty()) << "nothing reaches the House";
    // A refused set must not leave a new or changed proof in memory.
    EXPECT_EQ(r.owner_grants, owners);
    if (c.claimed) {
      EXPECT_TRUE(r.hold);
    }
    std::filesystem::remove(dir_ / "routing_owner_v1.json");
    std::filesystem::remove(dir_ / "routing_threads_v1.json");
  }
}

// The House grants the consent correctly, but the counter moves before its answer is used. The
// grant must not become ACTIVE over the newer choice, so the set fails and the proof stays
// PENDING.
TEST_F(ConsentTest, ANewerOwnerChoiceDuringTheExchangeLeavesTheProofPending) {
  Routing r = load();
  // The copy points to the same counter as r, so the handler can advance it without touching r
  // while the set is using it.
  const Counter counter = r.command_counter;
  answer_with([&](const Json& request, RoutingAnswer& a) {
    acknowledge(request, a);
    if (request["schema"] == "RC_SET_CONSENT_V1") counter->fetch_add(1);  // the owner chose again meanwhile
  });
  HouseExchange exchange(desktop());
  auto answer = set_forever_consent(r, exchange, forever(house_route_));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "CONSENT_HOLD: newer owner choice is in effect");
  EXPECT_EQ(load().owner_grants.at(0).status, "PENDING");
  EXPECT_TRUE(r.hold);
}

// A thread set narrows a FOREVER consent for the same route, so the wider grant has to be revoked
// at the House before the narrower one is asked for.
TEST_F(ConsentTest, ThisThreadFirstRevokesForeverForTheSameRoute) {
  Routing r = load();
  r.owner_grants = {testing::forever_proof(binding_, 1)};
  r.owner_generation = 1;
  ASSERT_TRUE(save_owner_store(r));
  // Copied now, because the set changes the proof in r and the revoke must be compared with the
  // original record.
  const Json forever_context = r.owner_grants[0].context;
  r.current_thread_id = "t-1";
  HouseExchange exchange(desktop());
  auto answer = set_thread_consent(r, exchange, thread("t-1", house_route_));
  ASSERT_TRUE(answer) << answer.error();
  // The revoke comes even before the state read, so no new grant is requested while FOREVER is
  // still in force.
  EXPECT_EQ(sent_schemas(),
            (std::vector<std::string>{"RC_REVOKE_CONSENT_V1", "RC_GET_STATE_V1", "RC_SET_CONSENT_V1"}));
  const Json revoke = last_sent("RC_REVOKE_CONSENT_V1");
  EXPECT_EQ(revoke["revoked_scope"], "FOREVER");
  EXPECT_EQ(revoke["consent_record_id"], forever_context["consent_record_id"]);
  const Json set = last_sent("RC_SET_CONSENT_V1");
  // The House knows a thread's consent as THIS_SESSION, bound to a generation derived from the
  // binding and the thread id instead of the owner store generation.
  EXPECT_EQ(set["scope"], "THIS_SESSION");
  EXPECT_EQ(set["session_generation"], thread_session_generation(binding_, "t-1"));
  EXPECT_TRUE(set["owner_store_generation"].is_null());

  Routing after = load();
  EXPECT_EQ(after.owner_grants.at(0).status, "REVOKED");
  ASSERT_EQ(after.thread_grants.size(), 1u);
  EXPECT_EQ(after.thread_grants[0].proof.status, "ACTIVE");
  // Built from r and not from the reloaded copy, so it also shows that the set left the memory
  // state free of a hold.
  Json value = consent_state_value(r, std::nullopt, true);
  EXPECT_EQ(value["current_consent"], "THIS_THREAD");
  EXPECT_EQ(value["thread_consent"], "ACTIVE");
  EXPECT_EQ(value["consent_hold"], false);
  EXPECT_TRUE(base::json_equal(value["house_state"]["active_route"], house_route_));
}

// When the House holds the revoke, its answer is returned in place of a set answer. The set stops
// after one request, FOREVER is left REVOKE_PENDING and no thread proof is written.
TEST_F(ConsentTest, ThisThreadStopsWhenTheForeverRevokeIsNotConfirmed) {
  answer_with([](const Json& request, RoutingAnswer& a) {
    if (request["schema"] == "RC_REVOKE_CONSENT_V1") {
      a.set("status", "HELD");
      a.set("failure", Json{{"code", "HOUSE_HOLD"}, {"cloud_bytes_sent", false}});
    }
  });
  Routing r = load();
  r.owner_grants = {testing::forever_proof(binding_, 1)};
  r.owner_generation = 1;
  ASSERT_TRUE(save_owner_store(r));
  HouseExchange exchange(desktop());
  auto answer = set_thread_consent(r, exchange, thread("t-1", house_route_));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["status"], "HELD");
  EXPECT_EQ(sent_schemas(), std::vector<std::string>{"RC_REVOKE_CONSENT_V1"});
  Routing after = load();
  EXPECT_EQ(after.owner_grants.at(0).status, "REVOKE_PENDING");
  EXPECT_TRUE(after.thread_grants.empty());
}

// The thread id is the key. Both t-1 entries, ACTIVE and REVOKED, are dropped and the new proof is
// appended, so three entries become two with t-2 first. A PENDING proof of another thread does not
// block the set as a REVOKE_PENDING one would.
TEST_F(ConsentTest, ASetReplacesItsOwnKeyAndKeepsOtherPendingProofs) {
  Routing r = load();
  r.thread_grants = {testing::thread_grant(binding_, "t-1"), testing::thread_grant(binding_, "t-2", "PENDING"),
                     testing::thread_grant(binding_, "t-1", "REVOKED")};
  ASSERT_TRUE(save_thread_store(r));
  HouseExchange exchange(desktop());
  auto answer = set_thread_consent(r, exchange, thread("t-1", house_route_));
  ASSERT_TRUE(answer) << answer.error();
  Routing after = load();
  ASSERT_EQ(after.thread_grants.size(), 2u);
  EXPECT_EQ(after.thread_grants[0].thread_id, "t-2");
  EXPECT_EQ(after.thread_grants[0].proof.status, "PENDING");
  EXPECT_EQ(after.thread_grants[1].thread_id, "t-1");
  EXPECT_EQ(after.thread_grants[1].proof.status, "ACTIVE");
  EXPECT_TRUE(r.hold) << "the other thread's pending proof still holds consent";
}

}  // namespace
}  // namespace tolva::routing
