// Consent revoke against the fake House: what is sent, when a proof becomes REVOKED, and the in-place
// fallback when the normal write fails.

#include "src/routing/consent_revoke.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "src/routing/consent_set.hpp"
#include "src/routing/consent_standing.hpp"
#include "tests/routing/consent_fixture.hpp"
#include "tests/support/lock_holder.hpp"

namespace tolva::routing {
namespace {

using testing::ConsentTest;
using tolva::testing::RoutingAnswer;

// Turns the fixture's OK answer into a HELD one and adds no receipt. A revoke answered this way
// still returns the answer rather than an error, but its proof has to stay REVOKE_PENDING.
void held(const Json&, RoutingAnswer& a) {
  a.set("status", "HELD");
  a.set("failure", Json{{"code", "HOUSE_HOLD"}, {"cloud_bytes_sent", false}});
}

// Each case stores the same three grants, revokes t-1 under a different House answer, then checks
// the returned error, the request sent, the reloaded store and the overrides in memory.
TEST_F(ConsentTest, ThreadRevokeSendsTheStoredGrantAndSettlesOnlyOnAMatchingReceipt) {
  struct Case {
    const char* name;
    std::function<void(const Json& request, RoutingAnswer&)> answer;
    // An empty string means the call returns an answer, not that the revoke settled: the HELD row
    // has no error and still ends REVOKE_PENDING.
    std::string want_error;
    const char* want_status;
  };
  const Case kCases[] = {
      {"acknowledged", [](const Json& q, RoutingAnswer& a) { acknowledge(q, a); }, "", "REVOKED"},
      {"HELD", held, "", "REVOKE_PENDING"},
      {"no revocation receipt", [](const Json&, RoutingAnswer&) {}, "REVOKE_ACK_MISMATCH", "REVOKE_PENDING"},
      {"receipt of another record",
       [](const Json& q, RoutingAnswer& a) {
         acknowledge(q, a);
         // The receipt has to be added before it can be bent. The expected error is the
         // acknowledgement mismatch and not the hash error, so this row tests the comparison of
         // the record id on a receipt whose digest still verifies.
         a.bend("ROUTE_CONSENT_REVOKED_V1", "consent_record_id", "consent-other");
       },
       "REVOKE_ACK_MISMATCH", "REVOKE_PENDING"},
      {"receipt of another scope",
       [](const Json& q, RoutingAnswer& a) {
         acknowledge(q, a);
         a.bend("ROUTE_CONSENT_REVOKED_V1", "revoked_scope", "FOREVER");
       },
       "REVOKE_ACK_MISMATCH", "REVOKE_PENDING"},
      {"receipt whose digest does not verify",
       [](const Json& q, RoutingAnswer& a) {
         acknowledge(q, a);
         // Changes the sequence from 41 to 42 and leaves the digest as it was, so the receipt
         // fails its own hash check although record, route and scope all match the request.
         a.bend_unsealed("ROUTE_CONSENT_REVOKED_V1", "journal_seq", 42);
       },
       "RC_RECEIPT_HASH_MISMATCH", "REVOKE_PENDING"},
  };
  const Json stored_route = testing::route("gen-1");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    house_.clear_requests();
    answer_with(c.answer);
    Routing r = load();
    // Two grants belong to t-1, one ACTIVE and one PENDING, with a t-2 grant between them. This
    // shows that the revoke covers every grant of the thread, whatever its status or position, and
    // touches no other thread.
    r.thread_grants = {testing::thread_grant(binding_, "t-1"), testing::thread_grant(binding_, "t-2"),
                       testing::thread_grant(binding_, "t-1", "PENDING")};
    ASSERT_TRUE(save_thread_store(r));
    // Copied before the call, because the revoke rewrites the grants in `r`. The first t-1 grant
    // is the one whose record is expected in the request and, afterwards, in both t-1 entries.
    const Json context = r.thread_grants[0].proof.context;
    // Set in every case to show that the one-time route is dropped even when the House does not
    // confirm the revoke.
    r.once_route = stored_route;
    HouseExchange exchange(desktop());
    // The command carries another route: the stored grant's route is the one sent.
    auto answer = revoke_thread_consent(r, exchange, Json{{"thread_id", "t-1"}, {"route", testing::route("gen-x")}});
    if (c.want_error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.want_error);
    }
    // One request in every case: a mismatched or held answer does not lead to a second attempt
    // within the same call.
    EXPECT_EQ(sent_schemas(), std::vector<std::string>{"RC_REVOKE_CONSENT_V1"});
    const Json sent = last_sent("RC_REVOKE_CONSENT_V1");
    EXPECT_TRUE(base::json_equal(sent["route"], stored_route));
    EXPECT_EQ(sent["revoked_scope"], "THIS_SESSION");
    EXPECT_EQ(sent["consent_record_id"], context["consent_record_id"]);
    EXPECT_EQ(sent["consent_record_sha256"], context["consent_record_sha256"]);

    // Read back from disk, so the statuses checked below are the ones a restart would see and not
    // just those in `r`.
    Routing after = load();
    ASSERT_EQ(after.thread_grants.size(), 3u);
    for (const ThreadGrant& grant : after.thread_grants) {
      if (grant.thread_id == "t-1") {
        EXPECT_EQ(grant.proof.status, c.want_status);
        EXPECT_TRUE(base::json_equal(grant.proof.context, context)) << "every grant of the thread gets one proof";
      } else {
        EXPECT_EQ(grant.proof.status, "ACTIVE");
      }
    }
    // The hold follows the proof and not the return value: the HELD case succeeds and still leaves
    // the hold on.
    EXPECT_EQ(r.hold, std::string(c.want_status) != "REVOKED");
    EXPECT_FALSE(r.once_route.has_value());
  }
}

// With no grant there is nothing to name to the House, so the call fails without sending. The
// local override is cleared all the same, and no hold is left behind.
TEST_F(ConsentTest, RevokingAThreadWithoutGrantsChangesOnlyTheOverrides) {
  Routing r = load();
  r.local_private = true;
  HouseExchange exchange(desktop());
  auto answer = revoke_thread_consent(r, exchange, Json{{"thread_id", "t-1"}, {"route", house_route_}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "RC_BAD_REVOKE_THREAD_NONE");
  EXPECT_FALSE(r.local_private);
  EXPECT_FALSE(r.hold);
  EXPECT_TRUE(house_.routing_requests().empty());
}

TEST_F(ConsentTest, ForeverRevokeReplacesTheRouteGrantsByOneRecord) {
  struct Case {
    const char* name;
    int grants;  // owner grants of the route before
  };
  const Case kCases[] = {{"no grant: a new record", 0}, {"one grant", 1}, {"three grants", 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    house_.clear_requests();
    // Filled by the handler while the revoke is still waiting for its answer. It shows that
    // REVOKE_PENDING was on disk before the House was asked, which a load after the call could not
    // prove.
    std::optional<Routing> on_disk_at_request;
    answer_with([&](const Json& request, RoutingAnswer& a) {
      on_disk_at_request = load();
      acknowledge(request, a);
    });
    Routing r = load();
    r.owner_generation = 3;
    const Proof other = new_decision_context(binding_, testing::route("gen-other"), "FOREVER", 2);
    // The other route's grant takes index 0, so the grants of the revoked route start at index 1
    // both before and after the call.
    r.owner_grants = {Proof{other.context, "ACTIVE"}};
    // Only the three-grant case reaches i == 1, giving ACTIVE, PENDING, ACTIVE. The single grant
    // is ACTIVE.
    for (int i = 0; i < c.grants; ++i) r.owner_grants.push_back(testing::forever_proof(binding_, 3, i == 1 ? "PENDING" : "ACTIVE"));
    ASSERT_TRUE(save_owner_store(r));
    const std::optional<Json> first =
        c.grants > 0 ? std::optional<Json>(r.owner_grants[1].context) : std::nullopt;
    HouseExchange exchange(desktop());
    auto answer = revoke_standing_consent(r, exchange, Json{{"route", house_route_}});
    ASSERT_TRUE(answer) << answer.error();

    ASSERT_TRUE(on_disk_at_request.has_value());
    // Two is the result for every case: the other route's grant plus one record. Three grants
    // shrink from four entries to two, and no grant grows from one entry to two.
    ASSERT_EQ(on_disk_at_request->owner_grants.size(), 2u);
    EXPECT_EQ(on_disk_at_request->owner_grants[1].status, "REVOKE_PENDING");
    const Json sent = last_sent("RC_REVOKE_CONSENT_V1");
    EXPECT_EQ(sent["revoked_scope"], "FOREVER");
    const Json& revoked = on_disk_at_request->owner_grants[1].context;
    EXPECT_EQ(sent["consent_record_id"], revoked["consent_record_id"]);
    if (first) {
      // With several grants the first one's context survives as the single record, so the House is
      // asked about a record id that was already stored.
      EXPECT_TRUE(base::json_equal(revoked, *first));
    } else {
      EXPECT_EQ(revoked["owner_store_generation"], 3) << "the generation is not increased";
    }
    Routing after = load();
    EXPECT_EQ(after.owner_grants[0].status, "ACTIVE") << "another route's grant stays";
    EXPECT_EQ(after.owner_grants[1].status, "REVOKED");
    EXPECT_EQ(after.owner_generation, 3u);
    EXPECT_EQ(sent_schemas(), std::vector<std::string>{"RC_REVOKE_CONSENT_V1"});
  }
}

TEST_F(ConsentTest, AnUnconfirmedRevokeBlocksSetsUntilARepeatedRevokeIsAcknowledged) {
  answer_with(held);
  Routing r = load();
  r.owner_grants = {testing::forever_proof(binding_, 1)};
  r.owner_generation = 1;
  ASSERT_TRUE(save_owner_store(r));
  const Json record_id = r.owner_grants[0].context["consent_record_id"];
  HouseExchange exchange(desktop());
  auto answer = revoke_standing_consent(r, exchange, Json{{"scope", "FOREVER"}, {"route", house_route_}});
  ASSERT_TRUE(answer) << answer.error();
  // HELD reaches the caller as a normal answer, so a caller must read the status and not take
  // success as proof of revocation.
  EXPECT_EQ((*answer)["status"], "HELD");
  EXPECT_EQ(consent_standing(r, house_route_), "CONSENT_HOLD");

  // From here the House would acknowledge anything, so the refusals below can only come from the
  // stored REVOKE_PENDING proof.
  answer_with([](const Json& q, RoutingAnswer& a) { acknowledge(q, a); });
  // The pending revoke sits in the owner store, yet it blocks a thread set as well as a forever
  // set.
  for (bool thread_set : {false, true}) {
    SCOPED_TRACE(thread_set ? "THIS_THREAD" : "FOREVER");
    house_.clear_requests();
    // A fresh load per set shows that the block survives a restart and does not depend on the hold
    // flag in the old `r`.
    Routing restarted = load();
    auto set = thread_set ? set_thread_consent(restarted, exchange, Json{{"thread_id", "t-1"}, {"route", house_route_}})
                          : set_forever_consent(restarted, exchange, Json{{"scope", "FOREVER"}, {"route", house_route_}});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "CONSENT_HOLD: revoke reconciliation required");
    EXPECT_TRUE(house_.routing_requests().empty());
  }

  house_.clear_requests();
  Routing restarted = load();
  ASSERT_TRUE(revoke_standing_consent(restarted, exchange, Json{{"route", house_route_}}));
  EXPECT_EQ(last_sent("RC_REVOKE_CONSENT_V1")["consent_record_id"], record_id) << "the same record is sent again";
  EXPECT_EQ(load().owner_grants.at(0).status, "REVOKED");
  EXPECT_FALSE(restarted.hold);
  // Run on the same object that did the revoke: once it is acknowledged, a new consent for the
  // route is accepted without another reload.
  ASSERT_TRUE(set_forever_consent(restarted, exchange, Json{{"scope", "FOREVER"}, {"route", house_route_}}));
}

TEST_F(ConsentTest, RevokeRequestChecks) {
  struct Case {
    const char* name;
    bool thread;
    Json request;
    std::string want;
  };
  const Case kCases[] = {
      {"scope other than FOREVER", false, Json{{"scope", "THIS_THREAD"}, {"route", testing::route()}},
       "RC_BAD_REVOKE_SCOPE"},
      {"unknown key", false, Json{{"route", testing::route()}, {"thread_id", "t"}}, "RC_INVALID_OWNER_REQUEST"},
      {"route that is not a route", false, Json{{"route", "SOL"}}, "RC_SCHEMA_MISMATCH:route"},
      {"thread id current", true, Json{{"thread_id", "current"}, {"route", testing::route()}},
       "THIS_THREAD_STABLE_ID_REQUIRED"},
      {"thread id missing", true, Json{{"route", testing::route()}}, "RC_REQUIRED:thread_id"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Routing r = load();
    // The counter is read before the call and compared after it, so a malformed request must be
    // refused without using up a command number or reaching the House.
    const std::uint64_t counter = r.command_counter->load();
    HouseExchange exchange(desktop());
    auto answer = c.thread ? revoke_thread_consent(r, exchange, c.request) : revoke_standing_consent(r, exchange, c.request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.want);
    EXPECT_EQ(r.command_counter->load(), counter) << "refused before the claim";
    EXPECT_TRUE(house_.routing_requests().empty());
  }
}

TEST_F(ConsentTest, AFailedRevokeWriteFallsBackInPlaceAndKeepsItsError) {
  struct Case {
    const char* name;
    bool store_open_to_others;  // the file itself is out of custody: the in-place rewrite refuses too
    // A prefix of the error, not the whole text.
    std::string want;
    const char* on_disk;  // the owner grant's status on disk when the House is asked, and afterwards
  };
  const Case kCases[] = {
      // Another writer holds the store lock: the normal save fails, the in-place rewrite takes no lock.
      {"lock held", false, "CONSENT_STORE_HOLD:", "REVOKE_PENDING"},
      {"store file readable by others", true,
       "CONSENT_STORE_HOLD:REVOCATION_NOT_DURABLE:REVOCATION_DENIAL_STORE_UNSAFE", "ACTIVE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    house_.clear_requests();
    // Removes the REVOKE_PENDING record left by the previous case, so each case starts from an
    // empty owner store.
    std::filesystem::remove(dir_ / "routing_owner_v1.json");
    Routing r = load();
    r.owner_grants = {testing::forever_proof(binding_, 1)};
    r.owner_generation = 1;
    // Has to come before the lock is taken or the mode is changed, since either would make this
    // save fail too.
    ASSERT_TRUE(save_owner_store(r));
    std::optional<std::string> on_disk_at_request;  // the store's text: it may be out of custody then
    answer_with([&](const Json& request, RoutingAnswer& a) {
      on_disk_at_request = tolva::testing::read_file(dir_ / "routing_owner_v1.json");
      acknowledge(request, a);
    });
    std::optional<tolva::testing::LockHolder> lock;
    if (c.store_open_to_others) {
      ::chmod((dir_ / "routing_owner_v1.json").c_str(), 0644);
    } else {
      lock.emplace(dir_ / ".routing.lock");
      // If the lock were not really held, the normal save would succeed and the fallback would
      // never run.
      ASSERT_TRUE(lock->holding());
    }
    HouseExchange exchange(desktop());
    auto answer = revoke_standing_consent(r, exchange, Json{{"route", house_route_}});
    lock.reset();
    ::chmod((dir_ / "routing_owner_v1.json").c_str(), 0600);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with(c.want)) << answer.error();
    // The first case's prefix also matches the second case's error, so this check is what tells a
    // successful in-place rewrite from a failed one.
    EXPECT_EQ(answer.error().find("REVOCATION_NOT_DURABLE") != std::string::npos, c.store_open_to_others)
        << answer.error();
    ASSERT_TRUE(on_disk_at_request.has_value());
    // The quotes make the match exact, so a status that is only part of a longer one is not found.
    EXPECT_NE(on_disk_at_request->find(std::string("\"") + c.on_disk + "\""), std::string::npos)
        << *on_disk_at_request;
    EXPECT_EQ(load().owner_grants.at(0).status, c.on_disk);
    // In the second case disk and memory differ: the file still says ACTIVE while `r` says
    // REVOKE_PENDING and keeps the hold.
    EXPECT_EQ(r.owner_grants.at(0).status, "REVOKE_PENDING") << "an acknowledged revoke is not settled";
    EXPECT_TRUE(r.hold);
    // The House is asked even when neither write succeeded, so a local storage failure does not
    // keep the revocation from reaching it.
    EXPECT_EQ(sent_schemas(), std::vector<std::string>{"RC_REVOKE_CONSENT_V1"});
  }
}

}  // namespace
}  // namespace tolva::routing
