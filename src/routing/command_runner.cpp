/*
 * Runs one routing command from the window check to the reply. A command that passes the parser
 * goes to the record's dispatcher together with a fresh exchange, which gathers the House's
 * answers on the way. The dispatcher's result does not settle the reply alone: the exchange
 * supplies receipts, House state and failure details, and its failure fields steer how an error
 * text is reported. Some dispatcher errors still become ordinary replies, such as a refusal the
 * House did answer or a state read while the House is unavailable.
 */
#include "src/routing/command_runner.hpp"

#include <string>

#include "src/routing/command_parse.hpp"
#include "src/routing/consent_state.hpp"
#include "src/routing/house_exchange.hpp"
#include "src/routing/owner_dispatch.hpp"
#include "src/routing/turn_override.hpp"

namespace tolva::routing {

using base::member_or_null;

namespace {

constexpr std::string_view kAnswerSchema = "RC_RESPONSE_V1";

// Commands whose reply carries the turn members. The status command is also a read command, so the
// two sets overlap.
bool is_turn_command(std::string_view command) {
  return command == "tolva_turn_send" || command == "tolva_turn_status_get";
}

// Decides retry_allowed in build_reply and one of the error flags in answer_failure. A send is not
// in the set, so its reply does not invite a plain repeat.
bool is_read_command(std::string_view command) {
  return command == "tolva_turn_status_get" || command == "tolva_routing_state_get";
}

std::optional<std::string> text_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::string> input_text(const Json& input, std::string_view key) { return text_of(member_or_null(input, key)); }

// Every receipt of every accepted House answer, in order, each receipt_id once.
Json collect_house_receipts(const HouseExchange& exchange) {
  Json out = Json::array();
  for (const Json& answer : exchange.house_answers) {
    for (const Json& receipt : member_or_null(answer, "receipts")) {
      const Json& id = member_or_null(receipt, "receipt_id");
      bool taken = false;
      // The first copy wins and keeps its place: answers with ids A, B and then B, C give A, B, C.
      for (const Json& kept : out) taken = taken || base::json_equal(member_or_null(kept, "receipt_id"), id);
      if (!taken) out.push_back(receipt);
    }
  }
  return out;
}

// Finds the first terminal receipt, or null if there is none. The pointer aims into `result`, so
// it holds only while `result` lives unchanged.
const Json* terminal_receipt(const Json& result) {
  for (const Json& receipt : member_or_null(result, "receipts")) {
    if (member_or_null(receipt, "receipt_type") == "ROUTE_TURN_TERMINAL_V1") return &receipt;
  }
  return nullptr;
}

// The turn members of a send or status reply.
void add_turn_members(Json& value, const Routing& record, const Json& input, const Json& result, bool is_answer,
                      bool house_never_answered, const std::string& status) {
  value["turn_result"] = is_answer ? member_or_null(result, "turn_result") : Json(nullptr);
  if (auto binding = find_turn_binding(record.turns, input_text(input, "client_message_id"), input_text(input, "turn_id"))) {
    // Copied before the members below are set, so a binding member with the same name as one of
    // those is overwritten by it.
    for (const auto& [key, member] : binding->items()) value[key] = member;
  }
  // A local block needs both a BLOCKED status and not one House answer. Just then is false stated
  // for the cloud bytes; otherwise the value is the one the failure reports, or null if it reports
  // none.
  const bool kept_here = status == "BLOCKED" && house_never_answered;
  value["cloud_bytes_sent"] = kept_here ? Json(false) : member_or_null(member_or_null(result, "failure"), "cloud_bytes_sent");
  const Json* terminal = terminal_receipt(result);
  const Json observed = terminal ? member_or_null(*terminal, "provider_observed_model_id") : Json(nullptr);
  value["provider_observed_model_id"] = observed;
  // Stays null unless both model ids are texts and differ, so a receipt without an observed id is
  // no mismatch. Expected "m1" with observed "m2" gives an object holding both.
  Json mismatch = nullptr;
  if (terminal) {
    const Json& expected = member_or_null(member_or_null(*terminal, "route"), "model_id");
    if (observed.is_string() && expected.is_string() && observed != expected) {
      mismatch = Json{{"expected_model_id", expected}, {"observed_model_id", observed}};
    }
  }
  value["model_route_mismatch"] = mismatch;
  // The turn result is asked first; the terminal receipt's class counts only when the turn result
  // does not say UNKNOWN.
  bool unknown = false;
  if (member_or_null(member_or_null(result, "turn_result"), "dispatch_outcome") == "UNKNOWN") {
    unknown = true;
  } else if (terminal) {
    unknown = member_or_null(*terminal, "terminal_class") == "DISPATCH_OUTCOME_UNKNOWN";
  }
  value["dispatch_outcome_unknown"] = unknown;
  value["draft_retained"] = kept_here;
}

RoutingReply build_reply(std::string_view command, Routing& record, const HouseExchange& exchange, const Json& input,
                         const Json& result) {
  const bool is_answer = member_or_null(result, "schema") == kAnswerSchema;
  const bool house_never_answered = exchange.house_answers.empty();
  // If the result is not itself a House answer, the exchange's latest answer supplies the House
  // state and the failure details.
  const Json* answer = is_answer ? &result : house_never_answered ? nullptr : &exchange.house_answers.back();

  RoutingReply reply;
  reply.house_state = answer ? member_or_null(*answer, "house_state") : Json(nullptr);
  std::optional<Json> house_state;
  if (!reply.house_state.is_null()) house_state = reply.house_state;
  reply.value = consent_state_value(record, house_state, !house_never_answered);
  if (command == "tolva_routing_state_get") reply.value["turn_bindings"] = collect_turn_bindings(record.turns);

  if (is_answer) {
    reply.status = member_or_null(result, "status").is_string() ? member_or_null(result, "status").get<std::string>() : "";
  } else if (command == "tolva_turn_send" && member_or_null(result, "schema") == kLocalPrivateSchema) {
    reply.status = "BLOCKED";
  } else if (command == "tolva_routing_state_get") {
    // A state read without a status text counts as HELD, which also switches the cloud choices off
    // below.
    reply.status = text_of(member_or_null(member_or_null(result, "house_response"), "status")).value_or("HELD");
  } else {
    reply.status = "OK";
  }
  // Written after consent_state_value, so these statuses turn the cloud choices off whatever the
  // consent state says.
  if (reply.status == "HELD" || reply.status == "BLOCKED" || reply.status == "FAILED_OPEN") {
    reply.value["cloud_choices_enabled"] = false;
  }
  if (!is_answer && command != "tolva_routing_state_get") reply.local_receipts.push_back(result);
  if (is_turn_command(command)) {
    // Needs the final status, because a BLOCKED one helps decide whether the draft was kept here.
    add_turn_members(reply.value, record, input, result, is_answer, house_never_answered, reply.status);
  }
  reply.house_receipts = collect_house_receipts(exchange);
  if (command == "tolva_turn_send" && house_never_answered) {
    reply.failure_code = "LOCAL_PRIVATE";
    reply.safe_detail = "This draft stays on this device and was not sent.";
  } else if (answer) {
    const Json& failure = member_or_null(*answer, "failure");
    reply.failure_code = text_of(member_or_null(failure, "code"));
    reply.safe_detail = text_of(member_or_null(failure, "safe_detail"));
  }
  reply.retry_allowed = is_read_command(command);
  return reply;
}

// A state read that could not reach the House still shows the local consent state, held.
RoutingReply house_unavailable_reply(Routing& record) {
  RoutingReply reply;
  reply.status = "HELD";
  reply.value = consent_state_value(record, std::nullopt, false);
  // Set after consent_state_value, so the held state replaces whatever that call derived from the
  // stored grants.
  reply.value["house_state"] = nullptr;
  reply.value["current_consent"] = "CONSENT_HOLD";
  reply.value["consent_hold"] = true;
  reply.value["turn_bindings"] = collect_turn_bindings(record.turns);
  reply.failure_code = "HOUSE_UNAVAILABLE";
  reply.safe_detail = "House is unavailable. Cloud sending is held; native turn IDs remain available for status checks.";
  reply.retry_allowed = true;
  return reply;
}

// The order of the cases matters: a refusal the House answered, the unavailable state read, a send
// that may have gone out, a failure the exchange did not record, and last the exchange's own
// failure code.
RoutingOutcome answer_failure(std::string_view command, Routing& record, const HouseExchange& exchange,
                              const Json& input, const std::string& failure) {
  // The last answer is passed on as the result, so its status and failure details reach the
  // caller. An OK answer does not explain the hold and falls through to the errors.
  if (failure == "HOUSE_ROUTING_HOLD" && !exchange.house_answers.empty() &&
      member_or_null(exchange.house_answers.back(), "status") != "OK") {
    const Json last = exchange.house_answers.back();
    return build_reply(command, record, exchange, input, last);
  }
  if (command == "tolva_routing_state_get" && exchange.failure_code == "HOUSE_UNAVAILABLE" &&
      !exchange.failure_ambiguous) {
    return house_unavailable_reply(record);
  }
  // Matched before the exchange's code is looked at, so an unconfirmed send is reported as such
  // even if the exchange recorded a code too. The first text must open the failure; the other two
  // may stand anywhere in it.
  if (failure.starts_with("TURN_OUTCOME_AMBIGUOUS") || failure.find("TURN_DISPATCH_OUTCOME_UNKNOWN") != std::string::npos ||
      failure.find("TURN_LEASE_PRECONDITION_UNKNOWN") != std::string::npos) {
    return std::unexpected(RoutingError{"SEND_OUTCOME_UNKNOWN",
                                        "Delivery is unconfirmed. Check this turn's status before sending again.",
                                        false, true});
  }
  if (!exchange.failure_code) {
    std::string code = routing_failure_code(failure);
    // A missing acknowledgement leaves the outcome in doubt only once a mutation has been sent.
    const bool ambiguous = exchange.mutation_sent && (code == "CONSENT_ACK_MISSING" || code == "REVOKE_ACK_MISSING");
    return std::unexpected(RoutingError{std::move(code), routing_user_message(failure), false, ambiguous});
  }
  // The recorded code outranks the dispatcher's text: a receipt with a false digest is reported as
  // RECEIPT_INVALID, whatever the digest check said.
  const std::string& code = *exchange.failure_code;
  return std::unexpected(RoutingError{code, "House routing could not be verified. Your draft stays here.",
                                      is_read_command(command) && code == "HOUSE_UNAVAILABLE",
                                      exchange.failure_ambiguous});
}

}  // namespace

RoutingOutcome run_routing_command(std::string_view command, std::string_view window, Routing& record,
                                   house::Desktop& desktop, const Json& input, std::optional<std::uint64_t> captured) {
  // Checked before parsing, so a call from another window leaves `record` untouched.
  if (window != "main") return std::unexpected(owner_window_required());
  if (auto refused = parse_routing_command(command, input)) {
    record.retry_available.reset();
    return std::unexpected(*refused);
  }
  HouseExchange exchange(desktop);
  // Set before the command runs, so the thread stays current even if the command then fails.
  if (auto thread = input_text(input, "thread_id")) record.current_thread_id = *thread;
  OwnerRequest request{std::string(command), exchange, input};
  auto result = record.execute(captured, request);
  if (!result) return answer_failure(command, record, exchange, input, result.error());
  return build_reply(command, record, exchange, input, *result);
}

}  // namespace tolva::routing
