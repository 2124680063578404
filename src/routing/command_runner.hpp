#pragma once

// One routing command from the locked states to the owner request dispatcher and back: the runner that
// turns the dispatcher's result or failure text into a `RoutingReply` or a `RoutingError`, and the lock
// step the command layer uses for the `House` and `Routing` states.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "src/base/guarded.hpp"
#include "src/base/json.hpp"
#include "src/house_client/house_client.hpp"
#include "src/routing/command_answers.hpp"
#include "src/routing/routing_state.hpp"

namespace tolva::routing {

// Waits for the lock. A lock marked broken by an earlier holder's failure answers LOCAL_STATE_POISONED
// once: the mark is cleared under the lock and the lock released again, so one failed job costs one
// refused command, not every command until the program restarts.
template <class T>
std::expected<typename base::Guarded<T>::Lock, RoutingError> lock_house_state(base::Guarded<T>& state) {
  auto lock = state.lock_clearing_poison();
  if (!lock) return std::unexpected(local_state_poisoned());
  return std::move(*lock);
}

using RoutingOutcome = std::expected<RoutingReply, RoutingError>;

// Runs `command` with `input` (already bound to the journal thread) for `window`. The caller holds the
// House lock and then the routing lock. `captured` is the routing command counter value taken when the
// call arrived (session end, consent set and consent revoke only). Changes to the routing state beyond
// the dispatcher's: a parser refusal clears the retry marking; a thread_id text becomes the current
// thread.
RoutingOutcome run_routing_command(std::string_view command, std::string_view window, Routing& record,
                                   house::Desktop& desktop, const Json& input, std::optional<std::uint64_t> captured);

}  // namespace tolva::routing
