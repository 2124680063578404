#pragma once

// The outgoing side on real peers: the Transmit read world (private Gmail folder, the fake provider over
// HTTPS, an in-memory keyring, a switchable owner gate, a fake clock, one saved account) with a Gmail
// state that holds an outgoing owner binding, so the outgoing engine can open its journal in the folder.

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.hpp"
#include "src/outgoing/outgoing_dispatch.hpp"
#include "tests/transmit_read/read_world.hpp"

namespace tolva::outgoing::testing {

using base::Json;
using tolva::testing::FakeMail;

inline constexpr const char* kOwnerBinding = "BRASK.TOLVA/LOCAL_GMAIL/outgoing-owner/v1|free|device-1";

struct OutgoingWorld : transmit::testing::ReadWorld {
  explicit OutgoingWorld(std::optional<std::string> binding = std::string(kOwnerBinding)) {
    gmail::GmailServices services;
    services.transport = world.transport;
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

  void set_gate(std::optional<std::string> refusal) { world.gate_state->set(std::move(refusal)); }
  void advance(std::chrono::nanoseconds by) { clock->advance(by); }
};

}  // namespace tolva::outgoing::testing
