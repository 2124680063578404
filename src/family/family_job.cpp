#include "src/family/family_job.hpp"

#include <cmath>
#include <utility>

#include "base/digest.hpp"
#include "src/family/family_fields.hpp"

namespace tolva::family {

namespace {

constexpr std::string_view kHouseLockPoisoned = "Native routing state is held. Your draft stays here.";

bool text_is(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The store's calling order for the operations of this file: family mutex, store lock, read; `change`
// answers whether it changed the data, which is then written.
Result<Json> with_family_data(const std::filesystem::path& root, std::string_view binding, const FamilyEnv& env,
                              const std::function<Result<bool>(Json& data)>& change) {
  auto held = family_mutex().lock();
  if (!held) return fail("FAMILY_LOCK");
  auto lock = lock_family_store(root, env);
  if (!lock) return std::unexpected(lock.error());
  auto data = read_family_document(*lock, binding);
  if (!data) return std::unexpected(data.error());
  auto changed = change(*data);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return Json{{"data", std::move(*data)}, {"ok", true}};
  return write_family_document(*lock, binding, *data, env);
}

Json only_mail_free_provenance(const Json& provenance) {
  if (!provenance.is_array()) return provenance;
  Json kept = Json::array();
  for (const Json& entry : provenance) {
    if (entry.is_object() && (entry.contains("message_id") || entry.contains("account_id") || entry.contains("scope"))) {
      continue;
    }
    kept.push_back(entry);
  }
  return kept;
}

Json without(const Json& list, std::string_view key, std::string_view value) {
  Json kept = Json::array();
  for (const Json& entry : list) {
    if (!text_is(base::member_or_null(entry, key), value)) kept.push_back(entry);
  }
  return kept;
}

// The owner's cancel: the job leaves the queue's open states; a job already bound to a House intent is
// cancelled at the House first, with the store locks held so nothing changes the job meanwhile.
Result<Json> change_family_job(const FamilyHouse& house, const Json& request, const FamilySourceStamp& stamp,
                               const FamilyEnv& env) {
  return with_family_data(house.root, house.binding, env, [&](Json& data) -> Result<bool> {
    if (auto ok = check_family_keys(request, {"op", "id", "expected_generation"}); !ok) {
      return std::unexpected(ok.error());
    }
    if (!text_is(base::member_or_null(request, "op"), "cancel")) return fail("FAMILY_OP");
    if (!base::json_equal(base::member_or_null(request, "expected_generation"),
                          base::member_or_null(data, "generation"))) {
      return fail("FAMILY_STALE_GENERATION");
    }
    auto id = validate_family_id(base::member_or_null(request, "id"));
    if (!id) return std::unexpected(id.error());
    Json* job = nullptr;
    for (Json& entry : data["queue"]) {
      if (text_is(base::member_or_null(entry, "id"), *id)) {
        job = &entry;
        break;
      }
    }
    if (!job) return fail("FAMILY_JOB");
    const Json& status = base::member_or_null(*job, "status");
    if (!text_is(status, "AWAITING_REVIEW") && !text_is(status, "APPROVED_NEEDS_CONNECTOR")) {
      return fail("FAMILY_JOB_STATE");
    }
    if (!family_sources_unchanged(stamp)) return fail("FAMILY_SOURCE_CHANGED");
    const Json& intent = base::member_or_null(*job, "intent_id");
    if (!intent.is_null()) {
      const std::function<bool()> check = [&stamp] { return family_sources_unchanged(stamp); };
      auto cancelled = house.mail_work(Json{{"intent_id", intent}, {"op", "cancel"}}, &check);
      if (!cancelled) return std::unexpected(cancelled.error());
    }
    (*job)["status"] = "CANCELLED";
    (*job)["retry_available"] = false;
    return true;
  });
}

// Mirrors the local mail policy into the House's policy document: the House's rules with our blacklist,
// and its automatic replies cleared unless auto_reply is on.
Result<Json> sync_family_policy(const FamilyHouse& house, const Json& policy, const FamilySourceStamp& stamp,
                                const FamilyEnv& env) {
  const std::function<bool()> check = [&stamp] { return family_sources_unchanged(stamp); };
  auto status = house.mail_work(Json{{"op", "status"}}, nullptr);
  if (!status) return std::unexpected(status.error());
  const Json& house_policy = base::member_or_null(base::member_or_null(*status, "data"), "policy");
  Json rules = house_policy.is_null() ? Json::object() : house_policy;
  if (!rules.is_object()) return fail("PROTOCOL: MAIL_POLICY_INVALID");
  rules["revision"] = base::new_id("family-policy", *env.random);
  rules["blacklist"] = base::member_or_null(policy, "blacklist");
  if (base::member_or_null(policy, "auto_reply") != true) rules["auto_replies"] = Json::array();
  return house.mail_work(Json{{"expected_revision", base::member_or_null(house_policy, "revision")},
                              {"nonce", base::new_id("native-policy-review", *env.random)},
                              {"op", "policy_put"},
                              {"rules", std::move(rules)}},
                         &check);
}

}  // namespace

bool family_sources_unchanged(const FamilySourceStamp& stamp) {
  const bool routing = !stamp.routing_counter || stamp.routing_counter->load() == stamp.routing_seen;
  const bool family = !stamp.family_counter || stamp.family_counter->load() == stamp.family_seen;
  return routing && family;
}

Json find_family_job(const Json& request, const Json& queue) {
  if (!queue.is_array()) return nullptr;
  const Json& id = base::member_or_null(request, "id");
  for (const Json& job : queue) {
    if (base::json_equal(base::member_or_null(job, "id"), id)) return job;
  }
  return nullptr;
}

bool is_family_mail_request(std::string_view op, const Json& request, const Json& job_before) {
  auto mail_action = [](const Json& action) {
    return action.is_string() && is_family_mail_action(action.get_ref<const std::string&>());
  };
  if (op == "queue") return mail_action(base::member_or_null(request, "action"));
  if (op == "approve" || op == "retry") return mail_action(base::member_or_null(job_before, "action"));
  return false;
}

Status family_mail_availability(const std::filesystem::path& root, std::string_view binding, const Json& orbit,
                                const FamilyEnv& env) {
  auto checked = with_family_data(root, binding, env, [&](Json& data) -> Result<bool> {
    const Json& observed = base::member_or_null(orbit, "observed_at");
    const double x = observed.is_number() ? observed.get<double>() : 0.0;
    const double now = static_cast<double>(family_now(*env.clock));
    if (!text_is(base::member_or_null(orbit, "availability"), "READY") ||
        !text_is(base::member_or_null(orbit, "schema"), "brask.tolva.mail-orbit.v1") ||
        !base::json_equal(base::member_or_null(orbit, "scope"), base::member_or_null(data, "mail_scope")) ||
        !std::isfinite(x) || x > now + 30 || now - x > 300) {
      return fail("FAMILY_MAIL_STALE");
    }
    const Json& messages = base::member_or_null(orbit, "messages");
    if (!messages.is_array()) return fail("FAMILY_MAIL_UNAVAILABLE");
    const Json& stored = data["messages"];
    if (messages.size() != stored.size()) return fail("FAMILY_MESSAGE_CHANGED");
    for (const Json& m : messages) {
      auto id = validate_family_id(base::member_or_null(m, "id"));
      if (!id) return std::unexpected(id.error());
      auto account = validate_family_id(base::member_or_null(m, "source_account"));
      if (!account) return std::unexpected(account.error());
      const std::string d = base::json_digest(Json::array({base::member_or_null(orbit, "scope"), *account, *id, m}));
      const bool matched = std::any_of(stored.begin(), stored.end(), [&](const Json& s) {
        return text_is(base::member_or_null(s, "id"), *id) && text_is(base::member_or_null(s, "source_account"), *account) &&
               text_is(base::member_or_null(s, "digest"), d);
      });
      if (!matched) return fail("FAMILY_MESSAGE_CHANGED");
    }
    return false;
  });
  if (!checked) return std::unexpected(checked.error());
  return {};
}

Result<Json> clear_family_mail_scope(const std::filesystem::path& root, std::string_view binding,
                                     const FamilyEnv& env) {
  return with_family_data(root, binding, env, [](Json& data) -> Result<bool> {
    if (base::member_or_null(data, "mail_scope").is_null()) return false;
    for (Json& interest : data["interests"]) {
      if (text_is(base::member_or_null(interest, "status"), "USER") && interest.contains("provenance")) {
        interest["provenance"] = only_mail_free_provenance(interest["provenance"]);
      }
    }
    data["mail_scope"] = nullptr;
    data["mail_observed_at"] = nullptr;
    data["messages"] = Json::array();
    data["interests"] = without(data["interests"], "status", "INFERRED");
    data["memories"] = without(data["memories"], "kind", "MAIL_INTEREST");
    data["projects"] = without(data["projects"], "origin", "MAIL_INTEREST");
    for (Json& job : data["queue"]) {
      const Json& action = base::member_or_null(job, "action");
      if (action.is_string() && is_family_mail_action(action.get_ref<const std::string&>())) {
        job["status"] = "INVALID_SCOPE";
      }
    }
    return true;
  });
}

Result<Json> run_family_job(const Json& request, FamilyHouse& house, const FamilySourceStamp& stamp,
                            const FamilyOpEnv& env) {
  const Json& op_value = base::member_or_null(request, "op");
  const std::string op = op_value.is_string() ? op_value.get<std::string>() : std::string();

  auto snapshot = apply_family_op(house.root, house.binding, Json{{"op", "get"}}, env);
  if (!snapshot) return snapshot;
  const Json job_before = find_family_job(request, base::member_or_null((*snapshot)["data"], "queue"));
  const bool mail = is_family_mail_request(op, request, job_before);
  // This build's House client offers no mail orbit: the job goes on as after a failed orbit call.
  const Json orbit{{"availability", "UNAVAILABLE"}};

  if (op == "get" || op == "learn_mail") {
    if (!request.is_object() ||
        std::any_of(request.items().begin(), request.items().end(),
                    [](const auto& item) { return item.key() != "op" && item.key() != "expected_generation"; })) {
      return fail("FAMILY_UNKNOWN_FIELD");
    }
    if (!family_sources_unchanged(stamp)) return fail("FAMILY_SOURCE_CHANGED");
    if (op == "get") return apply_family_op(house.root, house.binding, request, env);
    auto cleared = clear_family_mail_scope(house.root, house.binding, env.store);
    if (!cleared) return cleared;
    return fail("FAMILY_MAIL_UNAVAILABLE");
  }
  if (mail) {
    if (auto ok = family_mail_availability(house.root, house.binding, orbit, env.store); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (!family_sources_unchanged(stamp)) return fail("FAMILY_SOURCE_CHANGED");
  if (op == "cancel") return change_family_job(house, request, stamp, env.store);

  auto result = apply_family_op(house.root, house.binding, request, env);
  if (!result) return result;
  const bool blacklist_approval = op == "approve" && text_is(base::member_or_null(job_before, "action"), "BLACKLIST");
  if (op == "policy_put" || blacklist_approval) {
    auto synced = sync_family_policy(house, (*result)["data"]["policy"], stamp, env.store);
    if (!family_sources_unchanged(stamp)) return fail("FAMILY_SOURCE_CHANGED");
    (*result)["policy_sync"] = synced ? Json{{"evidence", *synced}, {"status", "HOUSE_COMMITTED"}}
                                      : Json{{"error", synced.error()}, {"status", "HOLD"}};
  }
  return result;
}

Result<Json> family_job(const Json& request, base::Guarded<house::Desktop>& house, const FamilySourceStamp& stamp,
                        const FamilyOpEnv& env) {
  auto locked = house.lock();
  if (!locked) return fail(std::string(kHouseLockPoisoned));
  FamilyHouse family_house{(*locked)->folder_path(), (*locked)->store().device_id,
                           [](const Json&, const std::function<bool()>*) -> Result<Json> {
                             return fail(std::string(kMailWorkUnavailable));
                           }};
  return run_family_job(request, family_house, stamp, env);
}

}  // namespace tolva::family
