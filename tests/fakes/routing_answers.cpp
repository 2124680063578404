/*
 * Builds sample routing requests and the answers a fake house gives to them. A RoutingAnswer
 * starts from a request as an OK response without receipts; turn() then adds the receipts of a
 * whole turn in journal order, later ones quoting the ids of earlier ones. add() seals a receipt
 * with a digest unless told not to, and the bending methods alter a finished answer with or
 * without sealing it again. handler() comes last, as it freezes the text at that moment.
 */
#include "tests/fakes/routing_answers.hpp"

#include <gtest/gtest.h>

#include "src/base/digest.hpp"

namespace tolva::testing {

using base::member_or_null;
namespace {

using base::Json;

const Json kNull = nullptr;


std::string digest_of(std::string_view text) { return base::digest(text); }

constexpr const char* kWhen = "2026-01-02T03:04:05Z";

// The fields that receipts share. The sequence number also makes the id, so 101 gives "rcpt-101".
// No digest is set here, because callers still add members that it has to cover.
Json head(std::string_view type, std::uint64_t seq, const Json& turn_id, const Json& route) {
  Json r = Json::object();
  r["receipt_id"] = "rcpt-" + std::to_string(seq);
  r["receipt_type"] = type;
  r["journal_seq"] = seq;
  r["occurred_at_utc"] = kWhen;
  r["authority_effect"] = "NONE";
  r["turn_id"] = turn_id;
  r["route"] = route;
  return r;
}

}  // namespace

Json sample_route() {
  Json route = Json::object();
  route["brain"] = "SOL";
  route["provider"] = "provider-a";
  route["model_id"] = "model-a-1";
  route["route_generation"] = "route-gen-7";
  return route;
}

// The scope decides the source and which generation is filled: ONCE has neither, THIS_SESSION has
// "session-1", and any other text is treated as the owner store with generation 4. The unused
// generations are present as null, not left out.
Json sample_decision(std::string_view scope) {
  Json d = Json::object();
  d["version"] = 1;
  d["scope"] = scope;
  d["route"] = sample_route();
  d["consent_record_id"] = "consent-record-1";
  d["consent_record_sha256"] = digest_of("consent record 1");
  if (scope == "ONCE") {
    d["source"] = "TURN_OVERRIDE";
    d["session_generation"] = nullptr;
    d["owner_store_generation"] = nullptr;
  } else if (scope == "THIS_SESSION") {
    d["source"] = "SESSION_STATE";
    d["session_generation"] = "session-1";
    d["owner_store_generation"] = nullptr;
  } else {
    d["source"] = "OWNER_STORE";
    d["session_generation"] = nullptr;
    d["owner_store_generation"] = 4;
  }
  return d;
}

// The scope matters only for RC_SEND_TURN_V1; the consent requests carry fixed ones. A kind not
// listed here comes back as the bare envelope.
Json sample_request(std::string_view kind, std::string_view scope) {
  Json r = base::envelope(kind);
  if (kind == "RC_SET_CONSENT_V1") {
    r["route"] = sample_route();
    r["scope"] = "THIS_SESSION";
    r["session_generation"] = "session-1";
    r["owner_store_generation"] = nullptr;
    r["consent_record_id"] = "consent-record-1";
    r["consent_record_sha256"] = digest_of("consent record 1");
  } else if (kind == "RC_REVOKE_CONSENT_V1") {
    r["route"] = sample_route();
    r["revoked_scope"] = "FOREVER";
    r["consent_record_id"] = "consent-record-1";
    r["consent_record_sha256"] = digest_of("consent record 1");
  } else if (kind == "RC_SEND_TURN_V1") {
    r["turn_id"] = "turn-1";
    r["thread_id"] = "thread-1";
    r["client_message_id"] = "message-1";
    r["payload"] = "Hello, House.";
    // Digest of the same text as the payload above. The status request below repeats this digest
    // and "turn-1", so it asks about this very turn; change them together.
    r["payload_sha256"] = digest_of("Hello, House.");
    r["expected_route"] = sample_route();
    r["expected_lease_id"] = "lease-1";
    r["decision_context"] = sample_decision(scope);
  } else if (kind == "RC_ROTATE_BRAIN_V1") {
    r["target_brain"] = "SONNET_5_5";
    r["expected_active_brain"] = "SOL";
    r["expected_lease_id"] = "lease-1";
    r["rotate_request_id"] = "rotate-1";
  } else if (kind == "RC_END_SESSION_V1") {
    r["session_generation"] = "session-1";
    r["reason"] = "END_SESSION";
  } else if (kind == "RC_TURN_STATUS_V1") {
    r["turn_id"] = "turn-1";
    r["payload_sha256"] = digest_of("Hello, House.");
  }
  return r;
}

// If the receipt can't be written in canonical form the result is an empty string, which the
// callers store as the digest without reporting a failure.
std::string seal_digest(const Json& receipt) {
  auto canonical = base::write_jcs(receipt, "receipt_sha256");
  return canonical ? base::digest(*canonical) : std::string();
}

RoutingAnswer::RoutingAnswer(const Json& request) {
  // A turn names its route as expected_route and a consent request as route; a request with
  // neither, such as a status query, gets the sample route.
  Json route = member_or_null(request, "expected_route");
  if (route.is_null()) route = member_or_null(request, "route");
  if (route.is_null()) route = sample_route();
  Json lease = Json::object();
  lease["state"] = "ACTIVE";
  lease["lease_id"] = "lease-1";
  lease["started_at_utc"] = "2026-01-01T00:00:00Z";
  lease["deadline_at_utc"] = "2026-01-08T00:00:00Z";
  Json state = Json::object();
  state["active_route"] = route;
  state["lease"] = std::move(lease);
  state["target_brain"] = route["brain"];
  state["target_available"] = true;
  state["guard_state"] = "LIVE";
  state["flash_state"] = "OFF";
  state["hands_state"] = "CLOSED";
  state["model_id_verified"] = true;
  answer_ = Json::object();
  answer_["schema"] = "RC_RESPONSE_V1";
  answer_["request_id"] = member_or_null(request, "request_id");
  answer_["status"] = "OK";
  answer_["house_state"] = std::move(state);
  answer_["receipts"] = Json::array();
}

// Numbers start at 101. An ANSWER without a new lease gives grant 101, authorization 102, intent
// 103, dispatch 104 and terminal 105. A TIMEOUT has no dispatch, so its terminal is 104.
// SESSION_EXHAUSTED with a handoff puts the lease end at 105, the handoff at 106 and the terminal
// at 107.
RoutingAnswer RoutingAnswer::turn(const Json& request, const TurnOutcome& outcome) {
  RoutingAnswer answer(request);
  const Json& turn_id = member_or_null(request, "turn_id");
  const Json& route = member_or_null(request, "expected_route");
  const Json& decision = member_or_null(request, "decision_context");
  const Json& scope = member_or_null(decision, "scope");
  const Json& payload_sha256 = member_or_null(request, "payload_sha256");
  const Json& brain = member_or_null(route, "brain");
  std::uint64_t seq = 100;

  // Consent for ONCE is tied to this turn; wider scopes carry a null turn id. The route comes from
  // the decision, while the later receipts use the request's expected route.
  Json grant = head("ROUTE_CONSENT_GRANTED_V1", ++seq, scope == "ONCE" ? turn_id : kNull,
                    member_or_null(decision, "route"));
  grant["scope"] = scope;
  grant["consent_record_id"] = member_or_null(decision, "consent_record_id");
  grant["consent_record_sha256"] = member_or_null(decision, "consent_record_sha256");
  // Copied out before the receipt is moved into the answer, since the authorization quotes it.
  const Json grant_id = grant["receipt_id"];
  answer.add(std::move(grant));

  // Takes the next sequence number at each call, so the order of the calls is the journal order.
  auto send_head = [&](std::string_view type) {
    Json r = head(type, ++seq, turn_id, route);
    r["scope_used"] = scope;
    r["payload_sha256"] = payload_sha256;
    return r;
  };
  Json authorization = send_head("ROUTE_SEND_AUTHORIZED_V1");
  authorization["consent_receipt_id"] = grant_id;
  authorization["route_check_1"] = "PASS";
  authorization["route_check_2"] = "PASS";
  authorization["guard_result"] = "PASS";
  authorization["dispatch_allowed"] = true;
  const Json authorization_id = authorization["receipt_id"];
  answer.add(std::move(authorization));

  Json intent = send_head("ROUTE_DISPATCH_INTENT_V1");
  intent["authorization_receipt_id"] = authorization_id;
  intent["dispatch_attempt_id"] = "attempt-1";
  intent["provider_request_sha256"] = digest_of("provider request 1");
  intent["provider_request_bytes"] = 2048;
  intent["cloud_bytes_sent"] = false;
  const Json intent_id = intent["receipt_id"];
  // Added as a copy, because the dispatch below still reads the provider request's digest and size
  // from it.
  answer.add(intent);

  const std::string& kind = outcome.terminal_class;
  // These four classes end the turn without a dispatch receipt. Any other class, even an unknown
  // one, counts as dispatched.
  const bool dispatched = kind != "TIMEOUT" && kind != "PROVIDER_UNAVAILABLE" && kind != "CANCELLED_BY_STOP" &&
                          kind != "DISPATCH_OUTCOME_UNKNOWN";
  Json dispatch_id = nullptr;
  if (dispatched) {
    Json dispatch = send_head("ROUTE_DISPATCH_V1");
    dispatch["authorization_receipt_id"] = authorization_id;
    dispatch["dispatch_intent_receipt_id"] = intent_id;
    dispatch["dispatch_attempt_id"] = "attempt-1";
    dispatch["provider_request_sha256"] = intent["provider_request_sha256"];
    dispatch["provider_request_bytes"] = intent["provider_request_bytes"];
    dispatch["cloud_bytes_sent"] = true;
    dispatch["transport_result"] = "HANDED_OFF";
    dispatch["provider_request_id"] = "provider-request-1";
    dispatch_id = dispatch["receipt_id"];
    answer.add(std::move(dispatch));
  }

  // Stays null unless a lease starts or ends below; the terminal derives lease_changed from it.
  // new_lease has an effect only with ANSWER, and handoff_to only with SESSION_EXHAUSTED.
  Json lease_change_id = nullptr;
  if (kind == "ANSWER" && outcome.new_lease) {
    Json lease = head("BRAIN_LEASE_START_V1", ++seq, turn_id, route);
    lease["lease_id"] = "lease-2";
    lease["brain"] = brain;
    lease["first_turn_id"] = turn_id;
    lease_change_id = lease["receipt_id"];
    answer.add(std::move(lease));
  }
  if (kind == "SESSION_EXHAUSTED") {
    Json lease = head("BRAIN_LEASE_END_V1", ++seq, turn_id, route);
    lease["lease_id"] = member_or_null(request, "expected_lease_id");
    lease["brain"] = brain;
    lease["reason"] = "SESSION_EXHAUSTED";
    lease_change_id = lease["receipt_id"];
    answer.add(std::move(lease));
    if (outcome.handoff_to) {
      Json handoff = head("BRAIN_HANDOFF_V1", ++seq, turn_id, route);
      handoff["handoff_id"] = "handoff-1";
      handoff["generation"] = 2;
      handoff["from_brain"] = brain;
      handoff["to_brain"] = *outcome.handoff_to;
      answer.add(std::move(handoff));
    }
  }

  // Built last because it quotes the dispatch and lease change ids, which are null when those
  // steps didn't happen.
  Json terminal = send_head("ROUTE_TURN_TERMINAL_V1");
  terminal["authorization_receipt_id"] = authorization_id;
  terminal["dispatch_intent_receipt_id"] = intent_id;
  terminal["dispatch_receipt_id"] = dispatch_id;
  terminal["dispatch_attempt_id"] = "attempt-1";
  terminal["terminal_class"] = kind;
  terminal["reply_committed"] = kind == "ANSWER";
  terminal["provider_code"] = nullptr;
  const bool provider_answered = dispatched;
  terminal["provider_response_sha256"] = provider_answered ? Json(digest_of("provider response 1")) : kNull;
  terminal["provider_observed_model_id"] = provider_answered ? member_or_null(route, "model_id") : kNull;
  terminal["lease_changed"] = !lease_change_id.is_null();
  terminal["lease_change_receipt_id"] = lease_change_id;
  answer.add(std::move(terminal));
  return answer;
}

// Changes a top-level member of the answer. Receipt digests stay valid unless the receipts
// themselves are replaced.
RoutingAnswer& RoutingAnswer::set(std::string_view member, Json value) {
  answer_[std::string(member)] = std::move(value);
  return *this;
}

RoutingAnswer& RoutingAnswer::erase(std::string_view member) {
  answer_.erase(std::string(member));
  return *this;
}

RoutingAnswer& RoutingAnswer::add(Json receipt, bool sealed) {
  // Computed after all other members are in place. Unsealed receipts go in exactly as given.
  if (sealed) receipt["receipt_sha256"] = seal_digest(receipt);
  answer_["receipts"].push_back(std::move(receipt));
  return *this;
}

// Returns the first receipt of the type. When there is none, the test is marked failed but goes
// on, and the caller gets a shared null, which is reset on each such call so that an earlier write
// doesn't show. The reference holds only until receipts are added or removed.
Json& RoutingAnswer::receipt(std::string_view type) {
  for (Json& r : answer_["receipts"]) {
    if (r.is_object() && member_or_null(r, "receipt_type") == type) return r;
  }
  ADD_FAILURE() << "the answer holds no " << type;
  static Json nothing;
  nothing = nullptr;
  return nothing;
}

// Seals again after the change, so the receipt has wrong content under a matching digest. A new
// value for receipt_sha256 itself would be overwritten here; bend_unsealed keeps it.
RoutingAnswer& RoutingAnswer::bend(std::string_view type, std::string_view member, Json value) {
  Json& r = receipt(type);
  if (!r.is_object()) return *this;
  r[std::string(member)] = std::move(value);
  r["receipt_sha256"] = seal_digest(r);
  return *this;
}

RoutingAnswer& RoutingAnswer::erase_member(std::string_view type, std::string_view member) {
  Json& r = receipt(type);
  if (!r.is_object()) return *this;
  r.erase(std::string(member));
  r["receipt_sha256"] = seal_digest(r);
  return *this;
}

// Leaves the old digest in place, so a changed member no longer agrees with it.
RoutingAnswer& RoutingAnswer::bend_unsealed(std::string_view type, std::string_view member, Json value) {
  Json& r = receipt(type);
  if (r.is_object()) r[std::string(member)] = std::move(value);
  return *this;
}

// Takes out the first match only. The other receipts keep their numbers and references: removing
// 103 leaves a gap, and later receipts still quote "rcpt-103".
RoutingAnswer& RoutingAnswer::remove(std::string_view type) {
  Json& receipts = answer_["receipts"];
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    if (member_or_null(receipts[i], "receipt_type") == type) {
      receipts.erase(i);
      return *this;
    }
  }
  ADD_FAILURE() << "the answer holds no " << type;
  return *this;
}

// For receipts added unsealed or edited through receipt(). It also replaces digests that were left
// stale on purpose, so call it before bend_unsealed.
RoutingAnswer& RoutingAnswer::seal_all() {
  for (Json& r : answer_["receipts"]) {
    if (r.is_object()) r["receipt_sha256"] = seal_digest(r);
  }
  return *this;
}

FakeHouse::RoutingHandler RoutingAnswer::handler() const {
  // The text is captured by value: later changes to this object don't reach the handler, which may
  // outlive it. The incoming request is ignored, so each call repeats the request_id this answer
  // was built with.
  return [text = this->text()](const Json&) { return FakeHouse::Answer{200, text}; };
}

}  // namespace tolva::testing
