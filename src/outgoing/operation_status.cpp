/*
 * Copies what the owner may see out of a journal record, as a receipt or as a status row built
 * around that same receipt, and turns the receipt into JSON.
 */
#include "src/outgoing/operation_status.hpp"

namespace tolva::outgoing {

namespace {

base::Json nullable(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : base::Json(nullptr);
}

}  // namespace

DeliveryReceipt receipt_of(const Record& record, bool durable) {
  // Values are matched to fields by position, so they must follow the struct's declared order;
  // swapping the two provider ids would still compile.
  return DeliveryReceipt{record.frozen.operation_id, record.state,  record.provider_message_id,
                         record.provider_thread_id,  record.reason, durable};
}

OperationStatus status_of(const Record& record, bool durable) {
  const AccountData& account = record.frozen.account;
  return OperationStatus{receipt_of(record, durable), account.id,          account.address, account.generation,
                         account.connected_at,        record.frozen.draft.kind, record.frozen.created_at};
}

base::Json to_json(const DeliveryReceipt& r) {
  base::Json out = base::Json::object();
  out["operation_id"] = r.operation_id;
  out["state"] = state_name(r.state);
  // Absent values become null, so all six keys are present in every receipt.
  out["provider_message_id"] = nullable(r.provider_message_id);
  out["provider_thread_id"] = nullable(r.provider_thread_id);
  out["reason"] = r.reason ? base::Json(reason_name(*r.reason)) : base::Json(nullptr);
  out["durable"] = r.durable;
  return out;
}

}  // namespace tolva::outgoing
