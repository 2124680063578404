#pragma once

// The two records that leave turn routing toward the page: `RoutingReply` for a resolved routing call and
// `RoutingError` for a rejected one, their JSON writers, and the mapping from the subsystem's inner
// failure texts to the stable codes and owner texts the page shows.

#include <optional>
#include <string>
#include <string_view>

#include "src/base/json.hpp"

namespace tolva::routing {

using base::Json;

struct RoutingError {
  std::string code;
  std::string message;
  bool retry_allowed = false;
  // A state-changing request may have taken effect at the House although the command failed.
  bool outcome_ambiguous = false;
  friend bool operator==(const RoutingError&, const RoutingError&) = default;
};

struct RoutingReply {
  std::string status;  // OK, HELD, BLOCKED, FAILED_OPEN, TERMINAL
  Json value = Json::object();
  Json house_state = nullptr;
  Json house_receipts = Json::array();
  Json local_receipts = Json::array();
  std::optional<std::string> failure_code;
  std::optional<std::string> safe_detail;
  bool retry_allowed = false;
};

// Fixed errors.
RoutingError owner_window_required();  // OWNER_WINDOW_REQUIRED
RoutingError local_state_poisoned();   // LOCAL_STATE_POISONED
RoutingError routing_job_failed();     // INTERNAL, for a job that did not complete
RoutingError routing_reply_unreadable();  // HOUSE_RESPONSE_INVALID, outcome ambiguous

// The reply as JSON text, members in the order status, value, house_state, house_receipts,
// local_receipts, failure_code, safe_detail, retry_allowed (absent texts written as null); objects
// inside keep sorted keys.
std::string serialize_routing_reply(const RoutingReply& reply);
// The error as JSON text with exactly code, message, retry_allowed, outcome_ambiguous, in that order.
std::string routing_error_text(const RoutingError& error);
// The error as a JSON value (for carriers that take values).
Json routing_error_json(const RoutingError& error);

// The page code of an inner failure text (substring rules, first match wins).
std::string routing_failure_code(std::string_view failure);
// The owner text of an inner failure text.
std::string routing_user_message(std::string_view failure);

}  // namespace tolva::routing
