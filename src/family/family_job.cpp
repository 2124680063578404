/*
 * Routes one family request through a snapshot read, a mail gate, source counter checks and the
 * store operation, then carries queued mail jobs on to the House. A queued mail job is planned at
 * the House and bound to the returned intent; approve and retry later dispatch that intent and
 * record its outcome on the job. Each store step here takes the locks, reads, checks and perhaps
 * writes as one unit, but the steps of a request are separate units, so the later ones look the
 * job up again and recheck its status. The source stamp is compared again between steps, so a
 * request stops once another command has moved a counter. Failures travel as codes or House text,
 * except where a local change has already been stored: those are reported inside the answer or
 * recorded on the job.
 */
#include "src/family/family_job.hpp"

#include <cmath>
#include <utility>

#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/family/family_fields.hpp"
#include "src/family/family_learn.hpp"

namespace tolva::family {

namespace {

constexpr std::string_view kHouseLockPoisoned = "Native routing state is held. Your draft stays here.";

// A value that is not a string answers false. The type test must come first, because get_ref
// throws on any other type.
bool text_is(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The store's calling order for the operations of this file: family mutex, store lock, read; `change`
// answers whether it changed the data, which is then written.
Result<Json> with_family_data(const std::filesystem::path& root, std::string_view binding, const FamilyEnv& env,
                              const std::function<Result<bool>(Json& data)>& change) {
  // Both guards live until the function returns, so the data read here cannot be changed by
  // another holder of these locks before it is written back.
  auto held = family_mutex().lock();
  if (!held) return fail("FAMILY_LOCK");
  auto lock = lock_family_store(root, env);
  if (!lock) return propagate(lock);
  auto data = read_family_document(*lock, binding);
  if (!data) return propagate(data);
  // A failing `change` returns before the write, so edits it had already made to the in-memory
  // copy are dropped. Callbacks may therefore stop halfway without restoring anything.
  auto changed = change(*data);
  if (!changed) return propagate(changed);
  // Callbacks that only check, or that find nothing to do, answer false and end here: the caller
  // gets the data as read, and the store is not written.
  if (!*changed) return Json{{"data", std::move(*data)}, {"ok", true}};
  return write_family_document(*lock, binding, *data, env);
}

// Drops a provenance entry as soon as one of the three mail keys is present, even with a null
// value. For example [{"message_id":"m1"},{"note":"x"}] becomes [{"note":"x"}]. Provenance that is
// not a list is handed back as it is.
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

// Builds a new list in the old order. Entries that lack `key`, or hold something other than text
// there, are kept; a null list yields an empty one, since iterating null visits nothing.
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
      return propagate(ok);
    }
    if (!text_is(base::member_or_null(request, "op"), "cancel")) return fail("FAMILY_OP");
    // Refuses a cancel formed against another generation of the data than the one just read under
    // the lock, before the job is even looked up.
    if (!base::json_equal(base::member_or_null(request, "expected_generation"),
                          base::member_or_null(data, "generation"))) {
      return fail("FAMILY_STALE_GENERATION");
    }
    auto id = validate_family_id(base::member_or_null(request, "id"));
    if (!id) return propagate(id);
    // Points into `data` itself, so the status set below lands in the document that gets written.
    Json* job = nullptr;
    for (Json& entry : data["queue"]) {
      if (text_is(base::member_or_null(entry, "id"), *id)) {
        job = &entry;
        break;
      }
    }
    if (!job) return fail("FAMILY_JOB");
    const Json& status = base::member_or_null(*job, "status");
    // These two are the open states. A job that is completed, already cancelled or marked
    // INVALID_SCOPE answers FAMILY_JOB_STATE and stays as it is.
    if (!text_is(status, "AWAITING_REVIEW") && !text_is(status, "APPROVED_NEEDS_CONNECTOR")) {
      return fail("FAMILY_JOB_STATE");
    }
    if (!family_sources_unchanged(stamp)) return fail("FAMILY_SOURCE_CHANGED");
    const Json& intent = base::member_or_null(*job, "intent_id");
    // A job without an intent was never bound to a House plan, so its cancel is purely local. With
    // one, a House refusal returns before the status is touched, which leaves the job open and the
    // cancel repeatable.
    if (!intent.is_null()) {
      // mail_work takes a pointer to this function, so it needs a named object that outlives the
      // call.
      const std::function<bool()> check = [&stamp] { return family_sources_unchanged(stamp); };
      auto cancelled = house.mail_work(Json{{"intent_id", intent}, {"op", "cancel"}}, &check);
      if (!cancelled) return propagate(cancelled);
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
  // Reads the House's current policy first, since policy_put sends a whole rule set and not just
  // the changed fields. This read needs no source check.
  auto status = house.mail_work(Json{{"op", "status"}}, nullptr);
  if (!status) return propagate(status);
  // Refers into `status`, which must stay alive and unmoved until the request at the end has been
  // built.
  const Json& house_policy = base::member_or_null(base::member_or_null(*status, "data"), "policy");
  // Works on a copy, so rules this code does not know are sent back unchanged. A House without a
  // policy starts from an empty object; any other non-object is refused.
  Json rules = house_policy.is_null() ? Json::object() : house_policy;
  if (!rules.is_object()) return fail("PROTOCOL: MAIL_POLICY_INVALID");
  rules["revision"] = base::new_id("family-policy", *env.random);
  rules["blacklist"] = base::member_or_null(policy, "blacklist");
  // Anything but a true auto_reply, including an absent one, clears the replies. When it is true,
  // the House's own replies stay as they were read.
  if (base::member_or_null(policy, "auto_reply") != true) rules["auto_replies"] = Json::array();
  // expected_revision comes from the policy as read, not from `rules`, whose revision was replaced
  // above. It names the revision this rule set was derived from.
  return house.mail_work(Json{{"expected_revision", base::member_or_null(house_policy, "revision")},
                              {"nonce", base::new_id("native-policy-review", *env.random)},
                              {"op", "policy_put"},
                              {"rules", std::move(rules)}},
                         &check);
}

}  // namespace

bool family_sources_unchanged(const FamilySourceStamp& stamp) {
  // A stamp without a counter counts as unchanged, so a default stamp passes. With routing_seen 7
  // and a live counter of 8 the answer is false. Both counters are read even when the first one
  // differs.
  const bool routing = !stamp.routing_counter || stamp.routing_counter->load() == stamp.routing_seen;
  const bool family = !stamp.family_counter || stamp.family_counter->load() == stamp.family_seen;
  return routing && family;
}

// Answers a copy, so the caller can keep it while later operations change the store. A queue that
// is not a list gives null, like an id that is not found.
Json find_family_job(const Json& request, const Json& queue) {
  if (!queue.is_array()) return nullptr;
  const Json& id = base::member_or_null(request, "id");
  for (const Json& job : queue) {
    if (base::json_equal(base::member_or_null(job, "id"), id)) return job;
  }
  return nullptr;
}

// A queue request names its own action, while approve and retry refer to a stored job, so their
// action is taken from the snapshot. Other ops, cancel and policy_put among them, answer false and
// thereby skip the mail gate.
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
  // The callback answers false when everything matches, so this uses the locked read without ever
  // writing.
  auto checked = with_family_data(root, binding, env, [&](Json& data) -> Result<bool> {
    const Json& observed = base::member_or_null(orbit, "observed_at");
    // A missing or non-numeric time becomes 0, which the age test below then rejects as far too
    // old for any present-day clock.
    const double x = observed.is_number() ? observed.get<double>() : 0.0;
    const double now = static_cast<double>(family_now(*env.clock));
    // Both time limits are inclusive: with now = 1000, times from 700 to 1030 pass, while 699 and
    // 1031 are stale. The finite test is needed because comparisons with NaN are false and would
    // let it through.
    if (!text_is(base::member_or_null(orbit, "availability"), "READY") ||
        !text_is(base::member_or_null(orbit, "schema"), "brask.tolva.mail-orbit.v1") ||
        !base::json_equal(base::member_or_null(orbit, "scope"), base::member_or_null(data, "mail_scope")) ||
        !std::isfinite(x) || x > now + 30 || now - x > 300) {
      return fail("FAMILY_MAIL_STALE");
    }
    const Json& messages = base::member_or_null(orbit, "messages");
    if (!messages.is_array()) return fail("FAMILY_MAIL_UNAVAILABLE");
    const Json& stored = data["messages"];
    // The loop below starts from the orbit's messages, so it alone would miss a stored message
    // that has left the orbit. With 3 stored and 2 in the orbit, both could match and only the
    // count tells.
    if (messages.size() != stored.size()) return fail("FAMILY_MESSAGE_CHANGED");
    for (const Json& m : messages) {
      auto id = validate_family_id(base::member_or_null(m, "id"));
      if (!id) return propagate(id);
      auto account = validate_family_id(base::member_or_null(m, "source_account"));
      if (!account) return propagate(account);
      // The digest covers the scope, account, id and the whole message, so a change in any field
      // of the message breaks the match even when its ids are the same. It must be formed the same
      // way as the digest kept with the stored message.
      const std::string d = base::json_digest(Json::array({base::member_or_null(orbit, "scope"), *account, *id, m}));
      const bool matched = std::any_of(stored.begin(), stored.end(), [&](const Json& s) {
        return text_is(base::member_or_null(s, "id"), *id) && text_is(base::member_or_null(s, "source_account"), *account) &&
               text_is(base::member_or_null(s, "digest"), d);
      });
      if (!matched) return fail("FAMILY_MESSAGE_CHANGED");
    }
    return false;
  });
  if (!checked) return propagate(checked);
  return {};
}

Result<Json> clear_family_mail_scope(const std::filesystem::path& root, std::string_view binding,
                                     const FamilyEnv& env) {
  return with_family_data(root, binding, env, [](Json& data) -> Result<bool> {
    // Without a stored scope there is nothing to withdraw; answering false avoids a write, so
    // repeated calls leave the store alone.
    if (base::member_or_null(data, "mail_scope").is_null()) return false;
    // Interests with status USER survive the withdrawal, but lose the provenance entries that
    // point at mail. The INFERRED ones are removed whole further down.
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
    // Only open jobs lose their standing: a finished, cancelled or already invalid job keeps its status,
    // so a passing House outage does not erase what the House completed or the owner decided.
    for (Json& job : data["queue"]) {
      const Json& action = base::member_or_null(job, "action");
      const Json& status = base::member_or_null(job, "status");
      if (action.is_string() && is_family_mail_action(action.get_ref<const std::string&>()) &&
          (text_is(status, "AWAITING_REVIEW") || text_is(status, "APPROVED_NEEDS_CONNECTOR"))) {
        job["status"] = "INVALID_SCOPE";
      }
    }
    return true;
  });
}

// Translates a queue action into the House's terms: JUNK becomes move_junk with an empty payload,
// and everything else becomes a reply carrying the request's payload. The caller must therefore
// pass mail actions only, as run_family_job does.
Result<Json> plan_family_job(const FamilyHouse& house, const Json& request) {
  const bool junk = text_is(base::member_or_null(request, "action"), "JUNK");
  Json plan{{"account_id", base::member_or_null(request, "account_id")},
            {"action", junk ? "move_junk" : "reply"},
            {"message_id", base::member_or_null(request, "message_id")},
            {"op", "plan"},
            {"payload", junk ? Json::object() : base::member_or_null(request, "payload")}};
  // Calling an empty std::function throws, so a missing handler is turned into an ordinary failure
  // first.
  if (!house.mail_work) return fail("LOCAL: no House mail work");
  return house.mail_work(plan, nullptr);
}

Result<Json> bind_family_job_intent(const std::filesystem::path& root, std::string_view binding, const Json& job_id,
                                    const Json& intent, const FamilyEnv& env) {
  // Filled inside the callback because the writer's answer does not single out the job. It reaches
  // the caller only after the write has succeeded.
  Json bound;
  auto answer = with_family_data(root, binding, env, [&](Json& data) -> Result<bool> {
    Json* stored = nullptr;
    if (data["queue"].is_array()) {
      for (Json& entry : data["queue"]) {
        if (base::json_equal(base::member_or_null(entry, "id"), job_id)) {
          stored = &entry;
          break;
        }
      }
    }
    if (!stored) return fail("FAMILY_JOB");
    // The edits go to a copy that replaces the stored entry in one assignment, so the queue does
    // not hold a half-bound job at any point.
    Json job = *stored;
    const Json& immutable = base::member_or_null(intent, "immutable");
    const Json& id = base::member_or_null(intent, "id");
    // The intent must prove itself and fit the job: its id, its plan_hash and the digest of
    // `immutable` are one value, and account, message, scope and device agree with what was queued
    // here. A job that left AWAITING_REVIEW while the House was planning is refused too.
    if (!text_is(base::member_or_null(job, "status"), "AWAITING_REVIEW") ||
        !text_is(base::member_or_null(intent, "state"), "PLANNED") ||
        !base::json_equal(id, base::member_or_null(intent, "plan_hash")) || !text_is(id, base::json_digest(immutable)) ||
        !base::json_equal(base::member_or_null(immutable, "account_id"), base::member_or_null(job, "account_id")) ||
        !base::json_equal(base::member_or_null(immutable, "message_id"), base::member_or_null(job, "message_id")) ||
        !base::json_equal(base::member_or_null(immutable, "scope"), base::member_or_null(job, "mail_scope")) ||
        !text_is(base::member_or_null(immutable, "device_id"), binding)) {
      return fail("FAMILY_INTENT_BINDING");
    }
    const Json& action = base::member_or_null(job, "action");
    // The House's action name that belongs to the queued action, the same mapping plan_family_job
    // used for its request.
    std::string expected;
    if (text_is(action, "JUNK")) {
      expected = "move_junk";
    } else if (text_is(action, "AUTO_REPLY") || text_is(action, "WRITE_EMAIL")) {
      expected = "reply";
    } else {
      return fail("FAMILY_ACTION");
    }
    if (!text_is(base::member_or_null(immutable, "action"), expected)) return fail("FAMILY_INTENT_BINDING");
    // For a reply, the text and recipient in the House's plan must equal the queued ones, so the
    // owner reviews and approves exactly what was queued. A junk move has no such content to
    // compare.
    if (expected == "reply") {
      const Json& planned = base::member_or_null(immutable, "payload");
      const Json& queued = base::member_or_null(job, "payload");
      for (const char* key : {"text", "recipient"}) {
        if (!base::json_equal(base::member_or_null(planned, key), base::member_or_null(queued, key))) {
          return fail("FAMILY_INTENT_BINDING");
        }
      }
    }
    // The old token goes first because the new one is a digest over the job itself; left in place,
    // it would become part of its own replacement's input.
    job.erase("approval_token");
    job["intent_id"] = id;
    job["plan_hash"] = base::member_or_null(intent, "plan_hash");
    job["review_plan"] = immutable;
    // Formed after intent_id, plan_hash and review_plan are set, so the token covers the plan
    // under review. The right side is evaluated before the left one creates the member, so the
    // digest sees the job without a token; recomputing it means leaving the token out again.
    job["approval_token"] =
        base::json_digest(Json::array({"family-review-v1", family_owner_digest(binding), job}));
    *stored = job;
    bound = std::move(job);
    return true;
  });
  if (!answer) return answer;
  (*answer)["queued"] = std::move(bound);
  return answer;
}

// Has the shape of a House answer with ok false, so record_family_job_result can treat refusals
// and thrown-back calls through its one HOLD branch.
Json house_failure_outcome(const std::string& error) { return Json{{"error", error}, {"ok", false}}; }

Result<Json> run_family_job_exchange(const FamilyHouse& house, const FamilySourceStamp& stamp, std::string_view op,
                                     const Json& request_id, const Json& job, const FamilyEnv& env) {
  const std::function<bool()> check = [&stamp] { return family_sources_unchanged(stamp); };
  if (!family_sources_unchanged(stamp)) return fail("FAMILY_SOURCE_CHANGED");
  if (!house.mail_work) return fail("LOCAL: no House mail work");
  const Json& intent_id = base::member_or_null(job, "intent_id");
  // Starts as a success so that a retry, which sends no approval, falls through to the dispatch.
  Result<Json> approved = Json::object();
  if (op == "approve") {
    approved = house.mail_work(Json{{"intent_id", intent_id},
                                    {"nonce", base::new_id("native-mail-review", *env.random)},
                                    {"op", "approve"},
                                    {"plan_hash", base::member_or_null(job, "plan_hash")}},
                               &check);
  }
  // The approval may have taken time, so the counters are compared again before dispatch. A change
  // here ends the exchange with a failure and records nothing on the job.
  if (!family_sources_unchanged(stamp)) return fail("FAMILY_SOURCE_CHANGED");
  Json outcome;
  // A failed approve skips the dispatch. Either failure becomes an outcome to record, not an early
  // return, so the job keeps the reason in last_code.
  if (!approved) {
    outcome = house_failure_outcome(approved.error());
  } else {
    auto dispatched = house.mail_work(Json{{"intent_id", intent_id}, {"op", "dispatch"}}, &check);
    outcome = dispatched ? std::move(*dispatched) : house_failure_outcome(dispatched.error());
  }
  // No source check stands before this: once the House has been asked to dispatch, its outcome is
  // recorded even if a counter has moved meanwhile.
  return record_family_job_result(house.root, house.binding, request_id, outcome, env);
}

// Ties two nested receipts to one approval and one plan: the House's receipt body, and the
// executor's body inside it. Both must name the same approval id, plan hash, device, action and
// fixture mode, so a receipt from another job does not fit.
Result<Json> check_execution_receipt(const Json& intent, const Json& review_plan) {
  const Json& receipt = base::member_or_null(intent, "receipt");
  if (receipt.is_null()) return fail("FAMILY_RECEIPT_REQUIRED");
  const Json& hb = base::member_or_null(receipt, "body");
  // The executor's receipt is the one the House signed inside its own receipt record.
  const Json& eb = base::member_or_null(base::member_or_null(hb, "execution_receipt"), "body");
  const Json& plan = review_plan;
  auto same = [](const Json& a, const Json& b) { return base::json_equal(a, b); };
  auto m = [](const Json& object, const char* key) -> const Json& { return base::member_or_null(object, key); };
  if (!hb.is_object() || !eb.is_object() || !text_is(m(hb, "schema"), "brask.tolva.mail-house-receipt.v1") ||
      !text_is(m(eb, "schema"), "brask.tolva.mail-execution-receipt.v1")) {
    return fail("FAMILY_RECEIPT_BINDING");
  }
  const Json& aid = m(m(m(intent, "approval"), "body"), "approval_id");
  // The approval id must be non-empty text before it is compared; otherwise an id missing in all
  // three places would count as a match. The plan hash is compared with the intent's id, because
  // binding required those two to be equal.
  if (!aid.is_string() || aid.get_ref<const std::string&>().empty() || !same(m(hb, "approval_id"), aid) ||
      !same(m(eb, "approval_id"), aid) || !same(m(hb, "plan_hash"), m(intent, "id")) ||
      !same(m(eb, "plan_hash"), m(intent, "id")) || !same(m(hb, "device_id"), m(plan, "device_id")) ||
      !same(m(eb, "device_id"), m(plan, "device_id")) || !same(m(hb, "owner_hash"), m(plan, "owner_hash")) ||
      !same(m(hb, "account_id"), m(plan, "account_id")) || !same(m(hb, "action"), m(plan, "action")) ||
      !same(m(hb, "fixture_mode"), m(plan, "fixture_mode")) || !same(m(eb, "action"), m(plan, "action")) ||
      !same(m(eb, "fixture_mode"), m(plan, "fixture_mode")) || !text_is(m(eb, "status"), "SUCCEEDED")) {
    return fail("FAMILY_RECEIPT_BINDING");
  }
  // The result must equal this object as a whole: for move_junk, {"moved": true} passes, while
  // {"moved": false} or an extra member does not.
  Json expected;
  if (text_is(m(plan, "action"), "move_junk")) {
    expected = Json{{"moved", true}};
  } else if (text_is(m(plan, "action"), "reply")) {
    expected = Json{{"delivered", true}};
  } else {
    return fail("FAMILY_ACTION");
  }
  if (!same(m(eb, "result"), expected)) return fail("FAMILY_RECEIPT_BINDING");
  return receipt;
}

Result<Json> record_family_job_result(const std::filesystem::path& root, std::string_view binding, const Json& job_id,
                                      const Json& outcome, const FamilyEnv& env) {
  return with_family_data(root, binding, env, [&](Json& data) -> Result<bool> {
    Json* job = nullptr;
    if (data["queue"].is_array()) {
      for (Json& entry : data["queue"]) {
        if (base::json_equal(base::member_or_null(entry, "id"), job_id)) {
          job = &entry;
          break;
        }
      }
    }
    if (!job) return fail("FAMILY_JOB");
    // The job was unlocked during the House exchange, so its status is checked again. A job that
    // was cancelled or invalidated meanwhile, or already completed, is not overwritten.
    if (!text_is(base::member_or_null(*job, "status"), "APPROVED_NEEDS_CONNECTOR")) return fail("FAMILY_JOB_STATE");
    // Only a boolean true counts as success. A failure leaves the job's status at
    // APPROVED_NEEDS_CONNECTOR, so the owner can still cancel it, and puts the House's text in
    // last_code.
    if (base::member_or_null(outcome, "ok") != true || !base::member_or_null(outcome, "ok").is_boolean()) {
      (*job)["execution_status"] = "HOLD";
      (*job)["retry_available"] = false;
      (*job)["last_code"] = base::member_or_null(outcome, "error");
      return true;
    }
    const Json& intent = base::member_or_null(outcome, "intent");
    const Json& intent_id = base::member_or_null(*job, "intent_id");
    const Json& review_plan = base::member_or_null(*job, "review_plan");
    // The answer must concern the intent this job was bound to, with the same plan the owner
    // reviewed. The test for non-empty text keeps a job that was never bound from matching an
    // answer without an id.
    if (!intent_id.is_string() || intent_id.get_ref<const std::string&>().empty() || !review_plan.is_object() ||
        !base::json_equal(base::member_or_null(intent, "id"), intent_id) ||
        !base::json_equal(base::member_or_null(intent, "plan_hash"), base::member_or_null(*job, "plan_hash")) ||
        !base::json_equal(base::member_or_null(intent, "immutable"), review_plan)) {
      return fail("FAMILY_INTENT_BINDING");
    }
    const Json& state = base::member_or_null(intent, "state");
    if (!state.is_string()) return fail("FAMILY_RESULT_STATE");
    const std::string text = state.get<std::string>();
    Json receipt;
    // The receipt is checked before any field of the job changes. If it does not hold, the call
    // fails and nothing is written, so a job is not marked completed on the House's state alone.
    if (text == "COMPLETED") {
      auto checked = check_execution_receipt(intent, review_plan);
      if (!checked) return propagate(checked);
      receipt = std::move(*checked);
    }
    (*job)["execution_status"] = text;
    (*job)["retry_available"] = text == "PENDING" || text == "RECEIPT_PENDING" || text == "APPROVED";
    (*job)["last_code"] = base::member_or_null(intent, "last_code");
    // Other states only update the execution fields: PENDING, for example, sets retry_available to
    // true and leaves the job's status as it was.
    if (text == "COMPLETED") {
      (*job)["status"] = "COMPLETED_MIRELL";
      (*job)["receipt"] = std::move(receipt);
    }
    return true;
  });
}

Result<Json> run_family_job(const Json& request, FamilyHouse& house, const FamilySourceStamp& stamp,
                            const FamilyOpEnv& env) {
  const Json& op_value = base::member_or_null(request, "op");
  const std::string op = op_value.is_string() ? op_value.get<std::string>() : std::string();

  // Taken before the request is applied, because the gate and the blacklist test below need the
  // job's action while approve and retry requests are looked up by id.
  auto snapshot = apply_family_op(house.root, house.binding, Json{{"op", "get"}}, env);
  if (!snapshot) return snapshot;
  const Json job_before = find_family_job(request, base::member_or_null((*snapshot)["data"], "queue"));
  const bool mail = is_family_mail_request(op, request, job_before);
  // A House that cannot answer the orbit counts as one that admits no mail.
  auto fetch_orbit = [&house]() -> Json {
    if (house.mail_orbit) {
      if (auto orbit = house.mail_orbit()) return std::move(*orbit);
    }
    return Json{{"availability", "UNAVAILABLE"}};
  };

  if (op == "get" || op == "learn_mail") {
    if (!request.is_object() ||
        std::any_of(request.items().begin(), request.items().end(),
                    [](const auto& item) { return item.key() != "op" && item.key() != "expected_generation"; })) {
      return fail("FAMILY_UNKNOWN_FIELD");
    }
    if (!family_sources_unchanged(stamp)) return fail("FAMILY_SOURCE_CHANGED");
    if (op == "get") return apply_family_op(house.root, house.binding, request, env);
    // An orbit that is READY is learned from. Any other answer withdraws the mail admitted earlier
    // and then still fails, so the caller learns that nothing was read; a failed withdrawal is
    // reported in its place.
    const Json orbit = fetch_orbit();
    if (text_is(base::member_or_null(orbit, "availability"), "READY")) {
      return learn_family_from_mail(house.root, house.binding, orbit, env.store);
    }
    auto cleared = clear_family_mail_scope(house.root, house.binding, env.store);
    if (!cleared) return cleared;
    return fail("FAMILY_MAIL_UNAVAILABLE");
  }
  if (mail) {
    if (auto ok = family_mail_availability(house.root, house.binding, fetch_orbit(), env.store); !ok) {
      return propagate(ok);
    }
  }
  // Stands after the orbit fetch and the gate, so a counter that moved during either of them stops
  // the request before the store is changed.
  if (!family_sources_unchanged(stamp)) return fail("FAMILY_SOURCE_CHANGED");
  // Cancel has its own path because it may need the House's consent while the store locks are
  // held.
  if (op == "cancel") return change_family_job(house, request, stamp, env.store);

  auto result = apply_family_op(house.root, house.binding, request, env);
  if (!result) return result;
  const Json& action = base::member_or_null(request, "action");
  if (op == "queue" && (text_is(action, "JUNK") || text_is(action, "AUTO_REPLY") || text_is(action, "WRITE_EMAIL"))) {
    auto plan = plan_family_job(house, request);
    // The job is already stored by now, so a House that cannot plan does not fail the request. The
    // job stays queued without an intent, and connector_hold carries the reason.
    if (!plan) {
      (*result)["connector_hold"] = plan.error();
      return result;
    }
    return bind_family_job_intent(house.root, house.binding, base::member_or_null((*result)["queued"], "id"),
                                  base::member_or_null(*plan, "intent"), env.store);
  }
  if (op == "approve" || op == "retry") {
    // Looked up in the new result and not in the snapshot, because the operation just applied may
    // have changed the status. A job without an intent has nothing to dispatch, so the stored
    // result is the answer.
    const Json job = find_family_job(request, base::member_or_null((*result)["data"], "queue"));
    if (text_is(base::member_or_null(job, "status"), "APPROVED_NEEDS_CONNECTOR") &&
        !base::member_or_null(job, "intent_id").is_null()) {
      auto exchanged = run_family_job_exchange(house, stamp, op, base::member_or_null(request, "id"), job, env.store);
      if (!exchanged) return exchanged;
      // The exchange's answer holds the data after the outcome was recorded, so it replaces the
      // older one.
      result = std::move(exchanged);
    }
  }
  // Uses the snapshot's job, so the decision rests on the action as it stood before approval was
  // applied.
  const bool blacklist_approval = op == "approve" && text_is(base::member_or_null(job_before, "action"), "BLACKLIST");
  if (op == "policy_put" || blacklist_approval) {
    // Sends the policy as the store now holds it. The local change stands even if the House
    // refuses; policy_sync then says HOLD with the error.
    auto synced = sync_family_policy(house, (*result)["data"]["policy"], stamp, env.store);
    if (!family_sources_unchanged(stamp)) return fail("FAMILY_SOURCE_CHANGED");
    (*result)["policy_sync"] = synced ? Json{{"evidence", *synced}, {"status", "HOUSE_COMMITTED"}}
                                      : Json{{"error", synced.error()}, {"status", "HOLD"}};
  }
  return result;
}

Result<Json> family_job(const Json& request, base::Guarded<house::Desktop>& house, const FamilySourceStamp& stamp,
                        const FamilyOpEnv& env) {
  // The routing layer's lock step, which this library cannot include: a poisoned lock is refused once
  // and cleared.
  auto locked = house.lock_clearing_poison();
  if (!locked) return fail(kHouseLockPoisoned);
  house::Desktop& desktop = **locked;
  // The functions below capture `desktop` by reference, so this object must not outlive `locked`.
  // The House lock is held for the whole run and taken before the family mutex and store lock;
  // other code that needs both must keep that order to avoid a deadlock.
  FamilyHouse family_house{
      desktop.folder_path(), desktop.store().device_id,
      [&desktop]() -> Result<Json> {
        auto orbit = desktop.mail_orbit();
        if (!orbit) return fail(orbit.error().display());
        return std::move(*orbit);
      },
      [&desktop](const Json& request, const std::function<bool()>* check) -> Result<Json> {
        // A given check selects the call that keeps asking it; null selects the plain one, as used
        // for status and plan requests.
        auto answer = check != nullptr ? desktop.mail_work_while_authorized(request, *check) : desktop.mail_work(request);
        if (!answer) return fail(answer.error().display());
        return std::move(*answer);
      }};
  return run_family_job(request, family_house, stamp, env);
}

}  // namespace tolva::family
