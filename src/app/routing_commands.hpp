#pragma once

// The seven routing commands: one forwarder and one blocking job shared by all of them. The dispatcher
// has already refused every window but the main one (so a refused window neither counts nor locks).

#include <cstdint>
#include <optional>
#include <string_view>

#include "src/app/app_states.hpp"
#include "src/app/dispatcher.hpp"
#include "src/base/executor.hpp"
#include "src/routing/command_runner.hpp"

namespace tolva::app {

// Session end, consent set and consent revoke move the routing command counter when they arrive, so that
// a newer owner choice overtakes an older one still waiting for the locks.
bool raises_routing_counter(std::string_view command);

// The job: the House lock, then the routing lock; the input bound to the House journal's thread; the
// routing state rebound to the current device and House, outside routes on; then the runner.
routing::RoutingOutcome routing_command_job(std::string_view command, std::string_view window, Json input,
                                            base::Guarded<house::Desktop>& house,
                                            base::Guarded<routing::Routing>& routing_state,
                                            std::optional<std::uint64_t> captured);

// The answer of a routing call: a reply resolves with its JSON object, an error rejects with its object.
Answer routing_answer(const routing::RoutingOutcome& outcome);

// The parser's refusal (counter unchanged), else the counter raised for the three counting commands and
// the job run on the blocking pool. A job that does not complete comes back as the join error.
Outcome forward_routing_command(std::string_view command, std::string_view window, const Json& input,
                                const House& house, const RoutingHandle& routing_state, base::Executor& executor);

}  // namespace tolva::app
