// The state read against the fake House's routing endpoint: what the answer changes in the routing state.

#include "src/routing/state_view.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "tests/fakes/routing_answers.hpp"
#include "tests/house_http/house_http_support.hpp"
#include "tests/routing/routing_fixtures.hpp"

namespace tolva::routing {
namespace {

namespace fs = std::filesystem;
using tolva::testing::RoutingAnswer;

// Runs a paired desktop against the fake House, with a fresh routing store directory for each
// test. A test sets the House's answer with answer_with, takes its state from load(), changes
// fields in memory where the case needs it, and passes that state to read_routing_state.
class StateView : public house::testing::HouseHttpTest {
 protected:
  void SetUp() override {
    pair();
    fs::create_directory(dir_);
    ::chmod(dir_.c_str(), 0700);
    // The binding is built from two ids in the desktop's store, so it is computed after pair().
    // load() and the hand-made proofs share this value, so both speak of the same pairing.
    binding_ = routing_binding(desktop().store().device_id, desktop().store().house_id);
  }
  // The House answers every state read with a live OK answer changed by `change`.
  void answer_with(std::function<void(RoutingAnswer&)> change) {
    house_.set_routing_handler(RoutingAnswer::handler_of([change](const Json& request) {
      RoutingAnswer answer(request);
      change(answer);
      return answer;
    }));
  }
  Routing load() { return Routing::load(dir_, binding_, true); }

  // Declared before dir_, because members are initialised in declaration order and dir_ is built
  // from this one.
  tolva::testing::TempDir stores_;
  fs::path dir_ = stores_ / "route-receipts";
  std::string binding_;
};

Json with_member(Json object, const std::string& key, Json value) {
  object[key] = std::move(value);
  return object;
}

// The answer's House state with its lease in `state`.
Json with_lease(const RoutingAnswer& a, const char* state) {
  Json house_state = a.json()["house_state"];
  house_state["lease"]["state"] = state;
  return house_state;
}

TEST_F(StateView, TheRetryMarkingIsConfirmedOnlyWhenHeldConsentCouldBeTakenUpAgain) {
  struct Case {
    const char* name;
    std::function<void(RoutingAnswer&)> answer;
    std::function<void(Routing&)> state;
    // The marking expected after the read. It starts as false, so a read that left it alone would
    // match neither true nor an empty value; the last case, which starts without one, checks that
    // no marking is invented.
    std::optional<bool> want;
  };
  // Key and value are captured by copy because the returned lambda runs later, when the House
  // answers, and these parameters are gone by then.
  auto house_state = [](const std::string& key, Json value) {
    return [key, value](RoutingAnswer& a) { a.set("house_state", with_member(a.json()["house_state"], key, value)); };
  };
  // The first case meets the conditions for confirming. The others change one thing each, in the
  // House's answer or in the local state, and expect an empty marking.
  const Case kCases[] = {
      {"live House, held consent, stores match", [](RoutingAnswer&) {}, [](Routing&) {}, true},
      {"guard HOLD", house_state("guard_state", "HOLD"), [](Routing&) {}, std::nullopt},
      {"model not verified", house_state("model_id_verified", false), [](Routing&) {}, std::nullopt},
      {"lease STOPPED", [](RoutingAnswer& a) { a.set("house_state", with_lease(a, "STOPPED")); }, [](Routing&) {},
       std::nullopt},
      {"lease HOLD", [](RoutingAnswer& a) { a.set("house_state", with_lease(a, "HOLD")); }, [](Routing&) {},
       std::nullopt},
      {"store files differ from memory", [](RoutingAnswer&) {},
       [&](Routing& r) { r.owner_grants = {testing::forever_proof(binding_, 0)}; }, std::nullopt},
      {"consent not held", [](RoutingAnswer&) {}, [](Routing& r) { r.hold = false; }, std::nullopt},
      {"a newer owner choice", [](RoutingAnswer&) {}, [](Routing& r) { r.command_counter->fetch_add(1); },
       std::nullopt},
      {"outside routes off", [](RoutingAnswer&) {}, [](Routing& r) { r.outside_routes_enabled = false; }, std::nullopt},
      {"no marking stays absent", [](RoutingAnswer&) {}, [](Routing& r) { r.retry_available.reset(); }, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    answer_with(c.answer);
    Routing r = load();
    r.hold = true;  // held by a stale route, with the retry marked
    r.retry_available = false;
    // Applied after the common setup, since some cases undo part of it: one clears hold, another
    // removes the marking.
    c.state(r);
    HouseExchange exchange(desktop());
    auto panel = read_routing_state(r, exchange);
    ASSERT_TRUE(panel) << panel.error();
    EXPECT_EQ((*panel)["schema"], "ROUTING_PANEL_STATE_V1");
    EXPECT_TRUE(base::json_equal((*panel)["house_response"], exchange.house_answers.at(0)));
    EXPECT_EQ(r.retry_available, c.want);
    if (c.want) {
      EXPECT_EQ(r.retry_generation, r.choice_generation);
    }
    ASSERT_TRUE(r.last_house_state.has_value());
    EXPECT_TRUE(base::json_equal(*r.last_house_state, (*panel)["house_response"]["house_state"]));
  }
  const auto sent = house_.routing_requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["schema"], "RC_GET_STATE_V1");
}

// A HOLD lease drops the once route and gives the session a new generation. Thread grants stay
// ACTIVE, unlike under STOPPED. They were set in memory and not saved, so the missing thread file
// shows that the read wrote none.
TEST_F(StateView, AHeldLeaseStartsANewSessionAndLeavesThreadGrants) {
  answer_with([](RoutingAnswer& a) { a.set("house_state", with_lease(a, "HOLD")); });
  Routing r = load();
  r.once_route = testing::route();
  r.thread_grants = {testing::thread_grant(binding_, "t-1")};
  const std::string session = r.session_generation;
  HouseExchange exchange(desktop());
  auto panel = read_routing_state(r, exchange);
  ASSERT_TRUE(panel) << panel.error();
  EXPECT_NE(r.session_generation, session);
  EXPECT_TRUE(r.session_generation.starts_with("session-"));
  EXPECT_FALSE(r.once_route.has_value());
  EXPECT_EQ(r.thread_grants[0].proof.status, "ACTIVE");
  EXPECT_FALSE(fs::exists(dir_ / "routing_threads_v1.json")) << "nothing to save";
}

TEST_F(StateView, AStoppedLeaseRevokesTheActiveThreadGrantsDurably) {
  answer_with([](RoutingAnswer& a) { a.set("house_state", with_lease(a, "STOPPED")); });
  Routing r = load();
  r.thread_grants = {testing::thread_grant(binding_, "t-1"), testing::thread_grant(binding_, "t-2"),
                     testing::thread_grant(binding_, "t-3", "PENDING")};
  HouseExchange exchange(desktop());
  auto panel = read_routing_state(r, exchange);
  ASSERT_TRUE(panel) << panel.error();
  EXPECT_EQ(r.thread_grants[0].proof.status, "REVOKED");
  EXPECT_EQ(r.thread_grants[1].proof.status, "REVOKED");
  EXPECT_EQ(r.thread_grants[2].proof.status, "PENDING");
  // A second load reads the directory afresh, so equality here shows that the revocation reached
  // the file and not just this object.
  EXPECT_EQ(load().thread_grants, r.thread_grants) << "saved";

  // A save that cannot happen holds consent, and the read still answers.
  Routing held = load();
  // The loaded grants are already REVOKED. Setting one back to ACTIVE gives the next read
  // something to revoke, and so a save that the directory mode can make fail.
  held.thread_grants[0].proof.status = "ACTIVE";
  ::chmod(dir_.c_str(), 0750);
  ASSERT_TRUE(read_routing_state(held, exchange));
  EXPECT_TRUE(held.hold);
  EXPECT_EQ(held.thread_grants[0].proof.status, "REVOKED");
  ::chmod(dir_.c_str(), 0700);
}

TEST_F(StateView, AFailedExchangeOnlyWithdrawsTheRetryMarking) {
  // The House echoes another request id: the answer is refused as uncorrelated.
  answer_with([](RoutingAnswer& a) { a.set("request_id", "req-other"); });
  Routing r = load();
  r.retry_available = true;
  // Set so the test can tell that a failed exchange, unlike a held lease, keeps the once route and
  // the session.
  r.once_route = testing::route();
  const std::string session = r.session_generation;
  HouseExchange exchange(desktop());
  auto panel = read_routing_state(r, exchange);
  ASSERT_FALSE(panel);
  EXPECT_NE(panel.error().find("RC_ACK_REQUEST_MISMATCH"), std::string::npos) << panel.error();
  EXPECT_EQ(exchange.failure_code, "REQUEST_CORRELATION_MISMATCH");
  // Nothing was sent that could have changed the House, so the outcome of the failed read is not
  // in doubt.
  EXPECT_FALSE(exchange.failure_ambiguous);
  EXPECT_FALSE(exchange.mutation_sent);
  EXPECT_TRUE(exchange.house_answers.empty());
  EXPECT_FALSE(r.retry_available.has_value());
  EXPECT_FALSE(r.last_house_state.has_value());
  EXPECT_EQ(r.session_generation, session);
  EXPECT_TRUE(r.once_route.has_value());
}

TEST(HouseExchangeCodes, FailureTextsMapToTheirCodes) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The text after the prefix counts as well as the prefix: REFUSED with an RC_ code or a $. path
  // means a bad House response, while REFUSED with a plain word such as busy means the House is
  // unavailable. A receipt code gives RECEIPT_INVALID behind both PROTOCOL and LOCAL.
  const Case kCases[] = {
      {"PROTOCOL: RC_ACK_REQUEST_MISMATCH", "REQUEST_CORRELATION_MISMATCH"},
      {"PROTOCOL: RC_RECEIPT_ORDER", "RECEIPT_INVALID"},
      {"PROTOCOL: RC_BLOCKED_DISPATCH_CONFLICT", "HOUSE_RESPONSE_INVALID"},
      {"PROTOCOL: bad json", "HOUSE_RESPONSE_INVALID"},
      {"REFUSED: RC_SOMETHING", "HOUSE_RESPONSE_INVALID"},
      {"REFUSED: $.route", "HOUSE_RESPONSE_INVALID"},
      {"REFUSED: busy", "HOUSE_UNAVAILABLE"},
      {"HOUSE_OFFLINE: connect failed", "HOUSE_UNAVAILABLE"},
      {"LOCAL: RC_RECEIPT_SEQUENCE", "RECEIPT_INVALID"},
      {"REVOKED", "HOUSE_UNAVAILABLE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure_code_of(c.text), c.want);
  }
}

}  // namespace
}  // namespace tolva::routing
