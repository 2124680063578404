#pragma once

// The decision context: the record of one consent (scope, source, route, generations, an id and a digest
// that ties it to the routing binding), the consent proof that holds it with a status, and the checks
// applied to every context read back from a store or about to be sent. Pure functions; no file, no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/random.hpp"

namespace tolva::routing {

using base::Json;

inline constexpr std::string_view kStatusActive = "ACTIVE";
inline constexpr std::string_view kStatusPending = "PENDING";
inline constexpr std::string_view kStatusRevokePending = "REVOKE_PENDING";
inline constexpr std::string_view kStatusRevoked = "REVOKED";

// One of ACTIVE, PENDING, REVOKE_PENDING, REVOKED.
bool known_status(std::string_view status);
// PENDING or REVOKE_PENDING: a grant the House has not confirmed yet, which holds consent.
bool awaiting_house(std::string_view status);

// A consent with its status. `context` is the decision context object.
struct Proof {
  Json context;
  std::string status;
  friend bool operator==(const Proof& a, const Proof& b) {
    return a.status == b.status && base::json_equal(a.context, b.context);
  }
};

struct ThreadGrant {
  std::string thread_id;
  Proof proof;
  friend bool operator==(const ThreadGrant&, const ThreadGrant&) = default;
};

// json_digest of {"binding": binding, "record": context without consent_record_sha256}.
std::string record_digest(std::string_view binding, const Json& context);

// "thread-" + json_digest([binding, thread_id]).
std::string thread_session_generation(std::string_view binding, std::string_view thread_id);

// A PENDING proof with a new context of `scope` ("ONCE": source TURN_OVERRIDE; "FOREVER": OWNER_STORE),
// owner_store_generation = `owner_generation` when given, else null.
Proof new_decision_context(std::string_view binding, const Json& route, std::string_view scope,
                           std::optional<std::uint64_t> owner_generation,
                           base::RandomSource& random = base::system_random());

// A PENDING proof for one thread: scope THIS_SESSION, source SESSION_STATE, the thread's session generation.
Proof thread_decision_context(std::string_view binding, const Json& route, std::string_view thread_id,
                              base::RandomSource& random = base::system_random());

// The schema definition "decisionContext", the per-scope generation rules, and the record digest for
// `binding`. Never throws; any doubt answers false.
bool decision_context_valid(const Json& context, std::string_view binding);

// thread_id of 1 to 256 characters, a valid THIS_SESSION context carrying the thread's generation, a
// known status.
bool thread_grant_valid(std::string_view binding, const ThreadGrant& grant);

// Routes are equal when their JSON values are: integers never equal fractions, key order does not count.
bool routes_equal(const Json& a, const Json& b);

}  // namespace tolva::routing
