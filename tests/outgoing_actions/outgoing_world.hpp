#pragma once

// The outgoing side on real peers: the Transmit read world (private Gmail folder, the fake provider over
// HTTPS, an in-memory keyring, a switchable owner gate, a fake clock, one saved account) with a Gmail
// state that holds an outgoing owner binding, so the outgoing engine can open its journal in the folder.

#include <gtest/gtest.h>

#include <string>

#include "src/base/encoding.hpp"
#include "src/outgoing/outgoing_dispatch.hpp"
#include "tests/transmit_read/read_world.hpp"

namespace tolva::outgoing::testing {

using base::Json;
using tolva::testing::FakeMail;

inline constexpr const char* kOwnerBinding = "BRASK.TOLVA/LOCAL_GMAIL/outgoing-owner/v1|free|device-1";

struct OutgoingWorld : transmit::testing::ReadWorld {
  // `provider_limit`: the transport's whole-call limit, shortened for the tests of a send that times out.
  explicit OutgoingWorld(std::optional<std::string> binding = std::string(kOwnerBinding),
                         std::optional<std::chrono::milliseconds> provider_limit = std::nullopt) {
    gmail::GmailServices services;
    services.transport = world.transport;
    if (provider_limit) {
      services.transport = std::make_shared<gmail::HttpsGmailTransport>(
          std::make_shared<gmail::CredentialStore>(world.dir.path(), world.keyring),
          [](std::string_view) -> Status { return {}; },
          gmail::LoopbackProvider{world.mail.port(), world.mail.authority_pem(), {.total = *provider_limit}});
    }
    services.clock = world.clock;
    services.random = std::shared_ptr<base::RandomSource>(&base::system_random(), [](base::RandomSource*) {});
    world.gmail = gmail::make_gmail(world.dir.path(), std::move(binding), std::move(services));
  }

  base::SharedOwnerGate gate(std::string key = "main-w1-s1") const {
    return gmail::testing::switchable_gate(world.gate_state, std::move(key));
  }

  Result<Json> call(const Json& request, std::string key = "main-w1-s1") {
    return dispatch_outgoing_request(world.gmail, request, gate(std::move(key)));
  }

  // The source generation the window holds after an inbox read.
  std::string generation() {
    if (session.scope_generation.empty()) {
      auto inbox = answer(Json{{"action", "inbox"}, {"account_id", account.id}});
      EXPECT_TRUE(inbox.has_value()) << (inbox ? "" : inbox.error());
    }
    return session.scope_generation;
  }

  Json blob_request(const std::string& bytes, const std::string& filename = "notes.txt",
                    const std::string& mime_type = "text/plain") {
    return Json{{"action", "outgoing_blob"},
                {"account_id", account.id},
                {"generation", generation()},
                {"filename", filename},
                {"mime_type", mime_type},
                {"data_base64", base::base64_encode(bytes)}};
  }

  // A reply goes to the one address the source names (Grace, the sender of every inbox message here).
  static Json draft(const std::string& kind = "COMPOSE", Json blob_ids = Json::array(),
                    const std::string& body = "Hi Ann,\nsee you at noon.\n") {
    return Json{{"kind", kind},
                {"to", Json::array({kind == "REPLY" ? "grace@example.net" : "ann@example.org"})},
                {"cc", Json::array()},
                {"bcc", Json::array()},
                {"subject", "Lunch"},
                {"body", body},
                {"blob_ids", std::move(blob_ids)}};
  }

  Json prepare_request(const Json& draft_value, const Json& source = nullptr) {
    Json request = {{"action", "outgoing_prepare"},
                    {"account_id", account.id},
                    {"generation", generation()},
                    {"draft", draft_value}};
    if (!source.is_null()) request["source"] = source;
    return request;
  }

  // The source reference of a message the window opened.
  static Json source_of(const Json& message) {
    return Json{{"id", message["id"]}, {"source_revision", message["source_revision"]}};
  }

  Json confirm_request(const Json& prepared) {
    return Json{{"action", "outgoing_confirm"},
                {"account_id", account.id},
                {"generation", generation()},
                {"operation_id", prepared["operation_id"]},
                {"preview_sha256", prepared["preview_sha256"]},
                {"confirm_token", prepared["confirm_token"]}};
  }

  // The message bodies that reached the provider's send route.
  std::vector<Json> send_bodies() const {
    std::vector<Json> out;
    for (const auto& r : world.mail.requests()) {
      if (r.method == "POST" && r.path.ends_with("/messages/send")) {
        auto body = base::parse_strict_value(r.body);
        out.push_back(body ? *body : Json(nullptr));
      }
    }
    return out;
  }

  void set_gate(std::optional<std::string> refusal) { world.gate_state->set(std::move(refusal)); }
  void advance(std::chrono::nanoseconds by) { clock->advance(by); }
};

}  // namespace tolva::outgoing::testing
