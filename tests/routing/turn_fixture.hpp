#pragma once

// A paired House client, private routing stores and a fake House that answers turn requests: a state
// read with a live state on the test's route, a send with the receipts of the turn, a status query
// with the receipts of the send of that turn. Each answer can be bent or replaced by an HTTP failure, and
// the next send or status query can be dropped unanswered.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "src/base/digest.hpp"
#include "src/routing/turn_send.hpp"
#include "tests/routing/consent_fixture.hpp"

namespace tolva::routing::testing {

using tolva::testing::FakeHouse;

class TurnTest : public ConsentTest {
 protected:
  void SetUp() override {
    ConsentTest::SetUp();
    house_.set_routing_handler([this](const Json& request) { return serve(request); });
  }

  // The House's answer to one routing request: the state read and anything else answer a live OK state
  // on `house_route_`; a send answers its receipts; a status query answers the receipts of that turn's send.
  FakeHouse::Answer serve(const Json& request) {
    const std::string schema = request.value("schema", "");
    if (schema == "RC_SEND_TURN_V1") {
      (*sends_)[request.value("turn_id", "")] = request;
      if (on_send_) on_send_();
      if (std::exchange(drop_send_, false)) return {.status = 0, .body = {}, .drop = true};
      if (send_http_ != 200) return {send_http_, R"({"error":"UNAVAILABLE"})"};
      RoutingAnswer answer = delivered(request);
      if (bend_send_) bend_send_(answer);
      return {200, answer.text()};
    }
    if (schema == "RC_TURN_STATUS_V1") {
      if (std::exchange(drop_status_, false)) return {.status = 0, .body = {}, .drop = true};
      auto sent = sends_->find(request.value("turn_id", ""));
      if (status_http_ != 200 || sent == sends_->end()) return {503, R"({"error":"UNAVAILABLE"})"};
      RoutingAnswer answer = delivered(sent->second);
      answer.set("request_id", request["request_id"]);
      return {200, answer.text()};
    }
    Json get_state = request;
    get_state.erase("route");
    get_state.erase("expected_route");
    RoutingAnswer answer(get_state);
    Json state = answer.json()["house_state"];
    state["active_route"] = house_route_;
    answer.set("house_state", state);
    if (bend_state_) bend_state_(answer);
    return {200, answer.text()};
  }

  static RoutingAnswer delivered(const Json& send) {
    RoutingAnswer answer = RoutingAnswer::turn(send);
    answer.set("status", "TERMINAL");
    answer.set("turn_result", Json{{"turn_id", send["turn_id"]}, {"payload_sha256", send["payload_sha256"]}});
    return answer;
  }

  // A routing state with consent for this thread on the House's route.
  Routing consented() {
    Routing r = load();
    r.thread_grants = {thread_grant(binding_, "thread-main")};
    EXPECT_TRUE(save_thread_store(r));
    return r;
  }

  static Json turn(const std::string& id, const std::string& payload = "Hello, House.",
                   const std::string& thread = "thread-main") {
    return Json{{"client_message_id", id}, {"thread_id", thread}, {"payload", payload}};
  }

  Result<Json> send(Routing& r, const Json& input) {
    HouseExchange exchange(desktop());
    return send_turn(r, exchange, input);
  }

  int count_sent(std::string_view schema) const {
    int n = 0;
    for (const std::string& s : sent_schemas()) n += s == schema;
    return n;
  }

  // The sends the House received, by turn id.
  // How the House answers from now on (set by the tests, read by the House's thread during a call).
 public:
  std::shared_ptr<std::map<std::string, Json>> sends_ = std::make_shared<std::map<std::string, Json>>();
  std::function<void()> on_send_;
  std::function<void(RoutingAnswer&)> bend_send_;
  std::function<void(RoutingAnswer&)> bend_state_;
  int send_http_ = 200;
  int status_http_ = 200;
  // The next send, or status query, is read and its connection closed with no answer.
  bool drop_send_ = false;
  bool drop_status_ = false;
};

inline Json with_lease_state(const RoutingAnswer& a, const char* state) {
  Json house_state = a.json()["house_state"];
  house_state["lease"]["state"] = state;
  return house_state;
}

}  // namespace tolva::routing::testing
