// Which House requests change the House's record, and the write gate before them: a program that has
// stopped waiting for a call (quitting, it answered the call 503) must not have that call's work change
// the House afterwards, just as it must not change a store. A request that changes the House's record asks
// the gate once, just before it is sent, and a refusal sends nothing; a read never asks.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "src/base/json.hpp"
#include "src/base/write_gate.hpp"
#include "src/house_client/signed_requests.hpp"
#include "tests/fakes/routing_answers.hpp"
#include "tests/house_http/house_http_support.hpp"

namespace tolva::house {
namespace {

using base::Json;
using testing::failure_of;
using testing::HouseHttpTest;

// A gate that answers `allow` and counts how often it was asked.
struct CountingGate {
  bool allow = true;
  int asked = 0;
  base::WriteGate gate = [this] {
    ++asked;
    return allow;
  };
};

class HouseChangesTest : public HouseHttpTest {
 protected:
  // How many requests "METHOD /path" (below "/desktop/v1", without query) reached the House.
  int arrived(const std::string& request) const {
    int count = 0;
    for (const auto& r : house_.requests()) {
      if (r.method + " " + r.path.substr(std::string(kDesktopPrefix).size()) == request) ++count;
    }
    return count;
  }
};

TEST_F(HouseChangesTest, ARequestThatChangesTheHousesRecordIsSentOnlyWhenTheCallsGateLetsIt) {
  pair();
  house_.set_reply("GET", "/house/status", 200, R"({"desktop_decision_context":"right-pane.v1"})");
  house_.set_reply("GET", "/tolva/thread", 200, R"({"events":[]})");
  house_.set_reply("POST", "/mirell/proposals/prop-7/decision", 200, R"({"state":"REFUSED"})");
  const std::string intent(64, 'c');
  auto mail = [](Json request) {
    return [request](Desktop& d) { return failure_of(d.mail_work(request)); };
  };
  auto routing = [](const char* kind) {
    return [kind](Desktop& d) { return failure_of(d.routing_request(tolva::testing::sample_request(kind))); };
  };
  struct Case {
    const char* name;
    std::function<std::optional<HouseError>(Desktop&)> run;
    std::string request;  // "METHOD /path" of the request in question
    bool changes;
  };
  const Case kCases[] = {
      {"a proposal decision",
       [](Desktop& d) { return failure_of(d.decide(Json{{"proposal_id", "prop-7"}}, false)); },
       "POST /mirell/proposals/prop-7/decision", true},
      {"a mail plan",
       mail({{"op", "plan"}, {"account_id", "acc-1"}, {"message_id", std::string(64, '1')}, {"action", "reply"},
             {"payload", {{"text", "Thank you"}}}}),
       "POST /mail/work", true},
      {"a mail approval", mail({{"op", "approve"}, {"intent_id", intent}, {"plan_hash", intent},
                                {"nonce", "native-mail-review-0001"}}),
       "POST /mail/work", true},
      {"a mail dispatch", mail({{"op", "dispatch"}, {"intent_id", intent}}), "POST /mail/work", true},
      {"a mail cancellation", mail({{"op", "cancel"}, {"intent_id", intent}}), "POST /mail/work", true},
      {"the mail rules put", mail({{"op", "policy_put"}, {"rules", Json::object()}, {"expected_revision", nullptr},
                                   {"nonce", "native-policy-review-0001"}}),
       "POST /mail/work", true},
      {"a turn sent", routing("RC_SEND_TURN_V1"), "POST /routing-consent", true},
      {"consent set", routing("RC_SET_CONSENT_V1"), "POST /routing-consent", true},
      {"consent revoked", routing("RC_REVOKE_CONSENT_V1"), "POST /routing-consent", true},
      {"the brain rotated", routing("RC_ROTATE_BRAIN_V1"), "POST /routing-consent", true},
      {"the session ended", routing("RC_END_SESSION_V1"), "POST /routing-consent", true},
      {"the routing state read", routing("RC_GET_STATE_V1"), "POST /routing-consent", false},
      {"a turn's status read", routing("RC_TURN_STATUS_V1"), "POST /routing-consent", false},
      {"the mail work status", mail({{"op", "status"}}), "POST /mail/work", false},
      {"the mail analysis", mail({{"op", "analyze"}}), "POST /mail/work", false},
      {"the mail orbit", [](Desktop& d) { return failure_of(d.mail_orbit()); }, "GET /mail/orbit", false},
      {"the House status", [](Desktop& d) { return failure_of(d.status()); }, "GET /house/status", false},
      {"the decision context", [](Desktop& d) { return failure_of(d.require_inline_decisions()); },
       "GET /house/status", false},
      {"the journal", [](Desktop& d) { return failure_of(d.thread(0)); }, "GET /tolva/thread", false},
      {"the hello", [](Desktop& d) { return failure_of(d.hello(d.store().house_url.value_or(""))); }, "GET /hello",
       false},
      {"a pairing poll",
       [](Desktop& d) {
         d.store_for_test().pairing_id = "pair-0001";
         auto polled = d.poll_pairing();
         d.store_for_test().pairing_id.reset();
         return failure_of(polled);
       },
       "GET /session/pair/pair-0001", false},
  };
  for (const auto& c : kCases) {
    for (const bool allow : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (allow ? ", the gate lets it" : ", the gate refuses"));
      house_.clear_requests();
      CountingGate gate{allow};
      std::optional<HouseError> failure;
      {
        const base::WriteGateScope scope(&gate.gate);
        failure = c.run(desktop());
      }
      if (!c.changes) {
        EXPECT_EQ(gate.asked, 0) << "a read never asks";
        EXPECT_EQ(arrived(c.request), 1);
      } else if (allow) {
        EXPECT_EQ(gate.asked, 1);
        EXPECT_EQ(arrived(c.request), 1);
      } else {
        EXPECT_EQ(gate.asked, 1);
        EXPECT_EQ(arrived(c.request), 0) << "refused, nothing is sent";
        EXPECT_EQ(failure, house_change_not_sent());
      }
    }
  }
}

// The pairing request is a change of the House's record too: refused, the House hears of no device and
// nothing of the pairing is kept here.
TEST_F(HouseChangesTest, APairingRequestIsSentOnlyWhenTheCallsGateLetsIt) {
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "the gate lets it" : "the gate refuses");
    house_.clear_requests();
    CountingGate gate{allow};
    HouseResult<Json> begun;
    {
      const base::WriteGateScope scope(&gate.gate);
      begun = desktop().begin_pairing(house_.url(), "test-mac", house_.fingerprint());
    }
    EXPECT_EQ(arrived("GET /hello"), 1);
    EXPECT_EQ(arrived("POST /session/pair"), allow ? 1 : 0);
    if (allow) {
      ASSERT_TRUE(begun) << begun.error().display();
      EXPECT_EQ(desktop().store().approval_code, "482913");
    } else {
      EXPECT_EQ(gate.asked, 1) << "asked for the request, and nothing was left to write";
      EXPECT_EQ(begun.error(), house_change_not_sent());
      EXPECT_FALSE(desktop().store().approval_code);
      EXPECT_FALSE(desktop().store().house_url);
    }
  }
}

}  // namespace
}  // namespace tolva::house
