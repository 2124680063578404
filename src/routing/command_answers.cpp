/*
 * Builds the JSON that routing hands to the page and turns inner failure texts into page codes and
 * owner sentences. Replies and error texts go through the ordered writer, so the order of the
 * assignments in the code is the order of the members in the output. The two failure mappings are
 * separate chains of substring tests, each with its own rules and its own default. Nothing here
 * keeps state between calls.
 */
#include "src/routing/command_answers.hpp"

#include <initializer_list>

namespace tolva::routing {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (text.find(part) != std::string_view::npos) return true;
  }
  return false;
}

// An absent text still produces a member with the value null, while a present but empty text stays
// an empty string.
base::OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? base::OrderedJson(*text) : base::OrderedJson(nullptr);
}

// A sorted Json value carried into the ordered writer unchanged (its objects stay sorted).
base::OrderedJson ordered(const Json& value) {
  if (value.is_object()) {
    base::OrderedJson out = base::OrderedJson::object();
    for (const auto& [key, member] : value.items()) out[key] = ordered(member);
    return out;
  }
  if (value.is_array()) {
    base::OrderedJson out = base::OrderedJson::array();
    for (const Json& element : value) out.push_back(ordered(element));
    return out;
  }
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>();
  // The unsigned test comes first because the JSON library also reports unsigned numbers as
  // integers. A value such as 18446744073709551615 would not fit the signed 64-bit read below.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  // A JSON null matches no test above and ends here.
  return nullptr;
}

base::OrderedJson error_record(const RoutingError& error) {
  base::OrderedJson out = base::OrderedJson::object();
  out["code"] = error.code;
  out["message"] = error.message;
  out["retry_allowed"] = error.retry_allowed;
  out["outcome_ambiguous"] = error.outcome_ambiguous;
  return out;
}

}  // namespace

RoutingError owner_window_required() {
  return {"OWNER_WINDOW_REQUIRED", "Routing controls are available only in the main Tolva window.", false, false};
}

RoutingError local_state_poisoned() {
  return {"LOCAL_STATE_POISONED", "Native routing state is held. Your draft stays here.", false, false};
}

RoutingError routing_job_failed() {
  return {"INTERNAL", "Routing state could not be verified. Your draft stays here.", false, false};
}

// The outcome is marked ambiguous because an unreadable reply does not show whether the House
// acted on the request; the other fixed errors here leave that flag false.
RoutingError routing_reply_unreadable() {
  return {"HOUSE_RESPONSE_INVALID", "House routing could not be verified. Your draft stays here.", false, true};
}

std::string serialize_routing_reply(const RoutingReply& reply) {
  base::OrderedJson out = base::OrderedJson::object();
  out["status"] = reply.status;
  out["value"] = ordered(reply.value);
  out["house_state"] = ordered(reply.house_state);
  out["house_receipts"] = ordered(reply.house_receipts);
  out["local_receipts"] = ordered(reply.local_receipts);
  out["failure_code"] = text_or_null(reply.failure_code);
  out["safe_detail"] = text_or_null(reply.safe_detail);
  out["retry_allowed"] = reply.retry_allowed;
  return base::compact_json(out);
}

std::string routing_error_text(const RoutingError& error) { return base::compact_json(error_record(error)); }

// Json sorts its keys, so outcome_ambiguous comes before retry_allowed here, unlike in
// routing_error_text.
Json routing_error_json(const RoutingError& error) {
  return Json{{"code", error.code},
              {"message", error.message},
              {"retry_allowed", error.retry_allowed},
              {"outcome_ambiguous", error.outcome_ambiguous}};
}

// The order of the tests is part of the result, because some rules are substrings of others. A
// text with CONSENT_ACK also contains CONSENT and would become CONSENT_HOLD if that rule came
// first; CONSENT_STORE_HOLD likewise has to meet the STORE_HOLD rule before it. A text that
// matches nothing becomes INTERNAL.
std::string routing_failure_code(std::string_view f) {
  if (contains_any(f, {"ONCE_ATTEMPT_CLOSED", "ONCE_INVALIDATED_ROUTE_CHANGED"})) return "TURN_ATTEMPT_CLOSED";
  if (contains_any(f, {"ROUTE_STALE", "PRECONDITION_STALE", "REVOKE_ROUTE_MISMATCH"})) return "ROUTE_STALE";
  if (contains_any(f, {"UNKNOWN_NATIVE_TURN"})) return "UNKNOWN_TURN_ID";
  if (contains_any(f, {"TARGET_ALREADY_ACTIVE"})) return "TARGET_ALREADY_ACTIVE";
  if (contains_any(f, {"CONSENT_ACK"})) return "CONSENT_ACK_MISSING";
  if (contains_any(f, {"REVOKE_ACK"})) return "REVOKE_ACK_MISSING";
  if (contains_any(f, {"STORE_HOLD", "GENERATION_EXHAUSTED"})) return "OWNER_STORE_UNAVAILABLE";
  if (contains_any(f, {"TURN_STATUS_AMBIGUOUS"})) return "RECEIPT_INVALID";
  if (contains_any(f, {"CONSENT", "CORE_OUTSIDE", "HOUSE_ROUTING_HOLD"})) return "CONSENT_HOLD";
  if (contains_any(f, {"TURN_ID_REUSE", "RC_REQUIRED", "RC_BAD"})) return "INVALID_INPUT";
  return "INTERNAL";
}

std::string routing_user_message(std::string_view f) {
  if (contains_any(f, {"TURN_OUTCOME_AMBIGUOUS", "TURN_STATUS_AMBIGUOUS"})) {
    return "Delivery is unconfirmed. Check this turn's status before sending again.";
  }
  // CONSENT_REQUIRED has to be tested before the plain CONSENT rule below, which would otherwise
  // claim it and report unverified consent state instead of asking for a choice.
  if (contains_any(f, {"CONSENT_REQUIRED"})) return "Choose where this turn may go. Nothing was sent.";
  if (contains_any(f, {"ONCE_ATTEMPT_CLOSED", "ONCE_INVALIDATED_ROUTE_CHANGED"})) {
    return "This Once attempt is closed. Save a new draft and choose consent before sending it.";
  }
  if (contains_any(f, {"ROUTE_STALE", "PRECONDITION_STALE"})) {
    return "The model route changed. Review it again. Your draft stays here.";
  }
  if (contains_any(f, {"CONSENT", "STORE_HOLD"})) return "Consent state could not be verified. No new turn was sent.";
  if (contains_any(f, {"CORE_OUTSIDE"})) return "Outside model routes are unavailable in Core. Your draft stays here.";
  return "The House routing adapter is unavailable or returned an invalid response. Your draft stays here.";
}

}  // namespace tolva::routing
