/*
 * Builds consent records, seals them with a digest and checks them again later.
 * new_decision_context and thread_decision_context fill an object and hand it to sealed, which
 * adds the digest last and starts the proof as PENDING. decision_context_valid computes the digest
 * again over the same fields, so a field changed after sealing, or a record sealed for another
 * binding, no longer matches. No state is kept between calls.
 */
#include "src/routing/decision_context.hpp"

#include "src/base/digest.hpp"
#include "src/base/utf8.hpp"
#include "src/house_client/routing_schemas.hpp"

namespace tolva::routing {

namespace {

constexpr std::string_view kDigestKey = "consent_record_sha256";

bool null_or_missing(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null();
}

bool is_text(const Json& value, std::string_view want) { return value.is_string() && value.get_ref<const std::string&>() == want; }

}  // namespace

bool known_status(std::string_view status) {
  return status == kStatusActive || status == kStatusPending || status == kStatusRevokePending ||
         status == kStatusRevoked;
}

bool awaiting_house(std::string_view status) { return status == kStatusPending || status == kStatusRevokePending; }

std::string record_digest(std::string_view binding, const Json& context) {
  Json record = context;
  // The digest cannot cover itself: dropping its field gives the same value before sealing and
  // after it.
  if (record.is_object()) record.erase(std::string(kDigestKey));
  return base::json_digest(Json{{"binding", std::string(binding)}, {"record", std::move(record)}});
}

std::string thread_session_generation(std::string_view binding, std::string_view thread_id) {
  // An array keeps the two texts apart: "ab" with "c" and "a" with "bc" are different input, while
  // plain joining would make them one.
  return "thread-" + base::json_digest(Json::array({std::string(binding), std::string(thread_id)}));
}

namespace {

Proof sealed(std::string_view binding, Json context) {
  context[std::string(kDigestKey)] = record_digest(binding, context);
  return Proof{std::move(context), std::string(kStatusPending)};
}

}  // namespace

Proof new_decision_context(std::string_view binding, const Json& route, std::string_view scope,
                           std::optional<std::uint64_t> owner_generation, base::RandomSource& random) {
  Json context = Json::object();
  context["version"] = 1u;
  context["scope"] = std::string(scope);
  // Any scope but ONCE gets the owner store as its source; the scope itself is not checked here.
  context["source"] = scope == "ONCE" ? "TURN_OVERRIDE" : "OWNER_STORE";
  context["route"] = route;
  context["session_generation"] = nullptr;
  context["consent_record_id"] = base::new_id("consent", random);
  // decision_context_valid wants a number here for FOREVER and null for ONCE, so owner_generation
  // must fit the scope.
  context["owner_store_generation"] = owner_generation ? Json(*owner_generation) : Json(nullptr);
  return sealed(binding, std::move(context));
}

Proof thread_decision_context(std::string_view binding, const Json& route, std::string_view thread_id,
                              base::RandomSource& random) {
  Json context = Json::object();
  context["version"] = 1u;
  context["scope"] = "THIS_SESSION";
  context["source"] = "SESSION_STATE";
  context["route"] = route;
  // Derived rather than random, so that thread_grant_valid can compute it again from the thread
  // id.
  context["session_generation"] = thread_session_generation(binding, thread_id);
  context["consent_record_id"] = base::new_id("consent", random);
  context["owner_store_generation"] = nullptr;
  return sealed(binding, std::move(context));
}

bool decision_context_valid(const Json& context, std::string_view binding) {
  if (!house::validate_definition("decisionContext", context)) return false;
  if (!context.is_object()) return false;
  auto scope = context.find("scope");
  if (scope == context.end() || !scope->is_string()) return false;
  const std::string& s = scope->get_ref<const std::string&>();
  // Each scope carries its own generation and no other: THIS_SESSION the session's, FOREVER the
  // owner store's, ONCE neither.
  if (s == "THIS_SESSION") {
    auto generation = context.find("session_generation");
    if (generation == context.end() || !house::validate_definition("id", *generation)) return false;
    if (!null_or_missing(context, "owner_store_generation")) return false;
  } else if (s == "FOREVER") {
    auto generation = context.find("owner_store_generation");
    if (generation == context.end() || !base::json_as_u64(*generation)) return false;
    if (!null_or_missing(context, "session_generation")) return false;
  } else if (s == "ONCE") {
    if (!null_or_missing(context, "session_generation") || !null_or_missing(context, "owner_store_generation")) {
      return false;
    }
  } else {
    return false;
  }
  auto sealed_digest = context.find(kDigestKey);
  if (sealed_digest == context.end()) return false;
  return base::json_equal(*sealed_digest, Json(record_digest(binding, context)));
}

bool thread_grant_valid(std::string_view binding, const ThreadGrant& grant) {
  auto length = base::scalar_count(grant.thread_id);
  if (!length || *length == 0 || *length > 256) return false;
  const Json& context = grant.proof.context;
  // This must come before the reads below: operator[] on a const object needs the key to exist,
  // and a valid context has scope and, for THIS_SESSION, session_generation.
  if (!decision_context_valid(context, binding)) return false;
  if (!is_text(context["scope"], "THIS_SESSION")) return false;
  // A valid context copied from another thread's grant fails here, as its generation was derived
  // from that other thread id.
  if (!is_text(context["session_generation"], thread_session_generation(binding, grant.thread_id))) return false;
  return known_status(grant.proof.status);
}

bool routes_equal(const Json& a, const Json& b) { return base::json_equal(a, b); }

}  // namespace tolva::routing
