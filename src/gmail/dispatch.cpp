/*
 * Turns one JSON request from the page into a call on the shared Gmail state. The action picks a
 * row of a fixed table, the row says which string fields must come with it, and their values are
 * handed on by position. Cancel branches off early; the other actions first pass the owner gate,
 * and all but state also need the local setup to be complete.
 */
#include "src/gmail/dispatch.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "src/base/result.hpp"
#include "src/gmail/connection.hpp"
#include "src/gmail/disconnect.hpp"

namespace tolva::gmail {

namespace {


struct Variant {
  std::string_view action;
  std::vector<std::string_view> fields;
};

// The order of the field names fixes the positions used in dispatch_gmail_request: for connect,
// index 0 is the address, 1 the name and 2 the category.
const std::array<Variant, 4> kVariants = {{{"state", {}},
                                           {"connect", {"address", "name", "category"}},
                                           {"cancel", {"flow_id"}},
                                           {"disconnect", {"account_id"}}}};

// The returned pointer leads into the constant table, so it stays valid for the whole request;
// nullptr covers a non-object, a missing or non-string action and an unknown one.
const Variant* variant_named(const base::Json& request) {
  if (!request.is_object()) return nullptr;
  auto action = request.find("action");
  if (action == request.end() || !action->is_string()) return nullptr;
  for (const auto& variant : kVariants) {
    if (action->get_ref<const std::string&>() == variant.action) return &variant;
  }
  return nullptr;
}

// The request read as its variant: exactly "action" and the variant's fields, each a string.
Result<std::vector<std::string>> read_fields(const base::Json& request, const Variant& variant) {
  // The extra one is the action itself, so a cancel has exactly 2 members. With the count fixed
  // and every named field found below, no unknown member can slip in.
  if (request.size() != variant.fields.size() + 1) return fail(kRequestNotUnderstood);
  std::vector<std::string> values;
  for (auto name : variant.fields) {
    auto field = request.find(std::string(name));
    if (field == request.end() || !field->is_string()) return fail(kRequestNotUnderstood);
    values.push_back(field->get<std::string>());
  }
  return values;
}

// The setup is ended first and the gate asked afterwards, outside the lock. A refusal therefore
// does not undo the cancel; it only shows up as owner_state in a successful answer.
Result<base::Json> cancel_setup(Gmail& gmail, std::string_view flow_id, const base::SharedOwnerGate& gate) {
  {
    auto lock = lock_gmail_state(gmail);
    if (!lock) return propagate(lock);
    auto* setup = find_cancellable_setup((*lock)->pending, flow_id);
    if (setup == nullptr) return fail(kNoLongerWaiting);
    setup->cancel->store(true, std::memory_order_release);
    end_setup(*setup, "CANCELLED", kSetupCanceledMessage);
  }
  auto gate_outcome = run_gmail_owner_gate(gate);
  std::string owner_state = "CURRENT";
  if (!gate_outcome) owner_state = gate_outcome.error() == kWindowHidden ? "HIDDEN" : "WITHDRAWN";
  return base::Json{{"schema", "TOLVA_GMAIL_CANCEL_V1"}, {"ok", true}, {"owner_state", owner_state}};
}

// The second gate run keeps back an answer whose owner was refused while it was being built.
Result<base::Json> state_answer(Gmail& gmail, const base::SharedOwnerGate& gate) {
  if (auto ok = run_gmail_owner_gate(gate); !ok) return propagate(ok);
  auto answer = gmail_configuration_status(gmail);
  if (auto ok = run_gmail_owner_gate(gate); !ok) return propagate(ok);
  return answer;
}

}  // namespace

Result<base::Json> dispatch_gmail_request(const SharedGmail& gmail, std::string_view window_label,
                                          const base::Json& request, bool setup_complete,
                                          const base::SharedOwnerGate& gate) {
  const Variant* variant = variant_named(request);
  if (variant == nullptr) return fail(kRequestNotUnderstood);
  // Tested after the action but before the fields: another window naming a known action gets this
  // text even when its fields are wrong.
  if (window_label != "main") return fail(kMainWindowOnly);
  auto fields = read_fields(request, *variant);
  if (!fields) return propagate(fields);

  const auto action = variant->action;
  // Placed ahead of the gate and the setup test, so a running setup can still be cancelled when
  // the window is hidden.
  if (action == "cancel") return cancel_setup(*gmail, (*fields)[0], gate);

  if (auto ok = run_gmail_owner_gate(gate); !ok) return propagate(ok);
  if (action != "state" && !setup_complete) return fail(kFinishLocalSetup);

  Result<base::Json> answer;
  if (action == "state") {
    answer = state_answer(*gmail, gate);
  } else if (action == "connect") {
    answer = start_gmail_connection(gmail, (*fields)[0], (*fields)[1], (*fields)[2], gate);
  } else {
    answer = disconnect_gmail_account(*gmail, (*fields)[0], gate);
  }
  // The owner's gate has the last word, also over an action that already did its work.
  if (auto ok = run_gmail_owner_gate(gate); !ok) return propagate(ok);
  return answer;
}

}  // namespace tolva::gmail
