#pragma once

// What the owner is told about one operation: its receipt (the answer of a send and of an abandon) and
// its status row (a receipt with the frozen account, kind and creation time).

#include <cstdint>
#include <optional>
#include <string>

#include "src/base/json.hpp"
#include "src/outgoing/journal_record.hpp"

namespace tolva::outgoing {

struct DeliveryReceipt {
  std::string operation_id;
  DeliveryState state = DeliveryState::PREPARED;
  std::optional<std::string> provider_message_id;
  std::optional<std::string> provider_thread_id;
  std::optional<FailureReason> reason;
  // True when the record file holds exactly this outcome; false when its last write could not be confirmed.
  bool durable = true;
  bool operator==(const DeliveryReceipt&) const = default;
};

struct OperationStatus {
  DeliveryReceipt receipt;
  std::string account_id;
  std::string account_address;
  std::string account_generation;
  std::uint64_t connected_at = 0;
  Kind kind = Kind::COMPOSE;
  std::uint64_t created_at = 0;
  bool operator==(const OperationStatus&) const = default;
};

DeliveryReceipt receipt_of(const Record& record, bool durable);
OperationStatus status_of(const Record& record, bool durable);

// The receipt's generic JSON object (keys sorted): operation_id, state, provider ids, reason, durable.
base::Json to_json(const DeliveryReceipt& receipt);

}  // namespace tolva::outgoing
