// The House client's one routing operation: a checked request out, a checked answer back.

#include "src/house_client/house_client.hpp"
#include "src/house_client/house_error.hpp"
#include "src/house_client/routing_checks.hpp"

namespace tolva::house {

HouseResult<Json> Desktop::routing_request(Json request) {
  // A request the desktop would not stand behind never leaves it, not even as a hello.
  if (auto ok = validate_request(request); !ok) return house_fail(HouseError::protocol(ok.error()));
  const HouseEffect effect = is_read_only_request(request) ? HouseEffect::Reads : HouseEffect::Changes;
  auto answer = signed_call(effect, "POST", "/routing-consent", &request);
  if (!answer) return house_fail(answer.error());
  if (auto ok = validate_response(request, *answer); !ok) return house_fail(HouseError::protocol(ok.error()));
  return answer;
}

}  // namespace tolva::house
