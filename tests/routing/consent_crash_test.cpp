// A consent set killed between its local PENDING write and the House's answer: a real child process runs
// the set against the fake House and is killed with SIGKILL while the House holds the answer back.
// After the restart consent is held, never silently active and never lost. The child is a fresh exec of
// this program: this process runs the fake House's threads.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "src/routing/consent_revoke.hpp"
#include "src/routing/consent_set.hpp"
#include "src/routing/consent_standing.hpp"
#include "src/routing/consent_state.hpp"
#include "tests/routing/consent_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/test_child.hpp"

namespace tolva::routing {
namespace {

using testing::ConsentTest;
using tolva::testing::RoutingAnswer;
using tolva::testing::eventually;
using tolva::testing::test_child_parameter;

constexpr const char* kDesktopVariable = "TOLVA_CONSENT_CRASH_DESKTOP";
constexpr const char* kRoutingVariable = "TOLVA_CONSENT_CRASH_ROUTING";
constexpr const char* kBindingVariable = "TOLVA_CONSENT_CRASH_BINDING";
constexpr const char* kRequestVariable = "TOLVA_CONSENT_CRASH_REQUEST";
constexpr const char* kThreadSetVariable = "TOLVA_CONSENT_CRASH_THREAD_SET";

// The child's part: sets the consent against the fake House, from the stores the parent made.
TEST(ConsentCrashChild, DISABLED_Set) {
  const auto folder = test_child_parameter(kDesktopVariable);
  const auto routing = test_child_parameter(kRoutingVariable);
  const auto binding = test_child_parameter(kBindingVariable);
  const auto request_text = test_child_parameter(kRequestVariable);
  const auto thread_set = test_child_parameter(kThreadSetVariable);
  ASSERT_TRUE(folder && routing && binding && request_text && thread_set);
  auto desktop = house::Desktop::open(*folder);
  if (!desktop) ::_exit(2);
  auto request = base::parse_json(*request_text);
  if (!request) ::_exit(2);
  Routing r = Routing::load(*routing, *binding, true);
  HouseExchange exchange(*desktop);
  auto answer = *thread_set == "1" ? set_thread_consent(r, exchange, *request) : set_forever_consent(r, exchange, *request);
  ::_exit(answer ? 0 : 3);
}

TEST_F(ConsentTest, KilledBetweenThePendingWriteAndTheAnswerConsentStaysHeldAfterARestart) {
  struct Case {
    const char* name;
    bool thread_set;
  };
  const Case kCases[] = {{"FOREVER", false}, {"THIS_THREAD", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "routing_owner_v1.json");
    std::filesystem::remove(dir_ / "routing_threads_v1.json");
    house_.clear_requests();
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    auto released = std::make_shared<std::atomic<bool>>(false);
    answer_with([arrived, released](const Json& request, RoutingAnswer& a) {
      acknowledge(request, a);
      if (request["schema"] != "RC_SET_CONSENT_V1") return;
      arrived->store(true);
      // The acknowledgement is held back until the child is dead.
      (void)eventually([&] { return released->load(); });
    });
    const Json request = c.thread_set ? Json{{"thread_id", "t-1"}, {"route", house_route_}}
                                      : Json{{"scope", "FOREVER"}, {"route", house_route_}};
    auto child = tolva::testing::spawn_test_child("ConsentCrashChild.DISABLED_Set",
                                                  {{kDesktopVariable, tmp_.path().string()},
                                                   {kRoutingVariable, dir_.string()},
                                                   {kBindingVariable, binding_},
                                                   {kRequestVariable, base::compact_json(request)},
                                                   {kThreadSetVariable, c.thread_set ? "1" : "0"}});
    ASSERT_TRUE(child) << child.error().message();
    // A fresh start of the sanitizer build can take a while on a busy machine; a child that ended early
    // ends the wait.
    const auto ended = [&] {
      auto done = child->try_wait();
      return !done || done->has_value();
    };
    const bool reached =
        eventually([&] { return arrived->load() || ended(); }, std::chrono::minutes(5)) && arrived->load();
    ASSERT_TRUE(child->signal(SIGKILL));
    const auto status = child->wait();
    released->store(true);
    ASSERT_TRUE(reached) << "the set request never reached the House";
    ASSERT_TRUE(status && status->signaled() && status->signal() == SIGKILL);

    Routing restarted = load();
    const std::vector<Proof> proofs =
        c.thread_set ? std::vector<Proof>{restarted.thread_grants.at(0).proof} : restarted.owner_grants;
    ASSERT_EQ(proofs.size(), 1u) << "the consent is not lost";
    EXPECT_EQ(proofs[0].status, "PENDING") << "and not silently active";
    EXPECT_TRUE(restarted.hold);
    EXPECT_EQ(consent_standing(restarted, house_route_), "CONSENT_HOLD");
    restarted.current_thread_id = "t-1";
    Json value = consent_state_value(restarted, std::nullopt, false);
    EXPECT_EQ(value["consent_hold"], true);
    EXPECT_EQ(value["current_consent"], "CONSENT_HOLD");
    EXPECT_EQ(value["thread_consent"], "NONE");
    EXPECT_EQ(value["pending_revocation"]["reason"], "GRANT_PENDING");

    // The owner cancels the pending consent: the same record is revoked with the House.
    answer_with([](const Json& q, RoutingAnswer& a) { acknowledge(q, a); });
    HouseExchange exchange(desktop());
    auto cancelled = c.thread_set ? revoke_thread_consent(restarted, exchange, request)
                                  : revoke_standing_consent(restarted, exchange, request);
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(last_sent("RC_REVOKE_CONSENT_V1")["consent_record_id"], proofs[0].context["consent_record_id"]);
    EXPECT_FALSE(restarted.hold);
    EXPECT_EQ(consent_standing(load(), house_route_), "NONE");
  }
}

}  // namespace
}  // namespace tolva::routing
