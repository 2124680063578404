/*
 * Tests that the receipts returned for a sent turn tell one consistent story about that turn.
 * validate_send_receipts first checks the frozen turn, then passes over the receipts once,
 * checking each alone and filing pointers to it in a Chain by id and by type, and last follows the
 * links: authorization to consent grant, intent to authorization, dispatch to intent, terminal to
 * the earlier ones and to its lease change. Links wait until after the pass because they need the
 * whole id map and at most one receipt of each send type. Chain points into the answer, which must
 * outlive it.
 */
#include "src/house_client/routing_receipts.hpp"

#include <array>
#include <map>
#include <vector>

#include "src/base/digest.hpp"
#include "src/house_client/routing_schemas.hpp"

namespace tolva::house {

using base::member_or_null;
namespace {

using base::Json;


// Tells an absent member from one that is present and null, which member_or_null does not.
bool has_member(const Json& object, std::string_view key) { return object.is_object() && object.contains(key); }

bool same(const Json& a, const Json& b) { return base::json_equal(a, b); }

// The view points into the receipt; a missing or non-string type gives an empty view, which
// matches none of the names below.
std::string_view type_of(const Json& receipt) {
  const Json& type = member_or_null(receipt, "receipt_type");
  return type.is_string() ? std::string_view(type.get_ref<const std::string&>()) : std::string_view();
}

constexpr std::string_view kAuthorization = "ROUTE_SEND_AUTHORIZED_V1";
constexpr std::string_view kIntent = "ROUTE_DISPATCH_INTENT_V1";
constexpr std::string_view kDispatch = "ROUTE_DISPATCH_V1";
constexpr std::string_view kTerminal = "ROUTE_TURN_TERMINAL_V1";
constexpr std::string_view kConsentGrant = "ROUTE_CONSENT_GRANTED_V1";
constexpr std::string_view kLeaseStart = "BRAIN_LEASE_START_V1";
constexpr std::string_view kLeaseEnd = "BRAIN_LEASE_END_V1";
constexpr std::string_view kHandoff = "BRAIN_HANDOFF_V1";

bool is_send_receipt(std::string_view type) {
  return type == kAuthorization || type == kIntent || type == kDispatch || type == kTerminal;
}

// Members compared between a receipt and the receipt it links to.
constexpr std::array<std::string_view, 4> kTurnGroup = {"turn_id", "route", "scope_used", "payload_sha256"};
// Ties a receipt to one dispatch attempt under one authorization, so evidence of another attempt
// does not match.
constexpr std::array<std::string_view, 2> kAttemptGroup = {"authorization_receipt_id", "dispatch_attempt_id"};
constexpr std::array<std::string_view, 2> kProviderGroup = {"provider_request_sha256", "provider_request_bytes"};

// One answer's receipts as collected while each is checked; pointers into the answer.
struct Chain {
  std::map<std::string, const Json*, std::less<>> by_id;
  std::vector<const Json*> authorizations, intents, dispatches, terminals, leases, handoffs;
};

// The fallback 0 is not reached for receipts in a Chain, as check_receipt refuses those without a
// readable journal_seq before the links are followed.
std::uint64_t seq_of(const Json& receipt) { return base::json_as_u64(member_or_null(receipt, "journal_seq")).value_or(0); }

// Resolves link member `name` of `from` to a receipt of `type` placed before it.
Result<const Json*> resolve(const Chain& chain, const Json& from, std::string_view name, std::string_view type) {
  // A failing link is reported with the member's name, for example
  // RC_RECEIPT_LINK_MISSING:consent_receipt_id; absent, null and unknown ids share that code.
  const Json& link = member_or_null(from, name);
  const std::string suffix(name);
  if (!link.is_string()) return fail("RC_RECEIPT_LINK_MISSING:" + suffix);
  auto it = chain.by_id.find(link.get_ref<const std::string&>());
  if (it == chain.by_id.end()) return fail("RC_RECEIPT_LINK_MISSING:" + suffix);
  const Json& target = *it->second;
  if (type_of(target) != type) return fail("RC_RECEIPT_LINK_TYPE:" + suffix);
  // by_id holds the whole answer by now, later receipts included, so order has to be tested: a
  // link from sequence 5 may reach 4 but not 5 or 6.
  if (seq_of(target) >= seq_of(from)) return fail("RC_RECEIPT_LINK_ORDER:" + suffix);
  return &target;
}

template <std::size_t N>
Status compare_group(const Json& a, const Json& b, const std::array<std::string_view, N>& group) {
  for (std::string_view name : group) {
    const bool in_a = has_member(a, name);
    const bool in_b = has_member(b, name);
    // Absent on both sides counts as agreement; absent on one side does not, even if the other
    // holds null. The code names the first member that differs, such as
    // RC_RECEIPT_CHAIN_MISMATCH:route.
    if (in_a != in_b || (in_a && !same(member_or_null(a, name), member_or_null(b, name)))) {
      return fail("RC_RECEIPT_CHAIN_MISMATCH:" + std::string(name));
    }
  }
  return {};
}

// The frozen turn itself must be sound before receipts are compared with it.
Status check_frozen(const Json& frozen) {
  const Json& route = member_or_null(frozen, "expected_route");
  const Json& context = member_or_null(frozen, "decision_context");
  if (auto ok = validate_definition("id", member_or_null(frozen, "turn_id")); !ok) return ok;
  if (auto ok = validate_definition("sha256", member_or_null(frozen, "payload_sha256")); !ok) return ok;
  if (auto ok = validate_definition("route", route); !ok) return ok;
  if (auto ok = validate_definition("decisionContext", context); !ok) return ok;
  // The member has to be present, and null is a meaningful value: it says the turn expected no
  // running lease, which check_lease_change relies on.
  if (!has_member(frozen, "expected_lease_id")) return fail("RC_FROZEN_LEASE_MISSING");
  if (const Json& lease = member_or_null(frozen, "expected_lease_id"); !lease.is_null()) {
    if (auto ok = validate_definition("id", lease); !ok) return ok;
  }
  if (!same(route, member_or_null(context, "route"))) return fail("RC_FROZEN_ROUTE_MISMATCH");
  if (has_member(frozen, "payload")) {
    const Json& payload = member_or_null(frozen, "payload");
    // payload is optional in the frozen turn; when kept, it must be a string before its digest can
    // be taken, so the type test comes first.
    if (!payload.is_string() ||
        !same(Json(base::digest(payload.get_ref<const std::string&>())), member_or_null(frozen, "payload_sha256"))) {
      return fail("PAYLOAD_DIGEST_MISMATCH");
    }
  }
  return {};
}

// One receipt on its own: its shape and digest, its place in the sequence, a unique id, agreement with the
// frozen turn (and with its consent for a grant), and its slot in `chain` by type.
Status check_receipt(const Json& frozen, const Json& receipt, const Json* previous, Chain& chain) {
  if (auto ok = validate_definition("receipt", receipt); !ok) return ok;
  if (auto ok = check_receipt_digest(receipt); !ok) return ok;
  auto seq = base::json_as_u64(member_or_null(receipt, "journal_seq"));
  if (!seq) return fail("RC_RECEIPT_SEQUENCE");
  if (previous != nullptr && *seq <= seq_of(*previous)) return fail("RC_RECEIPT_ORDER");
  const Json& id = member_or_null(receipt, "receipt_id");
  if (!id.is_string()) return fail("RC_RECEIPT_ID");
  // emplace leaves an existing entry alone and reports false, which is how a repeated id is
  // noticed.
  if (!chain.by_id.emplace(id.get<std::string>(), &receipt).second) return fail("RC_DUPLICATE_RECEIPT_ID");

  const std::string_view type = type_of(receipt);
  const Json& context = member_or_null(frozen, "decision_context");
  if (is_send_receipt(type)) {
    // Every send receipt repeats these four members, so each is tied to the turn by itself, before
    // the links between them are looked at.
    if (!same(member_or_null(receipt, "turn_id"), member_or_null(frozen, "turn_id")) ||
        !same(member_or_null(receipt, "route"), member_or_null(frozen, "expected_route")) ||
        !same(member_or_null(receipt, "scope_used"), member_or_null(context, "scope")) ||
        !same(member_or_null(receipt, "payload_sha256"), member_or_null(frozen, "payload_sha256"))) {
      return fail("RC_RECEIPT_FROZEN_MISMATCH");
    }
  }
  if (type == kConsentGrant) {
    for (std::string_view name : {"scope", "route", "consent_record_id", "consent_record_sha256"}) {
      if (!same(member_or_null(receipt, name), member_or_null(context, name))) return fail("RC_RECEIPT_CONSENT_MISMATCH");
    }
    // A ONCE grant covers a single turn and so has to name this one; for other scopes the grant's
    // turn is not compared.
    if (member_or_null(context, "scope") == "ONCE" &&
        !same(member_or_null(receipt, "turn_id"), member_or_null(frozen, "turn_id"))) {
      return fail("RC_RECEIPT_CONSENT_MISMATCH");
    }
  }
  if (type == kAuthorization) chain.authorizations.push_back(&receipt);
  if (type == kIntent) chain.intents.push_back(&receipt);
  if (type == kDispatch) chain.dispatches.push_back(&receipt);
  if (type == kTerminal) chain.terminals.push_back(&receipt);
  if (type == kLeaseStart || type == kLeaseEnd) chain.leases.push_back(&receipt);
  if (type == kHandoff) chain.handoffs.push_back(&receipt);
  return {};
}

// A terminal that may carry a lease change (an answer or an exhausted session), with its dispatch when it
// links one: a changed lease must be linked and evidenced, an unchanged one leaves no lease receipt.
Status check_lease_change(const Json& frozen, const Chain& chain, const Json& terminal, const Json* dispatch,
                          std::string_view terminal_class) {
  const Json& turn_id = member_or_null(frozen, "turn_id");
  const Json& route = member_or_null(frozen, "expected_route");
  const Json& brain = member_or_null(route, "brain");
  const Json& expected_lease = member_or_null(frozen, "expected_lease_id");
  const bool answered = terminal_class == "ANSWER";

  // Anything but a literal true, absence included, counts as unchanged, and then neither a link
  // nor lease or handoff evidence may appear.
  if (member_or_null(terminal, "lease_changed") != true) {
    if (!member_or_null(terminal, "lease_change_receipt_id").is_null() || !chain.leases.empty() ||
        !chain.handoffs.empty()) {
      return fail("RC_UNLINKED_LEASE_CHANGE");
    }
    return {};
  }
  // An answer may start a lease and an exhausted session may end one; the opposite type fails as
  // RC_RECEIPT_LINK_TYPE.
  auto linked = resolve(chain, terminal, "lease_change_receipt_id", answered ? kLeaseStart : kLeaseEnd);
  if (!linked) return fail(linked.error());
  const Json& lease = **linked;
  // check_terminal has already refused these two classes without a dispatch link, so the pointer
  // is set here; the test guards the dereference below.
  if (dispatch == nullptr) return fail("RC_LEASE_DISPATCH_REQUIRED");
  // The lease has to change between dispatch and terminal. With dispatch 4 and terminal 6, a lease
  // receipt at 5 passes, one at 3 fails here, and one at 7 was already refused by resolve.
  if (chain.leases.size() != 1 || !same(member_or_null(lease, "turn_id"), turn_id) ||
      !same(member_or_null(lease, "route"), route) || !same(member_or_null(lease, "brain"), brain) ||
      seq_of(lease) <= seq_of(*dispatch)) {
    return fail("RC_LEASE_EVIDENCE_MISMATCH");
  }
  // An answer can start a lease only if the frozen turn expected none, and no handoff may come
  // with it.
  if (answered) {
    // A new lease started with this turn.
    if (!expected_lease.is_null() || !chain.handoffs.empty() || !same(member_or_null(lease, "first_turn_id"), turn_id)) {
      return fail("RC_LEASE_START_MISMATCH");
    }
    return {};
  }
  // The lease the turn ran under ended.
  if (expected_lease.is_null() || !same(expected_lease, member_or_null(lease, "lease_id")) ||
      member_or_null(lease, "reason") != "SESSION_EXHAUSTED") {
    return fail("RC_LEASE_END_MISMATCH");
  }
  // A handoff is optional here, as the session may end without another brain taking over. When
  // present it leads from this turn's brain to a different one and follows the lease end in the
  // journal.
  if (chain.handoffs.size() > 1) return fail("RC_MULTIPLE_HANDOFF_RECEIPTS");
  if (chain.handoffs.size() == 1) {
    const Json& handoff = *chain.handoffs.front();
    if (!same(member_or_null(handoff, "turn_id"), turn_id) || !same(member_or_null(handoff, "from_brain"), brain) ||
        same(member_or_null(handoff, "to_brain"), member_or_null(handoff, "from_brain")) ||
        seq_of(handoff) <= seq_of(lease)) {
      return fail("RC_EXHAUSTION_HANDOFF_MISMATCH");
    }
  }
  return {};
}

// The terminal outcome: its links to the intent, authorization and dispatch, and its class.
Status check_terminal(const Json& frozen, const Chain& chain, const Json& terminal) {
  auto intent = resolve(chain, terminal, "dispatch_intent_receipt_id", kIntent);
  if (!intent) return fail(intent.error());
  if (auto ok = resolve(chain, terminal, "authorization_receipt_id", kAuthorization); !ok) return fail(ok.error());
  if (auto ok = compare_group(terminal, **intent, kTurnGroup); !ok) return ok;
  if (auto ok = compare_group(terminal, **intent, kAttemptGroup); !ok) return ok;

  const Json& terminal_class = member_or_null(terminal, "terminal_class");
  const Json* dispatch = nullptr;
  if (member_or_null(terminal, "dispatch_receipt_id").is_null()) {
    // A null link says no dispatch was recorded, which a dispatch receipt in the same answer
    // contradicts.
    if (!chain.dispatches.empty()) return fail("RC_DISPATCH_LINK_CONFLICT");
    // These four outcomes can arise without a dispatch receipt; any other class, ANSWER included,
    // needs one. A class that is not a string equals none of them and fails here too.
    if (terminal_class != "TIMEOUT" && terminal_class != "CANCELLED_BY_STOP" &&
        terminal_class != "PROVIDER_UNAVAILABLE" && terminal_class != "DISPATCH_OUTCOME_UNKNOWN") {
      return fail("RC_TERMINAL_DISPATCH_REQUIRED");
    }
  } else {
    auto linked = resolve(chain, terminal, "dispatch_receipt_id", kDispatch);
    if (!linked) return fail(linked.error());
    dispatch = *linked;
    if (auto ok = compare_group(terminal, *dispatch, kTurnGroup); !ok) return ok;
    if (auto ok = compare_group(terminal, *dispatch, kAttemptGroup); !ok) return ok;
    if (!same(member_or_null(terminal, "dispatch_intent_receipt_id"),
              member_or_null(*dispatch, "dispatch_intent_receipt_id"))) {
      return fail("RC_TERMINAL_INTENT_MISMATCH");
    }
  }
  if (!terminal_class.is_string()) return fail("RC_TERMINAL_CLASS");
  const std::string_view name = terminal_class.get_ref<const std::string&>();
  if (name == "ANSWER" || name == "SESSION_EXHAUSTED") {
    return check_lease_change(frozen, chain, terminal, dispatch, name);
  }
  // The remaining classes leave the lease as it was, so lease or handoff evidence beside them is a
  // contradiction.
  if (!chain.leases.empty() || !chain.handoffs.empty()) return fail("RC_TEMPORARY_FAILURE_LEASE_CHANGE");
  return {};
}

// The links between the send receipts.
Status check_links(const Json& frozen, const Chain& chain) {
  // front() is the sole entry wherever it is used below, because validate_send_receipts has
  // refused duplicates. Each stage is checked if present, and its links in turn require the
  // earlier ones: an intent alone fails for want of its authorization.
  if (!chain.authorizations.empty()) {
    if (auto ok = resolve(chain, *chain.authorizations.front(), "consent_receipt_id", kConsentGrant); !ok) {
      return fail(ok.error());
    }
  }
  if (!chain.intents.empty()) {
    const Json& intent = *chain.intents.front();
    auto authorization = resolve(chain, intent, "authorization_receipt_id", kAuthorization);
    if (!authorization) return fail(authorization.error());
    if (auto ok = compare_group(intent, **authorization, kTurnGroup); !ok) return ok;
  }
  if (!chain.dispatches.empty()) {
    const Json& dispatch = *chain.dispatches.front();
    auto intent = resolve(chain, dispatch, "dispatch_intent_receipt_id", kIntent);
    if (!intent) return fail(intent.error());
    if (auto ok = resolve(chain, dispatch, "authorization_receipt_id", kAuthorization); !ok) return fail(ok.error());
    // The dispatch is compared with the intent, which was itself compared with the authorization,
    // so agreement on the turn carries along the chain.
    if (auto ok = compare_group(dispatch, **intent, kTurnGroup); !ok) return ok;
    if (auto ok = compare_group(dispatch, **intent, kAttemptGroup); !ok) return ok;
    if (auto ok = compare_group(dispatch, **intent, kProviderGroup); !ok) return ok;
  }
  if (!chain.terminals.empty()) return check_terminal(frozen, chain, *chain.terminals.front());
  return {};
}

}  // namespace

Result<std::string> receipt_digest(const Json& receipt) {
  if (!receipt.is_object()) return fail("RC_RECEIPT_OBJECT_REQUIRED");
  auto canonical = base::write_jcs(receipt, "receipt_sha256");
  if (!canonical) return fail(canonical.error());
  return base::digest(*canonical);
}

Status check_receipt_digest(const Json& receipt) {
  auto expected = receipt_digest(receipt);
  if (!expected) return fail(expected.error());
  const Json& carried = member_or_null(receipt, "receipt_sha256");
  if (!carried.is_string() || carried.get_ref<const std::string&>() != *expected) {
    return fail("RC_RECEIPT_HASH_MISMATCH");
  }
  return {};
}

Status validate_send_receipts(const Json& frozen, const Json& answer) {
  if (auto ok = check_frozen(frozen); !ok) return ok;
  const Json& receipts = member_or_null(answer, "receipts");
  // An empty array passes and leaves nothing to link; a missing one fails.
  if (!receipts.is_array()) return fail("RC_RECEIPTS_MISSING");

  Chain chain;
  const Json* previous = nullptr;
  for (const Json& receipt : receipts) {
    if (auto ok = check_receipt(frozen, receipt, previous, chain); !ok) return ok;
    previous = &receipt;
  }
  if (chain.authorizations.size() > 1 || chain.intents.size() > 1 || chain.dispatches.size() > 1 ||
      chain.terminals.size() > 1) {
    return fail("RC_MULTIPLE_SEND_RECEIPTS");
  }
  return check_links(frozen, chain);
}

}  // namespace tolva::house
