#pragma once

// A House client in a temp folder facing a fake House on a free loopback port.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/house_client/house_client.hpp"
#include "src/house_client/house_error.hpp"
#include "src/house_client/signed_requests.hpp"
#include "tests/fakes/routing_answers.hpp"
#include "tests/fakes/fake_house.hpp"
#include "tests/support/temp_dir.hpp"

namespace tolva::house {

inline void PrintTo(const HouseError& error, std::ostream* os) { *os << error.display(); }

}  // namespace tolva::house

namespace tolva::house::testing {

// The error of a call, or nothing when it succeeded: lets calls of several answer types share a table.
template <class T>
std::optional<HouseError> failure_of(const HouseResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

class HouseHttpTest : public ::testing::Test {
 protected:
  HouseHttpTest() {
    auto opened = Desktop::open(tmp_.path());
    if (!opened) throw std::runtime_error(opened.error().display());
    desktop_.emplace(std::move(*opened));
  }

  Desktop& desktop() { return *desktop_; }

  // Pairs through the fake: begin, approve, connected; the request log is cleared afterwards.
  void pair() {
    auto begun = desktop().begin_pairing(house_.url(), "test-mac", house_.fingerprint());
    ASSERT_TRUE(begun) << begun.error().display();
    house_.push_poll(tolva::testing::FakeHouse::Poll::Approved);
    auto state = desktop().poll_pairing();
    ASSERT_TRUE(state) << state.error().display();
    ASSERT_EQ(*state, ConnState::Connected);
    house_.clear_requests();
  }

  std::string device_json() { return tolva::testing::read_file(tmp_ / "device.json"); }

  // How many requests "METHOD /path" (below "/desktop/v1", without query) reached the House.
  int arrived(const std::string& request) const {
    int count = 0;
    for (const auto& r : house_.requests()) count += name_of(r) == request;
    return count;
  }

  static std::string name_of(const tolva::testing::FakeHouse::Request& r) {
    return r.method + " " + r.path.substr(std::string(kDesktopPrefix).size());
  }

  tolva::testing::TempDir tmp_;
  tolva::testing::FakeHouse house_;
  std::optional<Desktop> desktop_;
};

// One kind of request the House client sends: a call of a paired client, and the request in question
// ("METHOD /path", below "/desktop/v1", without query), which is the call's last.
struct RequestKind {
  const char* name;
  std::function<std::optional<HouseError>(Desktop&)> run;
  std::string request;
  bool changes;  // changes the House's record
};

// A paired client facing a House with answers for every kind of request.
class EveryRequestTest : public HouseHttpTest {
 protected:
  void SetUp() override {
    pair();
    house_.set_reply("GET", "/house/status", 200, R"({"desktop_decision_context":"right-pane.v1"})");
    house_.set_reply("GET", "/tolva/thread", 200, R"({"events":[]})");
    house_.set_reply("POST", "/mirell/proposals/prop-7/decision", 200, R"({"state":"REFUSED"})");
  }

  // Every kind a paired client sends, reads and changes.
  std::vector<RequestKind> every_kind() const {
    const std::string intent(64, 'c');
    auto mail = [](base::Json request) {
      return [request](Desktop& d) { return failure_of(d.mail_work(request)); };
    };
    auto routing = [](const char* kind) {
      return [kind](Desktop& d) { return failure_of(d.routing_request(tolva::testing::sample_request(kind))); };
    };
    return {
        {"a proposal decision",
         [](Desktop& d) { return failure_of(d.decide(base::Json{{"proposal_id", "prop-7"}}, false)); },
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
        {"the mail rules put", mail({{"op", "policy_put"}, {"rules", base::Json::object()},
                                     {"expected_revision", nullptr}, {"nonce", "native-policy-review-0001"}}),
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
        {"the hello", [](Desktop& d) { return failure_of(d.hello(d.store().house_url.value_or(""))); },
         "GET /hello", false},
        {"a pairing poll",
         [](Desktop& d) {
           d.store_for_test().pairing_id = "pair-0001";
           auto polled = d.poll_pairing();
           d.store_for_test().pairing_id.reset();
           return failure_of(polled);
         },
         "GET /session/pair/pair-0001", false},
    };
  }

  // Pairing again, apart from every_kind(): its answer is also written here, which asks the write gate
  // again, and it leaves the client pairing.
  RequestKind pairing_begun() const {
    return {"pairing begun",
            [fingerprint = house_.fingerprint()](Desktop& d) {
              return failure_of(d.begin_pairing(d.store().house_url.value_or(""), "test-mac", fingerprint));
            },
            "POST /session/pair", true};
  }
};

}  // namespace tolva::house::testing
