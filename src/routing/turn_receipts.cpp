#include "src/routing/turn_receipts.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "src/base/result.hpp"
#include "src/house_client/routing_receipts.hpp"

namespace tolva::routing {

using base::json_equal;
using base::member_or_null;

namespace {

constexpr std::string_view kGrant = "ROUTE_CONSENT_GRANTED_V1";
constexpr std::string_view kRevoked = "ROUTE_CONSENT_REVOKED_V1";
constexpr std::string_view kAuthorization = "ROUTE_SEND_AUTHORIZED_V1";
constexpr std::string_view kBlocked = "ROUTE_SEND_BLOCKED_V1";
constexpr std::string_view kIntent = "ROUTE_DISPATCH_INTENT_V1";
constexpr std::string_view kDispatch = "ROUTE_DISPATCH_V1";
constexpr std::string_view kTerminal = "ROUTE_TURN_TERMINAL_V1";
constexpr std::string_view kLeaseStart = "BRAIN_LEASE_START_V1";
constexpr std::string_view kLeaseEnd = "BRAIN_LEASE_END_V1";
constexpr std::string_view kHandoff = "BRAIN_HANDOFF_V1";

constexpr std::array<std::string_view, 9> kProviderFailures = {
    "PROVIDER_5XX",          "GUARD_REFUSED",         "PROVIDER_REFUSED",
    "PROVIDER_TIMEOUT",      "PROVIDER_AUTH_FAILED",  "PROVIDER_UNAVAILABLE",
    "PRIVATE_CLASS_REFUSED", "PROVIDER_RATE_LIMITED", "PROVIDER_RESPONSE_INVALID"};
// Terminal classes that cannot follow a rotation (ANSWER and SESSION_EXHAUSTED can).
constexpr std::array<std::string_view, 10> kRotationConflicts = {
    "REFUSED",           "TIMEOUT",            "AUTH_FAILED",         "PROVIDER_5XX",         "RATE_LIMITED",
    "CANCELLED_BY_STOP", "MALFORMED_RESPONSE", "REPLY_COMMIT_FAILED", "PROVIDER_UNAVAILABLE", "DISPATCH_OUTCOME_UNKNOWN"};
// A terminal that needs no dispatch before it.
constexpr std::array<std::string_view, 4> kUndispatched = {"TIMEOUT", "CANCELLED_BY_STOP", "PROVIDER_UNAVAILABLE",
                                                           "DISPATCH_OUTCOME_UNKNOWN"};

template <std::size_t N>
bool one_of(const Json& value, const std::array<std::string_view, N>& names) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return std::find(names.begin(), names.end(), text) != names.end();
}

const Json& type_of(const Json& receipt) { return member_or_null(receipt, "receipt_type"); }

bool is_turn_receipt(const Json& type) {
  return type == kAuthorization || type == kBlocked || type == kIntent || type == kDispatch || type == kTerminal;
}

// Receipts equal in `member` to `value`; a missing member counts as null.
bool has(const Json& receipt, std::string_view member, const Json& value) {
  return json_equal(member_or_null(receipt, member), value);
}

// Text equality with a field of the frozen turn needs a text on the receipt's side.
bool names_text(const Json& receipt, std::string_view member, std::string_view text) {
  const Json& value = member_or_null(receipt, member);
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

std::optional<std::uint64_t> seq_of(const Json& receipt) { return base::json_as_u64(member_or_null(receipt, "journal_seq")); }

// `later` comes after `earlier` in journal order.
bool after(const Json& later, const Json& earlier) {
  auto a = seq_of(later);
  auto b = seq_of(earlier);
  return a && b && *a > *b;
}

struct Groups {
  std::vector<const Json*> intents, dispatches, authorizations, grants, terminals, blocks, lease_ends, handoffs;
};

Groups sort_receipts(const Json& receipts) {
  Groups g;
  for (const Json& r : receipts) {
    const Json& type = type_of(r);
    if (type == kIntent) g.intents.push_back(&r);
    if (type == kDispatch) g.dispatches.push_back(&r);
    if (type == kAuthorization) g.authorizations.push_back(&r);
    if (type == kGrant) g.grants.push_back(&r);
    if (type == kTerminal) g.terminals.push_back(&r);
    if (type == kBlocked) g.blocks.push_back(&r);
    if (type == kLeaseEnd) g.lease_ends.push_back(&r);
    if (type == kHandoff) g.handoffs.push_back(&r);
  }
  return g;
}

bool exhaustion_lease_end(const Json* r) { return member_or_null(*r, "reason") == "SESSION_EXHAUSTED"; }
bool exhaustion_terminal(const Json* r) { return member_or_null(*r, "terminal_class") == "SESSION_EXHAUSTED"; }

// What the check compares receipts with.
struct Expected {
  const Frozen& turn;
  const Json& route;
  const Json& scope;
};

// Each receipt bound to this turn, route, scope, consent record and payload: a receipt of another turn
// must never vouch for this one.
Status check_bindings(const Expected& e, const Json& receipts) {
  const Json& context = e.turn.context;
  for (const Json& r : receipts) {
    const Json& type = type_of(r);
    if (type == kLeaseStart || type == kHandoff || type == kLeaseEnd) continue;
    const bool standing_grant = type == kGrant && member_or_null(r, "scope") != "ONCE";
    const Json& turn_id = member_or_null(r, "turn_id");
    if (!standing_grant && !turn_id.is_null() && !names_text(r, "turn_id", e.turn.turn_id)) {
      return fail("TURN_RECEIPT_BINDING_MISMATCH");
    }
    if (is_turn_receipt(type) && (!names_text(r, "turn_id", e.turn.turn_id) || !has(r, "route", e.route))) {
      return fail("TURN_RECEIPT_BINDING_MISMATCH");
    }
    if (type == kRevoked && !has(r, "route", e.route)) return fail("TURN_RECEIPT_BINDING_MISMATCH");
    if ((type == kAuthorization || type == kIntent || type == kDispatch || type == kTerminal) &&
        !has(r, "scope_used", e.scope)) {
      return fail("TURN_SCOPE_MISMATCH");
    }
    if (type == kGrant) {
      for (std::string_view name : {"route", "scope", "consent_record_id", "consent_record_sha256"}) {
        if (!has(r, name, member_or_null(context, name))) return fail("TURN_CONSENT_MISMATCH");
      }
    }
    if (type == kDispatch && !names_text(r, "payload_sha256", e.turn.payload_sha256)) {
      return fail("TURN_PAYLOAD_MISMATCH");
    }
  }
  return {};
}

// The one dispatch follows exactly one authorization, which follows exactly one grant.
Status check_dispatch_links(const Groups& g) {
  const Json& dispatch = *g.dispatches.front();
  const Json* authorization = nullptr;
  std::size_t found = 0;
  for (const Json* a : g.authorizations) {
    if (has(*a, "receipt_id", member_or_null(dispatch, "authorization_receipt_id"))) {
      authorization = a;
      ++found;
    }
  }
  if (found != 1 || !after(dispatch, *authorization)) return fail("DISPATCH_AUTHORIZATION_MISSING");
  const Json* grant = nullptr;
  found = 0;
  for (const Json* c : g.grants) {
    if (has(*c, "receipt_id", member_or_null(*authorization, "consent_receipt_id"))) {
      grant = c;
      ++found;
    }
  }
  if (found != 1 || !after(*authorization, *grant)) return fail("DISPATCH_CONSENT_MISSING");
  return {};
}

// Grant, authorization and (with dispatch evidence) dispatch of this turn, in journal order.
// Answers the dispatch position when a dispatch was required.
Result<std::optional<std::uint64_t>> check_acceptance(const Expected& e, const Groups& g, bool evidence) {
  const Json& context = e.turn.context;
  for (const Json* b : g.blocks) {
    if (names_text(*b, "turn_id", e.turn.turn_id) && has(*b, "route", e.route)) return fail("ACCEPTANCE_BLOCKED_CONFLICT");
  }
  const Json* grant = nullptr;
  for (const Json* c : g.grants) {
    if (!has(*c, "route", e.route)) continue;
    if (e.scope == "ONCE" && !names_text(*c, "turn_id", e.turn.turn_id)) continue;
    if (!has(*c, "scope", e.scope) || !has(*c, "consent_record_id", member_or_null(context, "consent_record_id")) ||
        !has(*c, "consent_record_sha256", member_or_null(context, "consent_record_sha256"))) {
      continue;
    }
    grant = c;
    break;
  }
  if (grant == nullptr) return fail("DISPATCH_CONSENT_MISSING");
  const Json* authorization = nullptr;
  for (const Json* a : g.authorizations) {
    if (names_text(*a, "turn_id", e.turn.turn_id) && has(*a, "route", e.route) && has(*a, "scope_used", e.scope) &&
        has(*a, "consent_receipt_id", member_or_null(*grant, "receipt_id")) && after(*a, *grant)) {
      authorization = a;
      break;
    }
  }
  if (authorization == nullptr) return fail("DISPATCH_AUTHORIZATION_MISSING");
  if (!evidence) return std::optional<std::uint64_t>();
  for (const Json* d : g.dispatches) {
    if (names_text(*d, "turn_id", e.turn.turn_id) && has(*d, "route", e.route) && has(*d, "scope_used", e.scope) &&
        has(*d, "authorization_receipt_id", member_or_null(*authorization, "receipt_id")) &&
        names_text(*d, "payload_sha256", e.turn.payload_sha256) && after(*d, *authorization)) {
      return seq_of(*d);
    }
  }
  return fail("DISPATCH_RECEIPT_MISSING");
}

// How the answer says the turn ended.
struct TurnAnswer {
  const Json& status;
  const Json& failure;
  const Json& code;
  const Json& cloud_bytes;
  bool dispatched;
};

TurnAnswer read_turn_answer(const Json& answer, const Groups& g) {
  const Json& failure = member_or_null(answer, "failure");
  return TurnAnswer{member_or_null(answer, "status"), failure, member_or_null(failure, "code"),
                    member_or_null(failure, "cloud_bytes_sent"), !g.dispatches.empty()};
}

// The House's own receipt chain must hold for the turn as we froze it, before any of its receipts is read.
Status check_receipt_chain(const Expected& e, const Json& answer) {
  Json frozen = Json::object();
  frozen["turn_id"] = e.turn.turn_id;
  frozen["payload_sha256"] = e.turn.payload_sha256;
  frozen["expected_route"] = e.route;
  frozen["decision_context"] = e.turn.context;
  frozen["expected_lease_id"] = *e.turn.expected_lease_id;
  return house::validate_send_receipts(frozen, answer);
}

// An answer about another turn or another payload says nothing about this one.
Status check_answer_binding(const Frozen& turn, const Json& answer) {
  const Json& result = member_or_null(answer, "turn_result");
  if (!names_text(result, "turn_id", turn.turn_id) || !names_text(result, "payload_sha256", turn.payload_sha256)) {
    return fail("TURN_BINDING_MISMATCH");
  }
  return {};
}

// An intent with neither dispatch nor terminal leaves open whether bytes left: that is not a result.
// Every receipt must then belong to this turn, and a dispatch must have its authorization and grant.
Status check_receipt_links(const Expected& e, const Json& receipts, const Groups& g) {
  if (!g.intents.empty() && g.dispatches.empty() && g.terminals.empty()) return fail("TURN_DISPATCH_OUTCOME_UNKNOWN");
  if (auto bound = check_bindings(e, receipts); !bound) return bound;
  if (g.dispatches.size() > 1) return fail("MULTIPLE_DISPATCH_RECEIPTS");
  if (g.dispatches.size() == 1) return check_dispatch_links(g);
  return {};
}

// The failure and its cloud-bytes flag tell the same story as the dispatch receipts.
Status check_failure_story(const TurnAnswer& a, const Groups& g) {
  if (a.failure.is_null()) return {};
  if (a.code == "DISPATCH_OUTCOME_UNKNOWN") {
    const bool unknown_terminal = std::any_of(g.terminals.begin(), g.terminals.end(), [](const Json* t) {
      return member_or_null(*t, "terminal_class") == "DISPATCH_OUTCOME_UNKNOWN";
    });
    if (a.dispatched || !a.cloud_bytes.is_null() || !unknown_terminal) return fail("DISPATCH_OUTCOME_CONFLICT");
    return {};
  }
  if (!a.cloud_bytes.is_boolean() || a.cloud_bytes.get<bool>() != a.dispatched) {
    return fail("DISPATCH_OUTCOME_CONFLICT");
  }
  return {};
}

// A failing terminal is reported as the turn's failure, and a blocked turn shows its block receipt.
Status check_failure_receipts(const TurnAnswer& a, const Groups& g) {
  for (const Json* t : g.terminals) {
    const Json& terminal_class = member_or_null(*t, "terminal_class");
    if (terminal_class == "REPLY_COMMIT_FAILED" || terminal_class == "DISPATCH_OUTCOME_UNKNOWN") {
      if (a.status != "FAILED_OPEN" || !json_equal(a.code, terminal_class)) {
        return fail("TERMINAL_FAILURE_CODE_CONFLICT");
      }
    }
  }
  if (a.status == "BLOCKED" && g.blocks.empty()) return fail("BLOCKED_RECEIPT_MISSING");
  return {};
}

// Rotating to another brain answers an exhausted session, never a provider failure or a refusal, which
// must end the turn. Answers whether the turn rotated.
Result<bool> check_rotation(const TurnAnswer& a, const Groups& g) {
  if (g.lease_ends.empty() && g.handoffs.empty()) return false;
  if (one_of(a.code, kProviderFailures)) return fail("PROVIDER_FAILURE_ROTATION_CONFLICT");
  for (const Json* b : g.blocks) {
    const Json& reason = member_or_null(*b, "reason");
    if (reason == "PRIVATE_CLASS_REFUSED" || reason == "GUARD_REFUSED") return fail("REFUSAL_ROTATION_CONFLICT");
  }
  return true;
}

// An exhausted session shows on both sides: the lease of the routed brain ended for it and the turn ended
// for it, and a rotation after one is backed by both.
Status check_exhaustion(const TurnAnswer& a, const Groups& g, const Json& route, bool rotated) {
  const bool exhaustion_end = std::any_of(g.lease_ends.begin(), g.lease_ends.end(), exhaustion_lease_end);
  const bool exhaustion_term = std::any_of(g.terminals.begin(), g.terminals.end(), exhaustion_terminal);
  for (const Json* l : g.lease_ends) {
    if (exhaustion_lease_end(l) && !has(*l, "brain", member_or_null(route, "brain"))) {
      return fail("EXHAUSTION_BRAIN_MISMATCH");
    }
  }
  for (const Json* t : g.terminals) {
    if (rotated && one_of(member_or_null(*t, "terminal_class"), kRotationConflicts)) {
      return fail("PROVIDER_FAILURE_ROTATION_CONFLICT");
    }
    if (exhaustion_terminal(t) && !exhaustion_end) return fail("EXHAUSTION_LEASE_END_MISSING");
  }
  if (exhaustion_end && !exhaustion_term) return fail("EXHAUSTION_TERMINAL_MISSING");
  if (rotated && a.code == "PROVIDER_SESSION_EXHAUSTED" && !(exhaustion_end && exhaustion_term)) {
    return fail("EXHAUSTION_EVIDENCE_MISSING");
  }
  return {};
}

// Whether anything shows that cloud bytes left; a turn that says it was blocked or sent nothing cannot
// also show that.
Result<bool> cloud_bytes_evidence(const TurnAnswer& a, const Groups& g) {
  const bool answered = std::any_of(g.terminals.begin(), g.terminals.end(),
                                    [](const Json* t) { return member_or_null(*t, "terminal_class") == "ANSWER"; });
  const bool evidence = a.dispatched || a.cloud_bytes == Json(true) || answered;
  if (evidence && (a.status == "BLOCKED" || a.cloud_bytes == Json(false))) return fail("DISPATCH_OUTCOME_CONFLICT");
  return evidence;
}

// A turn that went out or was accepted needs its consent chain; answers the dispatch's journal position
// when a dispatch was required.
Result<std::optional<std::uint64_t>> accepted_dispatch(const Expected& e, const TurnAnswer& a, const Groups& g,
                                                       bool evidence) {
  if (!evidence && a.status != "OK" && a.status != "ACCEPTED") return std::optional<std::uint64_t>();
  return check_acceptance(e, g, evidence);
}

// A turn that claims to have ended shows a terminal receipt, after its dispatch, matching its status.
Status check_terminal_outcome(const TurnAnswer& a, const Groups& g, std::optional<std::uint64_t> dispatch_position) {
  if ((a.status == "FAILED_OPEN" || a.status == "TERMINAL") && g.terminals.empty()) {
    return fail("TERMINAL_RECEIPT_MISSING");
  }
  for (const Json* t : g.terminals) {
    const Json& terminal_class = member_or_null(*t, "terminal_class");
    if (!a.dispatched && !one_of(terminal_class, kUndispatched)) return fail("TERMINAL_DISPATCH_MISSING");
    if (dispatch_position) {
      auto seq = seq_of(*t);
      if (!seq || *seq <= *dispatch_position) return fail("TERMINAL_ORDER_CONFLICT");
    }
    if (terminal_class == "ANSWER") {
      if (a.status != "TERMINAL" || member_or_null(*t, "reply_committed") != Json(true)) {
        return fail("ANSWER_OUTCOME_CONFLICT");
      }
    } else if (terminal_class != "CANCELLED_BY_STOP" && a.status != "FAILED_OPEN") {
      return fail("TERMINAL_STATUS_CONFLICT");
    }
  }
  return {};
}

}  // namespace

Status check_turn_receipts(const Frozen& turn, const Json& answer) {
  // A turn frozen without its lease precondition cannot be judged.
  if (!turn.expected_lease_id) return fail("TURN_LEASE_PRECONDITION_UNKNOWN");
  const Expected e{turn, member_or_null(turn.context, "route"), member_or_null(turn.context, "scope")};
  if (auto ok = check_receipt_chain(e, answer); !ok) return ok;
  if (auto ok = check_answer_binding(turn, answer); !ok) return ok;
  const Json& receipts = member_or_null(answer, "receipts");
  if (!receipts.is_array()) return fail("TURN_RECEIPTS_MISSING");
  const Groups g = sort_receipts(receipts);
  if (auto ok = check_receipt_links(e, receipts, g); !ok) return ok;
  const TurnAnswer a = read_turn_answer(answer, g);
  if (auto ok = check_failure_story(a, g); !ok) return ok;
  if (auto ok = check_failure_receipts(a, g); !ok) return ok;
  auto rotated = check_rotation(a, g);
  if (!rotated) return propagate(rotated);
  if (auto ok = check_exhaustion(a, g, e.route, *rotated); !ok) return ok;
  auto evidence = cloud_bytes_evidence(a, g);
  if (!evidence) return propagate(evidence);
  auto dispatch_position = accepted_dispatch(e, a, g, *evidence);
  if (!dispatch_position) return propagate(dispatch_position);
  return check_terminal_outcome(a, g, *dispatch_position);
}

}  // namespace tolva::routing
