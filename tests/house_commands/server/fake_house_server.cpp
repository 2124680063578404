// The fake House at the local House address, for the browser tests of the House commands.
//
// Runs the fake House of tests/fakes on 127.0.0.1:PORT (7433 unless given) and a small control surface for
// the test script on a free loopback port of its own, so that control calls never show in the House's
// request log:
//
//   GET  /__fake/identity    {"fingerprint", "house_id", "house_pubkey_b64"}
//   POST /__fake/poll        {"answer": "Pending" | "Approved" | "Refused" | "Expired"}: queue the next
//                            pairing poll ("Expired": 410 {"error": "PAIRING_EXPIRED"}, a code past its time)
//   POST /__fake/reply       {"method", "path", "status", "body"}: script a signed route
//   POST /__fake/journal     {"head", "events"}: the journal thread, answered after each poll's since as a
//                            House answers it (a reply scripted for its path answers every since alike)
//   POST /__fake/pair_answer {"status", "body"}: the answer to the pairing request
//   POST /__fake/hello       {"house_id"}: present (and sign) another House id; {} restores the default
//   POST /__fake/routing     {"mode": "live" | "send_lost" | "off"}: the House's routing endpoint (below)
//   GET  /__fake/requests    every request the fake House received, in order
//   POST /__fake/clear       forget the request log
//   POST /__fake/hold        {"method", "path"}: hold the answers to that route (below /desktop/v1) until
//                            let go, so that a test can act while a request is on its way
//   GET  /__fake/held        {"waiting": the requests waiting in a hold now}
//   POST /__fake/let_go      hold nothing more and answer the waiting requests
//
// The routing endpoint, off until asked (scripted replies as every other route). "live": a state read
// and any other request answer a live OK House state on one route; a consent set or revoke carries its
// grant or revocation receipt; a send answers status TERMINAL with the turn's receipts and its
// turn_result; a status query answers the receipts of that turn's send. "send_lost": the same, except
// that sends and status queries fail with 503, as when the House cannot be reached.
//
// Prints "FAKE_HOUSE_READY <house port> <control port>" once both listen, and ends when its standard input
// closes.

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "src/base/json.hpp"
#include "tests/fakes/fake_house.hpp"
#include "tests/fakes/routing_answers.hpp"
#include "tests/support/loopback_server.hpp"

namespace {

using tolva::base::Json;
using tolva::testing::FakeHouse;

void answer_json(httplib::Response& res, const Json& value, int status = 200) {
  res.status = status;
  res.set_content(tolva::base::compact_json(value), "application/json");
}

std::optional<Json> body_object(const httplib::Request& req) {
  auto parsed = tolva::base::parse_json(req.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return *parsed;
}

std::string text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

using tolva::testing::RoutingAnswer;

// The receipt that acknowledges a consent set (a grant) or revoke (a revocation).
Json consent_receipt(const Json& request) {
  const bool set = request.value("schema", "") == "RC_SET_CONSENT_V1";
  Json receipt = Json::object();
  receipt["receipt_id"] = set ? "rcpt-grant-" + request.value("request_id", "") : "rcpt-revoke-" + request.value("request_id", "");
  receipt["receipt_type"] = set ? "ROUTE_CONSENT_GRANTED_V1" : "ROUTE_CONSENT_REVOKED_V1";
  receipt["journal_seq"] = 41;
  receipt["occurred_at_utc"] = "2026-01-02T03:04:05Z";
  receipt["authority_effect"] = "NONE";
  receipt["turn_id"] = nullptr;
  receipt["route"] = request["route"];
  receipt["consent_record_id"] = request["consent_record_id"];
  if (set) {
    receipt["scope"] = request["scope"];
    receipt["consent_record_sha256"] = request["consent_record_sha256"];
  } else {
    receipt["revoked_scope"] = request["revoked_scope"];
  }
  return receipt;
}

class RoutingHouse {
 public:
  void set_mode(std::string mode) {
    std::lock_guard lock(mutex_);
    mode_ = std::move(mode);
  }

  FakeHouse::Answer answer(const Json& request) {
    std::lock_guard lock(mutex_);
    const std::string schema = request.value("schema", "");
    const bool lost = mode_ == "send_lost";
    if (schema == "RC_SEND_TURN_V1") {
      sends_[request.value("turn_id", "")] = request;
      if (lost) return unavailable();
      return {200, delivered(request).text()};
    }
    if (schema == "RC_TURN_STATUS_V1") {
      auto sent = sends_.find(request.value("turn_id", ""));
      if (lost || sent == sends_.end()) return unavailable();
      RoutingAnswer answer = delivered(sent->second);
      answer.set("request_id", request["request_id"]);
      return {200, answer.text()};
    }
    Json plain = request;
    plain.erase("route");
    plain.erase("expected_route");
    RoutingAnswer answer(plain);
    if (schema == "RC_SET_CONSENT_V1" || schema == "RC_REVOKE_CONSENT_V1") answer.add(consent_receipt(request));
    return {200, answer.text()};
  }

 private:
  static FakeHouse::Answer unavailable() { return {503, R"({"error":"UNAVAILABLE"})"}; }
  static RoutingAnswer delivered(const Json& send) {
    RoutingAnswer answer = RoutingAnswer::turn(send);
    answer.set("status", "TERMINAL");
    answer.set("turn_result", Json{{"turn_id", send["turn_id"]}, {"payload_sha256", send["payload_sha256"]}});
    return answer;
  }

  std::mutex mutex_;
  std::string mode_ = "live";
  std::map<std::string, Json> sends_;
};

void add_control(httplib::Server& server, FakeHouse& house, RoutingHouse& routing) {
  server.Get("/__fake/identity", [&](const httplib::Request&, httplib::Response& res) {
    Json identity = Json::object();
    identity["fingerprint"] = house.fingerprint();
    identity["house_id"] = FakeHouse::kHouseId;
    identity["house_pubkey_b64"] = house.house_pubkey_b64();
    answer_json(res, identity);
  });
  server.Post("/__fake/poll", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req);
    const std::string answer = body ? text_member(*body, "answer") : std::string();
    if (answer == "Pending") {
      house.push_poll(FakeHouse::Poll::Pending);
    } else if (answer == "Approved") {
      house.push_poll(FakeHouse::Poll::Approved);
    } else if (answer == "Refused") {
      house.push_poll(FakeHouse::Poll::Refused);
    } else if (answer == "Expired") {
      house.push_poll_raw(R"({"error":"PAIRING_EXPIRED"})", 410);
    } else {
      return answer_json(res, Json{{"error", "unknown poll answer"}}, 400);
    }
    answer_json(res, Json{{"ok", true}});
  });
  server.Post("/__fake/reply", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req);
    if (!body) return answer_json(res, Json{{"error", "reply must be an object"}}, 400);
    auto status = body->find("status");
    house.set_reply(text_member(*body, "method"), text_member(*body, "path"),
                    status != body->end() && status->is_number_integer() ? status->get<int>() : 200,
                    text_member(*body, "body"));
    answer_json(res, Json{{"ok", true}});
  });
  server.Post("/__fake/journal", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req);
    if (!body || !body->contains("head") || !body->contains("events") || !body->at("events").is_array()) {
      return answer_json(res, Json{{"error", "journal must hold head and events"}}, 400);
    }
    const Json& events = body->at("events");
    house.set_journal(body->at("head"), std::vector<Json>(events.begin(), events.end()));
    answer_json(res, Json{{"ok", true}});
  });
  server.Post("/__fake/pair_answer", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req);
    if (!body) return answer_json(res, Json{{"error", "pair answer must be an object"}}, 400);
    auto status = body->find("status");
    house.set_pair_answer(text_member(*body, "body"),
                          status != body->end() && status->is_number_integer() ? status->get<int>() : 200);
    answer_json(res, Json{{"ok", true}});
  });
  server.Post("/__fake/hello", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req);
    if (!body) return answer_json(res, Json{{"error", "hello must be an object"}}, 400);
    FakeHouse::HelloScript script;
    if (auto id = body->find("house_id"); id != body->end() && id->is_string()) script.house_id = id->get<std::string>();
    house.set_hello(std::move(script));
    answer_json(res, Json{{"ok", true}});
  });
  server.Get("/__fake/requests", [&](const httplib::Request&, httplib::Response& res) {
    Json list = Json::array();
    for (const auto& r : house.requests()) {
      Json entry = Json::object();
      entry["method"] = r.method;
      entry["target"] = r.target;
      entry["path"] = r.path;
      entry["body"] = r.body;
      entry["signature_ok"] = r.signature_ok;
      list.push_back(std::move(entry));
    }
    answer_json(res, list);
  });
  // The mail orbit: {messages: [{id, account, recipient, sender, preview, list_unsubscribe}], availability?}.
  server.Post("/__fake/mail_orbit", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req);
    if (!body) return answer_json(res, Json{{"error", "mail orbit must be an object"}}, 400);
    FakeHouse::MailOrbit orbit;
    if (auto a = text_member(*body, "availability"); !a.empty()) orbit.availability = a;
    if (auto m = body->find("messages"); m != body->end() && m->is_array()) {
      for (const Json& e : *m) {
        orbit.messages.push_back(FakeHouse::mail_message(text_member(e, "id"), text_member(e, "account"),
                                                         text_member(e, "recipient"), text_member(e, "sender"),
                                                         text_member(e, "preview"), tolva::base::member_or_null(e, "list_unsubscribe") == true));
      }
    }
    house.set_mail_orbit(std::move(orbit));
    answer_json(res, Json{{"ok", true}});
  });
  server.Post("/__fake/routing", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req);
    const std::string mode = body ? text_member(*body, "mode") : std::string();
    if (mode == "off") {
      house.set_routing_handler(nullptr);
    } else if (mode == "live" || mode == "send_lost") {
      routing.set_mode(mode);
      house.set_routing_handler([&routing](const Json& request) { return routing.answer(request); });
    } else {
      return answer_json(res, Json{{"error", "unknown routing mode"}}, 400);
    }
    answer_json(res, Json{{"ok", true}});
  });
  server.Post("/__fake/clear", [&](const httplib::Request&, httplib::Response& res) {
    house.clear_requests();
    answer_json(res, Json{{"ok", true}});
  });
  server.Post("/__fake/hold", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req);
    const std::string method = body ? text_member(*body, "method") : std::string();
    const std::string path = body ? text_member(*body, "path") : std::string();
    if (method.empty() || path.empty()) return answer_json(res, Json{{"error", "hold needs a method and a path"}}, 400);
    house.hold(method, path);
    answer_json(res, Json{{"ok", true}});
  });
  server.Get("/__fake/held", [&](const httplib::Request&, httplib::Response& res) {
    answer_json(res, Json{{"waiting", house.held_requests()}});
  });
  server.Post("/__fake/let_go", [&](const httplib::Request&, httplib::Response& res) {
    house.let_go();
    answer_json(res, Json{{"ok", true}});
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 7433;
  // Another program on this machine may hold the port for a while (a test run of another build folder):
  // wait for it, boundedly, rather than share it.
  auto house = std::make_unique<FakeHouse>(port);
  for (int tries = 0; !house->listening() && tries < 600; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    house = std::make_unique<FakeHouse>(port);
  }
  if (!house->listening()) {
    std::fprintf(stderr, "fake House: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  tolva::testing::LoopbackServer<> control;
  RoutingHouse routing;
  add_control(control, *house, routing);
  const auto control_port = control.bind_loopback(0);
  if (!control_port) {
    std::fprintf(stderr, "fake House: cannot listen for control calls\n");
    return 1;
  }
  if (!control.serve("fake-house-ctl")) {
    std::fprintf(stderr, "fake House: cannot serve control calls\n");
    return 1;
  }
  std::printf("FAKE_HOUSE_READY %d %d\n", house->port(), static_cast<int>(*control_port));
  std::fflush(stdout);

  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  control.stop();
  house->set_routing_handler(nullptr);
  return 0;
}
