// The fake mail provider as a program, for the browser tests of the mail window.
//
// Runs the fake mail provider of tests/fakes (HTTPS on a free loopback port, with a test authority made at
// start) and a small control surface for the test script on a free loopback port of its own, so that
// control calls never show in the provider's request log:
//
//   GET  /__fake/authority   the test authority's certificate (PEM), the one the clients must trust
//   POST /__fake/client      {"client_id", "client_secret"?}: the registration the provider accepts
//   POST /__fake/seed        the four stored fixtures (plain, HTML, multipart, non-ASCII headers)
//   POST /__fake/message     {"resource", "attachments"?: {id: URL-safe base64}}: store one more message
//   POST /__fake/fault       {"route", "status"?, "body"?, "delay_ms"?, "cut_after"?, "times"?}: bend a route
//                            (route: authorize, token, profile, list, message, labels, attachment, send)
//   POST /__fake/clear_faults
//   GET  /__fake/requests    every request the provider received, in order: {method, path, target, body}
//   GET  /__fake/sent        the raw messages received by send, decoded, in order
//
// Prints "FAKE_MAIL_READY <provider port> <control port>" once both listen, and ends when its standard
// input closes.

#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "src/base/json.hpp"
#include "tests/fakes/fake_mail/fake_mail.hpp"
#include "tests/support/loopback_server.hpp"

namespace {

using tolva::base::Json;
using tolva::testing::FakeMail;

void answer_json(httplib::Response& res, const Json& value, int status = 200) {
  res.status = status;
  res.set_content(tolva::base::compact_json(value), "application/json");
}

std::optional<Json> body_object(const httplib::Request& req) {
  auto parsed = tolva::base::parse_json(req.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return *parsed;
}

std::optional<FakeMail::Route> route_named(const std::string& name) {
  static const std::map<std::string, FakeMail::Route> kRoutes = {
      {"authorize", FakeMail::Route::Authorize}, {"token", FakeMail::Route::Token},
      {"profile", FakeMail::Route::Profile},     {"list", FakeMail::Route::List},
      {"message", FakeMail::Route::Message},     {"labels", FakeMail::Route::Labels},
      {"attachment", FakeMail::Route::Attachment}, {"send", FakeMail::Route::Send}};
  auto it = kRoutes.find(name);
  if (it == kRoutes.end()) return std::nullopt;
  return it->second;
}

// Answers 400 with the reason when `body` is not what a control call needs.
void refuse(httplib::Response& res, const char* why) { answer_json(res, Json{{"error", why}}, 400); }

void add_control(httplib::Server& server, FakeMail& mail) {
  server.Get("/__fake/authority", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(mail.authority_pem(), "application/x-pem-file");
  });
  server.Post("/__fake/client", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req);
    if (!body || !(*body)["client_id"].is_string()) return refuse(res, "client_id");
    std::optional<std::string> secret;
    if (body->contains("client_secret") && (*body)["client_secret"].is_string()) {
      secret = (*body)["client_secret"].get<std::string>();
    }
    mail.set_client((*body)["client_id"].get<std::string>(), secret);
    answer_json(res, Json{{"ok", true}});
  });
  server.Post("/__fake/seed", [&](const httplib::Request&, httplib::Response& res) {
    mail.seed_fixtures();
    answer_json(res, Json{{"ok", true}});
  });
  server.Post("/__fake/message", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req);
    if (!body || !(*body)["resource"].is_object()) return refuse(res, "resource");
    FakeMail::Message message;
    message.resource = (*body)["resource"];
    if (body->contains("attachments")) {
      for (const auto& [id, data] : (*body)["attachments"].items()) {
        if (!data.is_string()) return refuse(res, "attachments");
        message.attachments[id] = data.get<std::string>();
      }
    }
    mail.add_message(std::move(message));
    answer_json(res, Json{{"ok", true}});
  });
  server.Post("/__fake/fault", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req);
    if (!body || !(*body)["route"].is_string()) return refuse(res, "route");
    auto route = route_named((*body)["route"].get<std::string>());
    if (!route) return refuse(res, "route");
    FakeMail::Fault fault;
    fault.status = body->value("status", 200);
    if (body->contains("body") && (*body)["body"].is_string()) fault.body = (*body)["body"].get<std::string>();
    fault.delay = std::chrono::milliseconds(body->value("delay_ms", 0));
    if (body->contains("cut_after") && (*body)["cut_after"].is_number_unsigned()) {
      fault.cut_after = (*body)["cut_after"].get<std::size_t>();
    }
    fault.times = body->value("times", 0);
    mail.set_fault(*route, std::move(fault));
    answer_json(res, Json{{"ok", true}});
  });
  server.Post("/__fake/rotate", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = body_object(req);
    if (!body || !(*body)["rotate"].is_boolean()) return refuse(res, "rotate");
    mail.set_rotate_refresh((*body)["rotate"].get<bool>());
    answer_json(res, Json{{"ok", true}});
  });
  server.Post("/__fake/clear_faults", [&](const httplib::Request&, httplib::Response& res) {
    mail.clear_faults();
    answer_json(res, Json{{"ok", true}});
  });
  server.Get("/__fake/requests", [&](const httplib::Request&, httplib::Response& res) {
    Json list = Json::array();
    for (const auto& r : mail.requests()) {
      list.push_back(Json{{"method", r.method}, {"path", r.path}, {"target", r.target}, {"body", r.body}});
    }
    answer_json(res, list);
  });
  server.Get("/__fake/sent", [&](const httplib::Request&, httplib::Response& res) {
    Json list = Json::array();
    for (const auto& raw : mail.sent()) list.push_back(raw);
    answer_json(res, list);
  });
}

}  // namespace

int main() {
  FakeMail mail;
  tolva::testing::LoopbackServer<> control;
  // One request per connection: a test that pauses longer than the keep-alive time would otherwise send
  // its next control call on a connection the server is closing at that moment.
  control.set_keep_alive_max_count(1);
  add_control(control, mail);
  const auto control_port = control.bind_loopback(0);
  if (!control_port) {
    std::fprintf(stderr, "fake mail: cannot listen for control calls\n");
    return 1;
  }
  if (!control.serve("fake-mail-ctl")) {
    std::fprintf(stderr, "fake mail: cannot serve control calls\n");
    return 1;
  }
  std::printf("FAKE_MAIL_READY %d %d\n", static_cast<int>(mail.port()), static_cast<int>(*control_port));
  std::fflush(stdout);

  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  control.stop();
  return 0;
}
