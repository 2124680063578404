/*
 * Works out which owner consent stands for a route and keeps older commands from overriding newer
 * ones by number. Consent is held unless choice_generation equals command_counter, so a command
 * claims its number with claim_owner_choice and calls require_current_choice after a wait.
 * retry_eligible belongs before the claim, because the claim overwrites the choice_generation a
 * retry mark is compared with; its answer is then passed to gate_consent_route.
 */
#include "src/routing/consent_standing.hpp"

#include "src/routing/route_gate.hpp"

namespace tolva::routing {

namespace {

// Code points of a UTF-8 text (continuation bytes not counted).
std::size_t characters(std::string_view text) {
  // In "é" (C3 A9) only C3 is counted, so 256 such letters pass the limit of required_identifier
  // although they fill 512 bytes.
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

}  // namespace

// The reference points into the proof or at a static null, so it must not outlive the proof.
const Json& context_route(const Proof& proof) {
  static const Json kNull = nullptr;
  if (!proof.context.is_object()) return kNull;
  auto it = proof.context.find("route");
  return it == proof.context.end() ? kNull : *it;
}

std::string consent_standing(const Routing& record, const Json& route) {
  if (record.hold || consent_store_held(record)) return "CONSENT_HOLD";
  // With the counter at 5 and choice_generation at 4, the newer number is not claimed yet, and
  // even an ACTIVE grant does not count.
  if (record.choice_generation != record.command_counter->load()) return "CONSENT_HOLD";
  return has_active_owner_grant(record, route) ? "FOREVER" : "NONE";
}

Result<std::uint64_t> claim_owner_choice(Routing& record) {
  // The captured number leaves the record even when the claim then fails, so it cannot be used
  // twice.
  const std::optional<std::uint64_t> captured = std::exchange(record.command_generation, std::nullopt);
  std::uint64_t generation = 0;
  if (captured) {
    if (*captured != record.command_counter->load()) return fail(kNewerChoice);
    generation = *captured;
  } else {
    // fetch_add returns the old value: a counter at 7 becomes 8, and 8 is the number claimed.
    generation = record.command_counter->fetch_add(1) + 1;
  }
  record.choice_generation = generation;
  return generation;
}

Status require_current_choice(const Routing& record, std::uint64_t generation) {
  if (record.command_counter->load() != generation) return fail(kNewerChoice);
  return {};
}

Status check_request_keys(const Json& request, std::initializer_list<std::string_view> allowed) {
  if (!request.is_object()) return fail("RC_INVALID_OWNER_REQUEST");
  for (const auto& [key, value] : request.items()) {
    bool known = false;
    for (std::string_view name : allowed) known = known || key == name;
    if (!known) return fail("RC_INVALID_OWNER_REQUEST");
  }
  return {};
}

Result<std::string> required_identifier(const Json& request, std::string_view key) {
  if (request.is_object()) {
    auto it = request.find(key);
    if (it != request.end() && it->is_string()) {
      const std::string& text = it->get_ref<const std::string&>();
      const std::size_t length = characters(text);
      if (length >= 1 && length <= 256) return text;
    }
  }
  return fail("RC_REQUIRED:" + std::string(key));
}

bool retry_eligible(const Routing& record) {
  // retry_available is an optional, so a mark holding false counts here too; it must belong to the
  // present choice_generation.
  if (record.hold && !(record.retry_available && record.retry_generation == record.choice_generation)) return false;
  const std::uint64_t command = record.command_generation.value_or(record.choice_generation);
  if (command != record.command_counter->load()) return false;
  if (consent_store_held(record)) return false;
  return stores_match_memory(record);
}

Status gate_consent_route(Routing& record, HouseExchange& exchange, const Json& route, std::uint64_t generation,
                          bool eligible) {
  auto gate = check_route_gate(record, exchange, route);
  if (gate) return {};
  // Counter and stores are looked at after the gate, as either may have changed since eligible was
  // computed.
  if (gate.error() == "ROUTE_STALE" && eligible && generation == record.command_counter->load() &&
      !consent_store_held(record) && stores_match_memory(record)) {
    record.hold = true;
    record.retry_generation = generation;
    record.retry_available = false;
  }
  return fail(gate.error());
}

const Proof* find_active_owner_grant(const Routing& record, const Json& route) {
  for (const Proof& proof : record.owner_grants) {
    if (proof.status == kStatusActive && routes_equal(context_route(proof), route)) return &proof;
  }
  return nullptr;
}

bool has_active_owner_grant(const Routing& record, const Json& route) {
  return find_active_owner_grant(record, route) != nullptr;
}

}  // namespace tolva::routing
