#pragma once

// The check of a routing command's input before anything else happens. Pure: reads only the input.

#include <optional>
#include <string_view>

#include "src/base/json.hpp"
#include "src/routing/command_answers.hpp"

namespace tolva::routing {

// Nothing, or the first failure: INVALID_INPUT with the check's sentence, INVALID_ROUTE, or
// UI_MAY_ONLY_REQUEST_END_SESSION; both flags false.
std::optional<RoutingError> parse_routing_command(std::string_view command, const Json& input);

}  // namespace tolva::routing
