#pragma once

// A paired House client, a private route-receipts folder and the fake House's routing endpoint, shared
// by the consent tests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "src/house_client/routing_checks.hpp"
#include "src/routing/routing_state.hpp"
#include "tests/fakes/routing_answers.hpp"
#include "tests/house_http/house_http_support.hpp"
#include "tests/routing/routing_fixtures.hpp"

namespace tolva::routing::testing {

using tolva::testing::RoutingAnswer;

class ConsentTest : public house::testing::HouseHttpTest {
 protected:
  void SetUp() override {
    pair();
    std::filesystem::create_directory(dir_);
    ::chmod(dir_.c_str(), 0700);
    binding_ = routing_binding(desktop().store().device_id, desktop().store().house_id);
    house_route_ = route();
    answer_with([](const Json& request, RoutingAnswer& a) { acknowledge(request, a); });
  }

  // Adds the receipt that acknowledges a consent set (a grant) or revoke (a revocation) of `request`.
  static void acknowledge(const Json& request, RoutingAnswer& answer) {
    const std::string schema = request.value("schema", "");
    if (schema != "RC_SET_CONSENT_V1" && schema != "RC_REVOKE_CONSENT_V1") return;
    const bool set = schema == "RC_SET_CONSENT_V1";
    Json receipt = Json::object();
    receipt["receipt_id"] = set ? "rcpt-grant-1" : "rcpt-revoke-1";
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
    answer.add(std::move(receipt));
  }

  // A BLOCKED ROUTE_STALE answer that reports `active` as the House's route.
  static void refuse_route_stale(RoutingAnswer& answer, const Json& active) {
    answer.set("status", "BLOCKED");
    answer.set("failure", Json{{"code", "ROUTE_STALE"}, {"cloud_bytes_sent", false}});
    Json state = answer.json()["house_state"];
    state["active_route"] = active;
    answer.set("house_state", state);
  }

  // The House answers every routing request with a live OK answer on `house_route_`, changed by `change`.
  void answer_with(std::function<void(const Json& request, RoutingAnswer&)> change) {
    house_.set_routing_handler(RoutingAnswer::handler_of([this, change](const Json& request) {
      Json get_state = request;
      get_state.erase("route");
      get_state.erase("expected_route");
      RoutingAnswer answer(get_state);
      Json state = answer.json()["house_state"];
      state["active_route"] = house_route_;
      answer.set("house_state", state);
      change(request, answer);
      return answer;
    }));
  }

  Routing load() { return Routing::load(dir_, binding_, true); }

  // The schemas of the signed routing requests that reached the fake House, in order; each one must
  // pass the request check.
  std::vector<std::string> sent_schemas() const {
    std::vector<std::string> out;
    for (const Json& request : house_.routing_requests()) {
      auto valid = house::validate_request(request);
      EXPECT_TRUE(valid) << valid.error() << " " << base::compact_json(request);
      out.push_back(request.value("schema", ""));
    }
    return out;
  }
  // The last signed routing request of `schema`.
  Json last_sent(std::string_view schema) const {
    Json found = nullptr;
    for (const Json& request : house_.routing_requests()) {
      if (request.value("schema", "") == schema) found = request;
    }
    return found;
  }

  tolva::testing::TempDir stores_;
  std::filesystem::path dir_ = stores_ / "route-receipts";
  std::string binding_;
  Json house_route_;
};

}  // namespace tolva::routing::testing
