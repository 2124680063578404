#pragma once

// Routing requests and House answers for tests, built the way the House builds them.
//
//   Json request = sample_request("RC_SEND_TURN_V1");            // passes validate_request
//   RoutingAnswer answer = RoutingAnswer::turn(request);         // RC_RESPONSE_V1 with the turn's chain
//   answer.bend("ROUTE_DISPATCH_V1", "provider_request_bytes", 7);  // one field, digest sealed again
//   answer.bend_unsealed("ROUTE_DISPATCH_V1", "dispatch_attempt_id", "x");  // the old digest stays
//   house.set_routing_handler(answer.handler());                 // the fake House answers with it
//
// Every receipt added or bent is sealed with its RFC 8785 digest unless said otherwise.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json.hpp"
#include "tests/fakes/fake_house.hpp"

namespace tolva::testing {

// The route the samples use.
base::Json sample_route();

// A decision context of `scope` (ONCE, THIS_SESSION or FOREVER) on sample_route().
base::Json sample_decision(std::string_view scope);

// A request of `kind` (one of the seven RC_* request kinds) that passes validate_request: a fresh
// envelope and fixed members; an RC_SEND_TURN_V1 carries `scope`'s decision and a payload with its digest.
base::Json sample_request(std::string_view kind, std::string_view scope = "ONCE");

// The digest receipt_sha256 must carry (the receipt's canonical form without that member). A receipt the
// canonical writer refuses gets a digest of nothing, which never matches.
std::string seal_digest(const base::Json& receipt);

// Turns of an RC_SEND_TURN_V1 request, by how they ended.
struct TurnOutcome {
  TurnOutcome() = default;
  TurnOutcome(std::string terminal, bool lease = false, std::optional<std::string> handoff = std::nullopt)
      : terminal_class(std::move(terminal)), new_lease(lease), handoff_to(std::move(handoff)) {}

  std::string terminal_class = "ANSWER";
  bool new_lease = false;                 // ANSWER: a lease started with this turn (BRAIN_LEASE_START_V1)
  std::optional<std::string> handoff_to;  // SESSION_EXHAUSTED: a BRAIN_HANDOFF_V1 to this brain
};

class RoutingAnswer {
 public:
  // Status OK, the request's request_id, a live House state on the request's route, no receipts.
  explicit RoutingAnswer(const base::Json& request);

  // The receipts of one sent turn in journal order: the grant of its decision, authorization, intent,
  // dispatch (not for TIMEOUT, PROVIDER_UNAVAILABLE, CANCELLED_BY_STOP, DISPATCH_OUTCOME_UNKNOWN), the
  // lease receipts the outcome asks for, and the terminal. A SESSION_EXHAUSTED turn ends the request's
  // expected lease, which must therefore name one.
  static RoutingAnswer turn(const base::Json& request, const TurnOutcome& outcome = {});

  // A top-level member of the answer (status, failure, request_id, ...), set or removed.
  RoutingAnswer& set(std::string_view member, base::Json value);
  RoutingAnswer& erase(std::string_view member);

  // Appends a receipt and seals it (sealed = false keeps its receipt_sha256 as given).
  RoutingAnswer& add(base::Json receipt, bool sealed = true);
  // The first receipt of `type`; a test fails when there is none (and gets a null value to change).
  base::Json& receipt(std::string_view type);
  // Sets (or with erase_member removes) one member of the first receipt of `type`, then seals it again.
  RoutingAnswer& bend(std::string_view type, std::string_view member, base::Json value);
  RoutingAnswer& erase_member(std::string_view type, std::string_view member);
  // Sets one member and leaves the old receipt_sha256 in place.
  RoutingAnswer& bend_unsealed(std::string_view type, std::string_view member, base::Json value);
  // Removes the first receipt of `type`.
  RoutingAnswer& remove(std::string_view type);
  // Seals every receipt again (after direct edits through receipt()).
  RoutingAnswer& seal_all();

  const base::Json& json() const { return answer_; }
  std::string text() const { return base::compact_json(answer_); }
  // A fake House handler that answers every routing request with this answer, unchanged.
  FakeHouse::RoutingHandler handler() const;
  // A handler that builds a fresh answer for each request with `build`.
  template <class Build>
  static FakeHouse::RoutingHandler handler_of(Build build) {
    return [build](const base::Json& request) { return FakeHouse::Answer{200, build(request).text()}; };
  }

 private:
  base::Json answer_;
};

}  // namespace tolva::testing
