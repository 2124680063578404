#include "src/app/family_commands.hpp"

#include <string>

#include "src/base/result.hpp"
#include "src/family/family_job.hpp"

namespace tolva::app {

bool is_family_decision(const Json& request) {
  if (!request.is_object()) return false;
  auto op = request.find("op");
  if (op == request.end() || !op->is_string()) return false;
  const auto& text = op->get_ref<const std::string&>();
  return text == "cancel" || text == "approve" || text == "policy_put" || text == "account_remove";
}

family::FamilySourceStamp family_source_stamp(const Json& request, const RoutingHandle& routing, const Family& family) {
  family::FamilySourceStamp stamp;
  stamp.routing_counter = routing.counter;
  stamp.routing_seen = routing.counter ? routing.counter->load() : 0;
  stamp.family_counter = family.counter;
  // A decision keeps the value its own increment made: read back afterwards, it could already include a
  // second decision that arrived meanwhile, and this job would then miss that it was overtaken.
  stamp.family_seen = is_family_decision(request) ? family.counter->fetch_add(1) + 1 : family.counter->load();
  return stamp;
}

Outcome tolva_family(const Json& request, const House& house, const RoutingHandle& routing, const Family& family,
                     base::Executor& executor) {
  const family::FamilySourceStamp stamp = family_source_stamp(request, routing, family);
  auto client = house.client;
  auto done = executor.run_blocking([request, client, stamp] { return family::family_job(request, *client, stamp); });
  if (!done) return propagate(done);
  if (!*done) return Answer::reject(Json(done->error()));
  return Answer::resolve(std::move(**done));
}

}  // namespace tolva::app
