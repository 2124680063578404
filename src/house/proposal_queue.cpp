/*
 * Folds a list of events into the proposals still open, in one pass that fills two collections:
 * the entries in order of first creation, and a set of closed ids. The set is subtracted after the
 * pass, so a close counts wherever it stands, even ahead of the creation it names. A creation that
 * shows any sign of being a routing continuation must pass a strict check or its id is closed; the
 * others are reduced to three members. Bad input does not stop the fold: it skips the event or
 * closes the id.
 */
#include "src/house/proposal_queue.hpp"

#include <string>
#include <unordered_set>
#include <utility>

#include "src/base/digest.hpp"

namespace tolva::house {
namespace {

using base::Json;

constexpr std::string_view kCreated = "mirell.proposal.created";
constexpr std::string_view kClosing[] = {
    "mirell.proposal.refused",  "mirell.proposal.superseded", "mirell.proposal.execution_failed",
    "mirell.decision.committed", "mirell.receipt.committed",
};
constexpr std::string_view kContinuationPrefix = "prop-rc-";
constexpr const char* kContinuationMembers[] = {
    "schema",           "proposal_id", "payload",           "payload_sha256",     "plan",
    "plan_sha256",      "origin",      "status",            "authority_effect",   "execution",
    "approval_required", "approval_authority", "execution_authority", "continuation",
};

// Null stands for a missing member and for a value that is not an object, so callers test once.
// The pointer reaches into the given object and is valid only while that object lives unchanged.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool is_closing(std::string_view type) {
  for (auto closing : kClosing) {
    if (type == closing) return true;
  }
  return false;
}

bool is_continuation_candidate(const Json& event, const std::string& id, const Json& payload) {
  // One sign is enough, so a partial or altered continuation goes to the strict check instead of
  // passing as ordinary. An event with id "p1" and a "plan" member is a candidate, then fails
  // because its id lacks the prefix.
  return id.starts_with(kContinuationPrefix) || is_text(member(event, "status"), "PLANNING_ONLY") ||
         is_text(member(payload, "authority_class"), "PLANNING_ONLY") || member(event, "schema") != nullptr ||
         member(event, "plan") != nullptr || member(event, "plan_sha256") != nullptr ||
         member(event, "origin") != nullptr;
}

// Every member proves a held, planning-only routing continuation.
bool is_held_continuation(const Json& event, const std::string& id, const Json& payload) {
  const Json* plan = member(event, "plan");
  const Json* origin = member(event, "origin");
  const Json* payload_sha = member(event, "payload_sha256");
  const Json* plan_sha = member(event, "plan_sha256");
  if (plan == nullptr || !plan->is_object() || origin == nullptr || !origin->is_object()) return false;
  if (plan_sha == nullptr || !plan_sha->is_string() || payload_sha == nullptr || !payload_sha->is_string()) {
    return false;
  }
  const Json* plan_payload = member(*plan, "payload");
  const Json* plan_origin = member(*plan, "origin");
  const Json* executable = member(payload, "executable");
  const Json* approval_required = member(event, "approval_required");
  // The parts bind one another: the id is the prefix plus the plan's digest, that digest is
  // recomputed from the plan, and the plan repeats the payload and origin. Changing the payload
  // alone therefore breaks the match. The null and type tests must stay ahead of the reads they
  // guard in this chain.
  return id == std::string(kContinuationPrefix) + plan_sha->get_ref<const std::string&>() &&
         is_text(member(event, "schema"), "brask.tolva.rc-proposal.v1") &&
         is_text(member(*plan, "schema"), "brask.tolva.rc-proposal-plan.v1") && plan_payload != nullptr &&
         base::json_equal(*plan_payload, payload) && plan_origin != nullptr &&
         base::json_equal(*plan_origin, *origin) && executable != nullptr && executable->is_boolean() &&
         !executable->get<bool>() && is_text(member(payload, "authority_class"), "PLANNING_ONLY") &&
         payload_sha->get_ref<const std::string&>() == base::json_digest(payload) &&
         plan_sha->get_ref<const std::string&>() == base::json_digest(*plan) &&
         is_text(member(event, "status"), "PLANNING_ONLY") && is_text(member(event, "authority_effect"), "NONE") &&
         is_text(member(event, "execution"), "NOT_EXECUTED") && approval_required != nullptr &&
         approval_required->is_boolean() && approval_required->get<bool>() &&
         is_text(member(event, "approval_authority"), "NONE") &&
         is_text(member(event, "execution_authority"), "NONE") &&
         is_text(member(event, "continuation"), "HOLD_ROUTING_CONTINUATION_UNAVAILABLE");
}

}  // namespace

std::vector<Json> open_proposals(std::span<const Json> events) {
  std::unordered_set<std::string> closed;
  std::vector<std::pair<std::string, Json>> entries;

  for (const Json& event : events) {
    const Json* id_member = member(event, "proposal_id");
    const Json* type_member = member(event, "type");
    if (id_member == nullptr || !id_member->is_string() || id_member->get_ref<const std::string&>().empty() ||
        type_member == nullptr || !type_member->is_string()) {
      continue;
    }
    const std::string& id = id_member->get_ref<const std::string&>();
    const std::string& type = type_member->get_ref<const std::string&>();
    if (is_closing(type)) closed.insert(id);
    if (type != kCreated) continue;

    const Json* payload = member(event, "payload");
    if (payload == nullptr || !payload->is_object()) {
      // A malformed creation also withdraws an earlier well-formed one with the same id.
      closed.insert(id);
      continue;
    }

    Json entry = Json::object();
    if (is_continuation_candidate(event, id, *payload)) {
      if (!is_held_continuation(event, id, *payload)) {
        closed.insert(id);
        continue;
      }
      // The dereference relies on earlier checks: proposal_id and payload were tested in this
      // loop, the other twelve names in is_held_continuation. A name added to the list needs such
      // a check first, or this reads through null.
      for (const char* key : kContinuationMembers) entry[key] = *member(event, key);
    } else {
      entry["proposal_id"] = id;
      // The digest is computed from the payload here; a payload_sha256 carried by an ordinary
      // event is not consulted.
      entry["payload_sha256"] = base::json_digest(*payload);
      entry["payload"] = *payload;
    }

    auto existing = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == id; });
    if (existing != entries.end()) {
      // The comparison is between projected entries, so two ordinary creations with equal payloads
      // count as the same even if their other members differ. The first one keeps its place in the
      // order.
      if (!base::json_equal(existing->second, entry)) closed.insert(id);
      continue;
    }
    entries.emplace_back(id, std::move(entry));
  }

  std::vector<Json> open;
  for (auto& [id, entry] : entries) {
    if (!closed.contains(id)) open.push_back(std::move(entry));
  }
  return open;
}

}  // namespace tolva::house
