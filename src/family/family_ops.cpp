/*
 * Applies one owner request to the family document and gives back the resulting data. The entry
 * point takes the locks, reads the document, checks the request's members and generation, and
 * looks the operation up in a table. The chosen operation edits the in-memory copy, and only if it
 * succeeds and asks for a write does that copy go to the store, so a refusal halfway leaves the
 * stored document as it was. Actions that need the owner's consent go through two requests:
 * queueing stores a job with an approval token, and approving checks that token and what the job
 * was based on before carrying it out.
 */
#include "src/family/family_ops.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "src/base/digest.hpp"
#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/family/family_exports.hpp"
#include "src/family/family_fields.hpp"

namespace tolva::family {

// The entries list is empty, so looked up against this text every product id is unknown:
// product_record refuses it, and plugin_put refuses to save it.
const std::string_view kCapabilityCatalog = R"({"core_rights":["OWNER_DECIDES","LOCAL_FIRST","NO_HIDDEN_SHARING","REVOCABLE_CONSENT","VISIBLE_RECEIPTS","EXPORTABLE_DATA","NO_AUTOMATIC_PURCHASES"],"entries":[],"schema":"TOLVA_CAPABILITY_CATALOG_V1"})";

namespace {

// An operation changes `data` in memory and may set one extra member of the answer.
struct OpResult {
  // False makes apply_family_op answer with the data as read and skip the write, so an operation
  // that changes `data` must leave this true or its change is lost.
  bool writes = true;
  // Names the member placed beside "data" and "ok" in the answer; an empty key adds nothing.
  std::string extra_key;
  Json extra;
};
// What an operation sees beside the data and the request.
struct OpContext {
  // Held by reference, so a context is good only for the call it was built for and must not be
  // stored.
  const FamilyOpEnv& env;
  std::string_view binding;
};
using Operation = std::function<Result<OpResult>(Json& data, const Json& request, const OpContext& ctx)>;

// Parses the catalog text on each call and returns a copy of the entry, because the parsed
// document dies with the call. Text that does not parse, or has no entries array, gives nullopt
// just as an absent id does, so a broken catalog makes every product unknown instead of letting
// any through.
std::optional<Json> catalog_entry(std::string_view product_id, std::string_view catalog) {
  auto document = base::parse_general_json(catalog);
  if (!document) return std::nullopt;
  const Json& entries = base::member_or_null(*document, "entries");
  if (!entries.is_array()) return std::nullopt;
  for (const Json& entry : entries) {
    const Json& id = base::member_or_null(entry, "id");
    if (id.is_string() && id.get_ref<const std::string&>() == product_id) return entry;
  }
  return std::nullopt;
}

// The first entry with this id wins, and entries whose id is missing or not text are passed over.
// The pointer leads into `list` itself, so use it before anything adds to or removes from that
// list.
const Json* find_by_text_id(const Json& list, std::string_view id) {
  for (const Json& entry : list) {
    const Json& entry_id = base::member_or_null(entry, "id");
    if (entry_id.is_string() && entry_id.get_ref<const std::string&>() == id) return &entry;
  }
  return nullptr;
}

// A line that must be one of a few words: the line check first, then `refusal` for any other word.
Result<std::string> one_of(const Json& value, std::size_t limit, std::initializer_list<std::string_view> words,
                           const char* refusal) {
  auto text = validate_family_line(value, limit);
  if (!text) return text;
  if (std::find(words.begin(), words.end(), *text) == words.end()) return fail(refusal);
  return text;
}

// Declares `var` in the enclosing scope as the whole result, so the value is read as *var, and
// returns the error from the enclosing function otherwise. It expands to two statements and
// therefore cannot be the unbraced body of an if or a loop. Braced lists with commas work as
// arguments only because they stand inside a call's parentheses.
#define TRY(var, expr)                                 \
  auto var = (expr);                                   \
  if (!var) return std::unexpected(std::move(var.error()))
#define TRY_STATUS(expr)                               \
  if (auto status_ = (expr); !status_) return std::unexpected(std::move(status_.error()))

Result<OpResult> account_put(Json& data, const Json& request, const OpContext& ctx) {
  const Json& account = base::member_or_null(request, "account");
  TRY_STATUS(check_family_keys(account, {"id", "name", "provider", "address", "category"}));
  TRY(category, one_of(base::member_or_null(account, "category"), 20, {"PERSONAL", "WORK", "PRIVATE", "OTHER"},
                       "FAMILY_CATEGORY"));
  TRY(address, validate_family_email(base::member_or_null(account, "address")));
  TRY(id, family_record_id(account, "account", *ctx.env.store.random));
  // One address may belong to one account only. The account's own stored record is let through by
  // its id, so changing the name of account "a" while keeping its address passes, while putting
  // the same address under id "b" is refused.
  for (const Json& stored : data["accounts"]) {
    const Json& stored_address = base::member_or_null(stored, "address");
    const Json& stored_id = base::member_or_null(stored, "id");
    const bool same_id = stored_id.is_string() && stored_id.get_ref<const std::string&>() == *id;
    if (stored_address.is_string() && stored_address.get_ref<const std::string&>() == *address && !same_id) {
      return fail("FAMILY_DUPLICATE_ACCOUNT");
    }
  }
  TRY(name, validate_family_line(base::member_or_null(account, "name"), 100));
  TRY(provider, validate_family_line(base::member_or_null(account, "provider"), 40));
  TRY_STATUS(upsert_family_record(data, "accounts",
                                  Json{{"id", *id}, {"name", *name}, {"provider", *provider}, {"address", *address},
                                       {"category", *category}, {"status", "CONFIGURATION_ONLY"}}));
  return OpResult{};
}

// Shared by the lists whose records can go without cleaning up elsewhere in this code; interests
// need interest_remove, because memories and projects refer to them.
Result<OpResult> remove_from(std::string_view list, Json& data, const Json& request) {
  TRY_STATUS(remove_family_record(data, list, base::member_or_null(request, "id")));
  return OpResult{};
}

Result<OpResult> interest_put(Json& data, const Json& request, const OpContext& ctx) {
  const Json& interest = base::member_or_null(request, "interest");
  TRY_STATUS(check_family_keys(interest, {"id", "topic", "label"}));
  TRY(id, family_record_id(interest, "interest", *ctx.env.store.random));
  const Json* stored = find_by_text_id(data["interests"], *id);
  TRY(topic, validate_family_line(base::member_or_null(interest, "topic"), 80));
  TRY(label, validate_family_line(base::member_or_null(interest, "label"), 200));
  // The request has no provenance key, so the evidence gathered so far is carried over from the
  // stored record; without this, saving an inferred interest would put an empty list in its place.
  // The status becomes USER, which drop_mail_inferred_records keeps when the mail scope changes,
  // removing only the mail entries from its provenance.
  Json provenance = stored ? copy_provenance(*stored) : Json::array();
  TRY_STATUS(upsert_family_record(data, "interests",
                                  Json{{"id", *id}, {"topic", *topic}, {"label", *label}, {"status", "USER"},
                                       {"provenance", std::move(provenance)}}));
  return OpResult{};
}

// Removes the interest, suppresses its topic and then clears what refers to it. The topic has to
// be read before the record goes. An id that is not stored suppresses nothing, and
// remove_family_record decides the answer.
Result<OpResult> interest_remove(Json& data, const Json& request, const OpContext&) {
  TRY(id, validate_family_id(base::member_or_null(request, "id")));
  if (const Json* stored = find_by_text_id(data["interests"], *id)) {
    const Json topic = base::member_or_null(*stored, "topic");
    // Without this entry the next orbit that mentions the topic would bring the interest back
    // under the same id, since learning derives ids from scope and topic. learn_from_message skips
    // the topics listed here.
    Json& suppressed = data["suppressed_topics"];
    if (suppressed.is_array()) {
      const bool known = std::any_of(suppressed.begin(), suppressed.end(),
                                     [&](const Json& t) { return base::json_equal(t, topic); });
      if (!known) suppressed.push_back(topic);
    } else {
      suppressed = Json::array({topic});
    }
  }
  TRY_STATUS(remove_family_record(data, "interests", Json(*id)));
  auto names_interest = [&](const Json& record) {
    const Json& v = base::member_or_null(record, "interest_id");
    return v.is_string() && v.get_ref<const std::string&>() == *id;
  };
  auto lists_interest = [&](const Json& project) {
    const Json& ids = base::member_or_null(project, "interest_ids");
    return ids.is_array() && std::any_of(ids.begin(), ids.end(), [&](const Json& v) {
             return v.is_string() && v.get_ref<const std::string&>() == *id;
           });
  };
  // The list is rebuilt and not erased from in place, so elements can be moved out while walking
  // it. Memories without an interest_id, such as those filed through an approved FILE_MEMORY job,
  // do not match and stay.
  Json memories = Json::array();
  for (Json& memory : data["memories"]) {
    if (!names_interest(memory)) memories.push_back(std::move(memory));
  }
  data["memories"] = std::move(memories);
  Json projects = Json::array();
  for (Json& project : data["projects"]) {
    const Json& origin = base::member_or_null(project, "origin");
    // A project inferred from mail goes together with its interest, while any other project stays
    // and only loses the reference. Removing "i1" turns a project's interest_ids of ["i1","i2"]
    // into ["i2"], but drops the project whole if its origin is MAIL_INTEREST.
    if (origin.is_string() && origin.get_ref<const std::string&>() == "MAIL_INTEREST" && lists_interest(project)) continue;
    if (project.contains("interest_ids") && project["interest_ids"].is_array()) {
      Json kept = Json::array();
      for (Json& v : project["interest_ids"]) {
        if (!(v.is_string() && v.get_ref<const std::string&>() == *id)) kept.push_back(std::move(v));
      }
      project["interest_ids"] = std::move(kept);
    }
    projects.push_back(std::move(project));
  }
  data["projects"] = std::move(projects);
  return OpResult{};
}

Result<OpResult> project_put(Json& data, const Json& request, const OpContext& ctx) {
  const Json& project = base::member_or_null(request, "project");
  TRY_STATUS(check_family_keys(project, {"id", "title", "interest_ids", "product_ids", "next_step", "status"}));
  TRY(status, one_of(base::member_or_null(project, "status"), 20, {"ACTIVE", "IDEA", "DONE"}, "FAMILY_PROJECT_STATUS"));
  TRY(interest_ids, family_text_list(base::member_or_null(project, "interest_ids"), 100));
  for (const std::string& interest_id : *interest_ids) {
    if (!find_by_text_id(data["interests"], interest_id)) return fail("FAMILY_UNKNOWN_INTEREST");
  }
  TRY(product_ids, family_text_list(base::member_or_null(project, "product_ids"), 100));
  const Json& request_id = base::member_or_null(project, "id");
  const Json* stored_project = nullptr;
  // A missing id reads as null and would compare equal to a stored project that has no id either,
  // so the search runs only when the request names one.
  if (!request_id.is_null()) {
    for (const Json& p : data["projects"]) {
      if (base::json_equal(base::member_or_null(p, "id"), request_id)) {
        stored_project = &p;
        break;
      }
    }
  }
  for (const std::string& product_id : *product_ids) {
    const Json* product = find_by_text_id(data["products"], product_id);
    if (!product) return fail("FAMILY_UNKNOWN_PRODUCT");
    const Json& catalog_id = base::member_or_null(*product, "product_id");
    // The product must be saved in the data and its catalog id still known. The one exception is a
    // product this same project already lists: it is accepted even after leaving the catalog, so
    // that an older project can still be edited. A new project, or one that did not list it, is
    // refused.
    bool accepted = catalog_id.is_string() && capability_entry_known(catalog_id.get_ref<const std::string&>(), ctx.env.catalog);
    if (!accepted && stored_project) {
      const Json& listed = base::member_or_null(*stored_project, "product_ids");
      accepted = listed.is_array() && std::any_of(listed.begin(), listed.end(), [&](const Json& v) {
                   return v.is_string() && v.get_ref<const std::string&>() == product_id;
                 });
    }
    if (!accepted) return fail("FAMILY_UNKNOWN_PRODUCT");
  }
  TRY(id, family_record_id(project, "project", *ctx.env.store.random));
  TRY(title, validate_family_line(base::member_or_null(project, "title"), 200));
  TRY(next_step, validate_family_text(base::member_or_null(project, "next_step"), 4096));
  TRY_STATUS(upsert_family_record(data, "projects",
                                  Json{{"id", *id}, {"title", *title}, {"interest_ids", *interest_ids},
                                       {"product_ids", *product_ids}, {"next_step", *next_step}, {"status", *status}}));
  return OpResult{};
}

Result<OpResult> product_record(Json& data, const Json& request, const OpContext& ctx) {
  const Json& product = base::member_or_null(request, "product");
  TRY_STATUS(check_family_keys(product, {"id", "product_id", "title", "notes", "information_url", "review_url",
                                         "youtube_url", "referral_url"}));
  TRY(product_id, validate_family_id(base::member_or_null(product, "product_id")));
  const std::vector<std::string> hosts = capability_allowed_hosts(*product_id, ctx.env.catalog);
  // The host list is empty both for an unknown product and for an entry that allows no hosts, so
  // only this separate check tells the two apart.
  if (!capability_entry_known(*product_id, ctx.env.catalog)) return fail("FAMILY_PRODUCT_UNKNOWN");
  TRY(id, family_record_id(product, "product", *ctx.env.store.random));
  TRY(title, validate_family_line(base::member_or_null(product, "title"), 200));
  TRY(notes, validate_family_text(base::member_or_null(product, "notes"), 4096));
  Json record{{"id", *id}, {"product_id", *product_id}, {"title", *title}, {"notes", *notes}, {"status", "USER_SAVED"}};
  // Each link is checked against the hosts of the product's own catalog entry. The record is
  // stored after the loop, so one refused link means none of the record is kept.
  for (const char* key : {"information_url", "review_url", "youtube_url", "referral_url"}) {
    TRY(url, validate_family_url(base::member_or_null(product, key), hosts));
    record[key] = std::move(*url);
  }
  TRY_STATUS(upsert_family_record(data, "products", std::move(record)));
  return OpResult{};
}

Result<OpResult> plugin_put(Json& data, const Json& request, const OpContext& ctx) {
  const Json& plugin = base::member_or_null(request, "plugin");
  TRY_STATUS(check_family_keys(plugin, {"id", "status"}));
  TRY(id, validate_family_id(base::member_or_null(plugin, "id")));
  const Json& status = base::member_or_null(plugin, "status");
  const bool saved = status == "SAVED";
  if (!saved && status != "DISABLED") return fail("FAMILY_PLUGIN_STATUS");
  // Saving needs a catalog entry, but disabling needs only a stored plugin, so a plugin that has
  // since left the catalog can still be turned off.
  const bool known = saved ? capability_entry_known(*id, ctx.env.catalog) : find_by_text_id(data["plugins"], *id) != nullptr;
  if (!known) return fail("FAMILY_PRODUCT_UNKNOWN");
  TRY_STATUS(upsert_family_record(data, "plugins", Json{{"id", *id}, {"status", status}}));
  return OpResult{};
}

Result<OpResult> policy_put(Json& data, const Json& request, const OpContext&) {
  const Json& policy = base::member_or_null(request, "policy");
  TRY_STATUS(check_family_keys(policy, {"auto_reply", "auto_junk", "auto_memory", "calendar_sync", "mobile_sync",
                                        "reply_template", "blacklist"}));
  // The policy is replaced whole, not merged: every flag must be present as a real boolean,
  // because a missing one reads as null and is refused. Mail jobs carry a digest of the policy
  // they were queued under, so a changed policy makes approve_mail_job refuse those still waiting.
  Json next = Json::object();
  for (const char* flag : {"auto_reply", "auto_junk", "auto_memory", "calendar_sync", "mobile_sync"}) {
    const Json& value = base::member_or_null(policy, flag);
    if (!value.is_boolean()) return fail("FAMILY_POLICY");
    next[flag] = value;
  }
  TRY(blacklist, family_text_list(base::member_or_null(policy, "blacklist"), 1000));
  for (const std::string& address : *blacklist) {
    TRY(checked, validate_family_email(Json(address)));
  }
  TRY(reply_template, validate_family_text(base::member_or_null(policy, "reply_template"), 16384));
  next["blacklist"] = *blacklist;
  next["reply_template"] = *reply_template;
  data["policy"] = std::move(next);
  return OpResult{};
}

Result<OpResult> export_calendar(Json& data, const Json&, const OpContext&) {
  return OpResult{false, "calendar", calendar_export(data)};
}

Result<OpResult> export_mobile(Json& data, const Json&, const OpContext& ctx) {
  return OpResult{false, "mobile", mobile_export(data, family_now(*ctx.env.store.clock))};
}


// ---- the job queue: every proposed action waits as a job until the owner approves or cancels it

bool text_equals(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

Json* find_job(Json& data, std::string_view id) {
  for (Json& job : data["queue"]) {
    if (text_equals(base::member_or_null(job, "id"), id)) return &job;
  }
  return nullptr;
}

// The admitted message a mail job concerns: id and source_account as given.
const Json* bound_message(const Json& data, const Json& message_id, const Json& account_id) {
  // Both values must match, so the same message id under another account counts as a different
  // message.
  for (const Json& message : base::member_or_null(data, "messages")) {
    if (base::json_equal(base::member_or_null(message, "id"), message_id) &&
        base::json_equal(base::member_or_null(message, "source_account"), account_id)) {
      return &message;
    }
  }
  return nullptr;
}

// The approval token ties the owner's review to this store and to every field of the job as queued.
std::string approval_token(std::string_view binding, const Json& job) {
  return base::json_digest(Json::array({"family-review-v1", family_owner_digest(binding), job}));
}

// Accepts only the members the action knows and builds a new object from the checked values, so
// the job never holds the request's raw payload. An action with no branch here ends in
// FAMILY_ACTION, which makes this the gate for what can be queued: a new action needs a branch
// here and a way through approve_job.
Result<Json> validate_job_payload(const std::string& action, const Json& payload) {
  auto keys = [&](std::initializer_list<std::string_view> allowed) { return check_family_keys(payload, allowed); };
  auto text_of = [&](const char* key, std::size_t limit) {
    return validate_family_text(base::member_or_null(payload, key), limit);
  };
  auto line_of = [&](const char* key, std::size_t limit) {
    return validate_family_line(base::member_or_null(payload, key), limit);
  };
  if (action == "JUNK" || action == "BLACKLIST") {
    if (auto ok = keys({}); !ok) return propagate(ok);
    return Json::object();
  }
  if (action == "AUTO_REPLY" || action == "WRITE_EMAIL") {
    if (auto ok = keys({"text"}); !ok) return propagate(ok);
    auto text = text_of("text", 16384);
    if (!text) return propagate(text);
    if (base::is_blank(*text)) return fail("FAMILY_EMPTY_DRAFT");
    return Json{{"text", *text}};
  }
  if (action == "FILE_MEMORY") {
    if (auto ok = keys({"title", "text"}); !ok) return propagate(ok);
    auto title = line_of("title", 200);
    if (!title) return propagate(title);
    auto text = text_of("text", 16384);
    if (!text) return propagate(text);
    return Json{{"text", *text}, {"title", *title}};
  }
  if (action == "MOBILE_SYNC") {
    if (auto ok = keys({"note"}); !ok) return propagate(ok);
    auto note = text_of("note", 4096);
    if (!note) return propagate(note);
    return Json{{"note", *note}};
  }
  if (action == "CALENDAR_EVENT") {
    if (auto ok = keys({"title", "start", "end", "notes"}); !ok) return propagate(ok);
    auto start = validate_family_date(base::member_or_null(payload, "start"));
    if (!start) return propagate(start);
    auto end = validate_family_date(base::member_or_null(payload, "end"));
    if (!end) return propagate(end);
    // The end must lie strictly after the start; an event whose start and end are equal is refused
    // too.
    if (!(*start < *end)) return fail("FAMILY_DATE_RANGE");
    auto title = line_of("title", 200);
    if (!title) return propagate(title);
    auto notes = text_of("notes", 4096);
    if (!notes) return propagate(notes);
    return Json{{"end", *end}, {"notes", *notes}, {"start", *start}, {"title", *title}};
  }
  return fail("FAMILY_ACTION");
}

Result<OpResult> queue_job(Json& data, const Json& request, const OpContext& ctx) {
  auto action = validate_family_line(base::member_or_null(request, "action"), 40);
  if (!action) return propagate(action);
  auto payload = validate_job_payload(*action, base::member_or_null(request, "payload"));
  if (!payload) return propagate(payload);
  const base::Clock& clock = *ctx.env.store.clock;
  Json job{{"id", base::new_id("family-work", *ctx.env.store.random)},
           {"action", *action},
           {"payload", std::move(*payload)},
           {"created_at", family_now(clock)},
           {"status", "AWAITING_REVIEW"}};
  if (is_family_mail_action(*action)) {
    // Checked here and again on approval, since the job may wait long enough for the mail facts to
    // go stale in between.
    if (!family_mail_is_current(data, clock)) return fail("FAMILY_MAIL_STALE");
    auto account_id = validate_family_id(base::member_or_null(request, "account_id"));
    if (!account_id) return propagate(account_id);
    auto message_id = validate_family_id(base::member_or_null(request, "message_id"));
    if (!message_id) return propagate(message_id);
    const Json* message = bound_message(data, Json(*message_id), Json(*account_id));
    if (!message) return fail("FAMILY_MESSAGE_BINDING");
    job["account_id"] = *account_id;
    job["message_id"] = *message_id;
    // From here on the job records what the owner's decision rests on: the mail scope, the
    // message's digest and recipient, and the policy. approve_mail_job compares each with the data
    // at that time, so dropping one of them here would make that comparison fail.
    job["mail_scope"] = base::member_or_null(data, "mail_scope");
    job["message_digest"] = base::member_or_null(*message, "digest");
    job["recipient"] = base::member_or_null(*message, "recipient");
    job["policy_digest"] = base::json_digest(base::member_or_null(data, "policy"));
  }
  // Taken once all other members are set and before the token itself is added, so it covers the
  // mail fields above but not itself. A member added to the job after this line would not be
  // covered by the token.
  job["approval_token"] = approval_token(ctx.binding, job);
  if (auto ok = upsert_family_record(data, "queue", job); !ok) return propagate(ok);
  return OpResult{true, "queued", std::move(job)};
}

// Orbits may have replaced the mail facts since the job was queued, so everything it was based on
// is compared again. On success the job's status is set in the caller's copy, and approve_job puts
// that copy back into the queue.
Status approve_mail_job(Json& data, Json& job, const std::string& action, const base::Clock& clock) {
  if (!family_mail_is_current(data, clock) ||
      !base::json_equal(base::member_or_null(job, "mail_scope"), base::member_or_null(data, "mail_scope"))) {
    return fail("FAMILY_MAIL_STALE");
  }
  const Json* message = bound_message(data, base::member_or_null(job, "message_id"), base::member_or_null(job, "account_id"));
  if (!message) return fail("FAMILY_MESSAGE_BINDING");
  // The digest was made over the whole orbit message, so it also shows a change in a member that
  // the kept fact leaves out, such as list_unsubscribe.
  if (!base::json_equal(base::member_or_null(*message, "digest"), base::member_or_null(job, "message_digest")) ||
      !base::json_equal(base::member_or_null(*message, "recipient"), base::member_or_null(job, "recipient"))) {
    return fail("FAMILY_MESSAGE_CHANGED");
  }
  // Approving a BLACKLIST job that adds an address changes the policy as well. With two mail jobs
  // queued under one policy, approving such a job first makes the other answer
  // FAMILY_POLICY_CHANGED.
  if (!text_equals(base::member_or_null(job, "policy_digest"), base::json_digest(base::member_or_null(data, "policy")))) {
    return fail("FAMILY_POLICY_CHANGED");
  }
  if (action == "BLACKLIST") {
    Json& blacklist = data["policy"]["blacklist"];
    if (!blacklist.is_array()) return fail("FAMILY_POLICY");
    const Json recipient = base::member_or_null(*message, "recipient");
    // An address already listed is not added twice, and the job still completes.
    if (std::none_of(blacklist.begin(), blacklist.end(), [&](const Json& v) { return base::json_equal(v, recipient); })) {
      blacklist.push_back(recipient);
    }
    job["status"] = "COMPLETED_LOCAL";
  } else {
    job["status"] = "APPROVED_NEEDS_CONNECTOR";
  }
  return {};
}

Result<OpResult> approve_job(Json& data, const Json& request, const OpContext& ctx) {
  auto id = validate_family_id(base::member_or_null(request, "id"));
  if (!id) return propagate(id);
  Json* stored = find_job(data, *id);
  if (!stored) return fail("FAMILY_JOB");
  Json job = *stored;
  // Approval moves the job out of AWAITING_REVIEW, so a second approval of the same job stops here
  // and cannot file its record or act again.
  if (!text_equals(base::member_or_null(job, "status"), "AWAITING_REVIEW")) return fail("FAMILY_JOB_STATE");
  if (!base::json_equal(base::member_or_null(request, "token"), base::member_or_null(job, "approval_token"))) {
    return fail("FAMILY_REVIEW_CHANGED");
  }
  const Json& action_value = base::member_or_null(job, "action");
  if (!action_value.is_string()) return fail("FAMILY_ACTION");
  const std::string action = action_value.get<std::string>();
  const base::Clock& clock = *ctx.env.store.clock;
  if (is_family_mail_action(action)) {
    if (auto ok = approve_mail_job(data, job, action, clock); !ok) return propagate(ok);
  } else {
    static const std::map<std::string, std::string, std::less<>> kTargets = {
        {"CALENDAR_EVENT", "events"}, {"FILE_MEMORY", "memories"}, {"MOBILE_SYNC", "mobile"}};
    auto target = kTargets.find(action);
    if (target == kTargets.end()) return fail("FAMILY_ACTION");
    // The record is the checked payload plus the job's id, which links it back to the queue entry.
    // Its created_at is the time of approval, not the time the job was queued.
    Json record = base::member_or_null(job, "payload");
    if (!record.is_object()) record = Json::object();
    record["id"] = job["id"];
    record["created_at"] = family_now(clock);
    if (auto ok = upsert_family_record(data, target->second, std::move(record)); !ok) return propagate(ok);
    job["status"] = "COMPLETED_LOCAL";
  }
  job["reviewed_at"] = family_now(clock);
  // All changes so far were made to a copy. The job is looked up again because the data has been
  // changed since `stored` was taken, and a pointer from before need not still hold.
  if (Json* again = find_job(data, *id)) *again = std::move(job);
  return OpResult{};
}

Result<OpResult> retry_job(Json& data, const Json& request, const OpContext&) {
  if (auto ok = check_family_keys(request, {"op", "id", "expected_generation"}); !ok) return propagate(ok);
  auto id = validate_family_id(base::member_or_null(request, "id"));
  if (!id) return propagate(id);
  const Json* job = find_job(data, *id);
  if (!job) return fail("FAMILY_JOB");
  // Only a job already approved, marked retry_available with a real true and carrying a non-empty
  // intent_id is handed out. A missing member reads as null and so holds the retry. The job is
  // returned as stored and nothing is written.
  const Json& intent = base::member_or_null(*job, "intent_id");
  if (!text_equals(base::member_or_null(*job, "status"), "APPROVED_NEEDS_CONNECTOR") ||
      base::member_or_null(*job, "retry_available") != true || !intent.is_string() ||
      intent.get_ref<const std::string&>().empty()) {
    return fail("FAMILY_RETRY_HELD");
  }
  return OpResult{false, "retry", *job};
}

Result<OpResult> answer_data(Json&, const Json&, const OpContext&) { return OpResult{false, {}, {}}; }

#undef TRY
#undef TRY_STATUS

struct OpRow {
  // True makes apply_family_op refuse the request unless its expected_generation equals the stored
  // one. This is separate from OpResult::writes: retry writes nothing but still compares, so its
  // caller must have seen the current queue.
  bool compares_generation;
  Operation run;
};

const std::map<std::string, OpRow, std::less<>>& op_table() {
  using namespace std::placeholders;
  static const std::map<std::string, OpRow, std::less<>> table = {
      {"get", {false, answer_data}},
      {"calendar_export", {false, export_calendar}},
      {"mobile_export", {false, export_mobile}},
      {"account_put", {true, account_put}},
      {"account_remove", {true, [](Json& d, const Json& r, const OpContext&) { return remove_from("accounts", d, r); }}},
      {"interest_put", {true, interest_put}},
      {"interest_remove", {true, interest_remove}},
      {"project_put", {true, project_put}},
      {"project_remove", {true, [](Json& d, const Json& r, const OpContext&) { return remove_from("projects", d, r); }}},
      {"product_record", {true, product_record}},
      {"plugin_put", {true, plugin_put}},
      {"policy_put", {true, policy_put}},
      {"queue", {true, queue_job}},
      {"approve", {true, approve_job}},
      {"retry", {true, retry_job}},
  };
  return table;
}

}  // namespace

bool capability_entry_known(std::string_view product_id, std::string_view catalog) {
  return catalog_entry(product_id, catalog).has_value();
}

// An unknown product and an entry without an allowed_hosts array both give an empty list, and
// hosts that are not text are skipped.
std::vector<std::string> capability_allowed_hosts(std::string_view product_id, std::string_view catalog) {
  std::vector<std::string> hosts;
  const auto entry = catalog_entry(product_id, catalog);
  if (!entry) return hosts;
  const Json& allowed = base::member_or_null(*entry, "allowed_hosts");
  if (!allowed.is_array()) return hosts;
  for (const Json& host : allowed) {
    if (host.is_string()) hosts.push_back(host.get<std::string>());
  }
  return hosts;
}

Result<Json> apply_family_op(const std::filesystem::path& root, std::string_view binding, const Json& request,
                             const FamilyOpEnv& env) {
  // Both locks are taken before the read and kept until the function returns, so no other holder
  // can write between this read and this write. learn_family_from_mail takes them in the same
  // order; reversing it in one place could deadlock the two.
  auto held = family_mutex().lock();
  if (!held) return fail("FAMILY_LOCK");
  auto lock = lock_family_store(root, env.store);
  if (!lock) return propagate(lock);
  auto read = read_family_document(*lock, binding);
  if (!read) return propagate(read);
  Json data = std::move(*read);

  // These are the members of all operations together, so an operation that reads a new member
  // needs it listed here as well.
  if (auto ok = check_family_keys(request, {"op", "expected_generation", "account", "interest", "project", "policy",
                                            "action", "account_id", "message_id", "payload", "id", "token", "product",
                                            "plugin"});
      !ok) {
    return propagate(ok);
  }
  const Json& op = base::member_or_null(request, "op");
  if (!op.is_string()) return fail("FAMILY_OP");
  const auto& table = op_table();
  auto row = table.find(op.get_ref<const std::string&>());
  // An unknown operation does not count as read-only, so it is compared too: with a stale
  // generation it answers FAMILY_STALE_GENERATION, and FAMILY_OP only when the generation matches.
  // Since a write raises the generation by one, a request expecting 7 succeeds once, leaves 8
  // behind, and is refused if sent again.
  const bool reads_only = row != table.end() && !row->second.compares_generation;
  if (!reads_only &&
      !base::json_equal(base::member_or_null(request, "expected_generation"), base::member_or_null(data, "generation"))) {
    return fail("FAMILY_STALE_GENERATION");
  }
  if (row == table.end()) return fail("FAMILY_OP");

  auto result = row->second.run(data, request, OpContext{env, binding});
  if (!result) return propagate(result);
  Json answer;
  if (result->writes) {
    auto written = write_family_document(*lock, binding, data, env.store);
    if (!written) return propagate(written);
    answer = std::move(*written);
  } else {
    answer = Json{{"data", std::move(data)}, {"ok", true}};
  }
  // Added after the write, so a queued job or an export appears only in this answer and not as an
  // extra member of the stored document.
  if (!result->extra_key.empty()) answer[result->extra_key] = std::move(result->extra);
  return answer;
}

}  // namespace tolva::family
