/*
 * Takes a routing command from the page's input to an Answer. forward_routing_command parses
 * before any job starts, draws a counter value where one is needed and runs routing_command_job on
 * the blocking pool. The job works under both state locks, and routing_answer turns its reply or
 * error into JSON once they are released.
 */
#include "src/app/routing_commands.hpp"

#include <string>

#include "src/app/setup.hpp"
#include "src/base/result.hpp"
#include "src/house/journal_thread_id.hpp"
#include "src/routing/command_parse.hpp"

namespace tolva::app {

bool raises_routing_counter(std::string_view command) {
  return command == "tolva_session_end" || command == "tolva_routing_consent_set" ||
         command == "tolva_routing_consent_revoke";
}

routing::RoutingOutcome routing_command_job(std::string_view command, std::string_view window, Json input,
                                            base::Guarded<house::Desktop>& house,
                                            base::Guarded<routing::Routing>& routing_state,
                                            std::optional<std::uint64_t> captured) {
  // Both guards live until the job returns, so the thread binding, the digest and the command see
  // one House state. Code that takes both locks in the opposite order could deadlock with this.
  auto desktop = routing::lock_house_state(house);
  if (!desktop) return propagate(desktop);
  auto record = routing::lock_house_state(routing_state);
  if (!record) return propagate(record);
  // Comes before the rebind, so a failed binding returns with the routing state unchanged.
  if (auto bound = house::bind_routing_thread(command, input, **desktop); !bound) {
    return std::unexpected(routing::RoutingError{
        bound.error(), "The selected conversation could not be verified. Your draft stays here.", false, false});
  }
  routing::Routing::rebind(**record, routing_binding_digest(**desktop));
  (*record)->outside_routes_enabled = true;
  return routing::run_routing_command(command, window, **record, **desktop, input, captured);
}

Answer routing_answer(const routing::RoutingOutcome& outcome) {
  if (!outcome) return Answer::reject(routing::routing_error_json(outcome.error()));
  auto value = base::parse_json(routing::serialize_routing_reply(*outcome));
  // A reply the reader cannot take back (a House value nested too deep) is refused in the error's own
  // shape, like every other failure; the House may have acted on the request.
  if (!value) return Answer::reject(routing::routing_error_json(routing::routing_reply_unreadable()));
  return Answer::resolve(std::move(*value));
}

Outcome forward_routing_command(std::string_view command, std::string_view window, const Json& input,
                                const House& house, const RoutingHandle& routing_state, base::Executor& executor) {
  if (auto refused = routing::parse_routing_command(command, input)) {
    return Answer::reject(routing::routing_error_json(*refused));
  }
  std::optional<std::uint64_t> captured;
  // fetch_add returns the old value, hence the + 1: a counter at 4 becomes 5 and the job captures
  // 5. Other commands capture nullopt.
  if (raises_routing_counter(command)) captured = routing_state.counter->fetch_add(1, std::memory_order_acq_rel) + 1;
  auto job = [command = std::string(command), window = std::string(window), input, client = house.client,
              state = routing_state.state, captured] {
    return routing_command_job(command, window, input, *client, *state, captured);
  };
  auto done = executor.run_blocking(std::move(job));
  // Only a join failure leaves as an Outcome error; refusals and routing errors become rejected
  // Answers.
  if (!done) return propagate(done);
  return routing_answer(*done);
}

}  // namespace tolva::app
