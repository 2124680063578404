/*
 * Carries out one profile request as a read, change and commit of a single JSON document. After
 * the request's form is checked, the request takes its epoch number, and only then is the store
 * opened and read. All changes are made to an in-memory copy, so an error on the way simply drops
 * that copy. The request's generation number guards against two writers starting from the same
 * state, while the epoch guards a long refresh against a revocation that arrives in the middle of
 * it.
 */
#include "src/local_stores/profile_request.hpp"

#include <limits>
#include <map>
#include <utility>

#include "src/base/result.hpp"
#include "src/base/utf8.hpp"
#include "src/local_stores/profile_document.hpp"
#include "src/local_stores/profile_source_scan.hpp"
#include "src/local_stores/store_envelope.hpp"

namespace tolva::local_stores {
namespace {

using LockTable = std::map<std::pair<std::string, std::string>, std::shared_ptr<ProfileLock>>;

// A function-local static is built once on first use, even when several threads arrive together,
// so every caller in the process shares one table.
base::Guarded<LockTable>& lock_table() {
  static base::Guarded<LockTable> table;
  return table;
}

// An unlisted op ends here with OP_INVALID, which is why the last line of apply_change can treat
// whatever is left as a refresh. The later const lookups such as request["path"] need their key to
// exist, so an op that starts to read a new key must list it here too.
Status check_request_keys(const Json& request, std::string_view op) {
  const std::string_view prefix = "LOCAL_PROFILE_";
  if (op == "get") return check_object_keys(request, {"op"}, true, prefix);
  if (op == "deny" || op == "forget" || op == "refresh") {
    return check_object_keys(request, {"op", "expected_generation"}, true, prefix);
  }
  if (op == "allow") return check_object_keys(request, {"op", "expected_generation", "acknowledgement"}, true, prefix);
  if (op == "select_source") return check_object_keys(request, {"op", "expected_generation", "path"}, true, prefix);
  if (op == "remove_source") return check_object_keys(request, {"op", "expected_generation", "id"}, true, prefix);
  return profile_code("OP_INVALID");
}

bool is_revoking(std::string_view op) { return op == "deny" || op == "forget" || op == "remove_source"; }

// Advances the epoch for a revoking op and answers this request's epoch.
Result<std::uint64_t> take_epoch(ProfileLock& record, bool revoking) {
  auto epoch = record.epoch.lock();
  if (!epoch) return profile_code("LOCK");
  if (revoking) {
    // Refusing at the maximum instead of wrapping to 0 keeps the number rising, so a number once
    // passed cannot match an old refresh again.
    if (**epoch == std::numeric_limits<std::uint64_t>::max()) return profile_code("EPOCH_LIMIT");
    **epoch += 1;
  }
  return **epoch;
}

// A refresh that took 5 fails here once a deny has moved the epoch to 6. The mutex is released on
// return, so success describes only that moment; the commit therefore compares again while holding
// it.
Status check_epoch(ProfileLock& record, std::uint64_t mine) {
  auto epoch = record.epoch.lock();
  if (!epoch) return profile_code("LOCK");
  if (**epoch != mine) return profile_code("PERMISSION_REVOKED");
  return {};
}

void set_enabled(Json& document, bool enabled) {
  for (Json& source : document["sources"]) source["enabled"] = enabled;
}

// A missing or non-string permission matches nothing, so it counts as not allowed.
bool is_permission(const Json& document, std::string_view want) {
  const Json& permission = base::member_or_null(document, "permission");
  return permission.is_string() && permission.get_ref<const std::string&>() == want;
}

Status refresh(Json& document, ProfileLock& record, std::uint64_t mine, const ProfileRequestEnv& env) {
  if (!is_permission(document, "ALLOW")) return profile_code("PERMISSION_REQUIRED");
  // One context serves all sources, so the budgets below are totals for the refresh and not per
  // source.
  ScanContext run = start_refresh_run(*env.clock);
  // Every source is cleared first, also the disabled ones and those a budget leaves unread.
  // Otherwise they would keep observations of facts that the new profile replaces.
  for (Json& source : document["sources"]) source["observations"] = Json::array();
  const AddProfileFact filer = profile_fact_filer(env.values);
  for (Json& source : document["sources"]) {
    // A spent budget ends the loop without an error: the facts gathered so far are still filed,
    // with the limit noted in the run.
    if (run.entries_seen >= kRefreshEntryBudget) {
      note_scan_limit(run, "ENTRY_LIMIT");
      break;
    }
    if (run.files_read >= kRefreshFileBudget) {
      note_scan_limit(run, "FILE_LIMIT");
      break;
    }
    if (run.elapsed_seconds() >= kRefreshSecondsBudget) {
      note_scan_limit(run, "TIME_LIMIT");
      break;
    }
    if (base::member_or_null(source, "enabled") != true) continue;
    if (env.refresh_step) env.refresh_step("source");
    // Runs after the hook, so a revocation made at the "source" step is seen before anything of
    // this source is opened.
    if (auto current = check_epoch(record, mine); !current) return current;
    source["observations"] = Json::array();
    // One failing source fails the whole refresh, and the stored profile stays as it was.
    if (auto read = refresh_profile_source(source, run, filer); !read) return read;
  }
  document["profile"] = std::move(run.facts);
  document["last_refresh"] = last_refresh_of(run);
  return {};
}

Status apply_change(std::string_view op, Json& document, const Json& request, ProfileLock& record,
                    std::uint64_t mine, const ProfileRequestEnv& env) {
  if (op == "allow") {
    const Json& acknowledgement = request["acknowledgement"];
    if (!acknowledgement.is_string() ||
        acknowledgement.get_ref<const std::string&>() != "READ_SELECTED_LOCAL_PROFILE_SOURCES") {
      return profile_code("ACKNOWLEDGEMENT_REQUIRED");
    }
    document["permission"] = "ALLOW";
    // Sources picked earlier and switched off by a deny are switched on again, since deny keeps
    // the list and only forget empties it.
    set_enabled(document, true);
    return {};
  }
  if (op == "deny" || op == "forget") {
    document["permission"] = "DENY";
    clear_derived_profile(document);
    set_enabled(document, false);
    if (op == "forget") document["sources"] = Json::array();
    return {};
  }
  if (op == "remove_source") {
    const Json& id = request["id"];
    Json kept = Json::array();
    bool found = false;
    // Sources are moved out before it is known whether the id exists. That is harmless on
    // SOURCE_REQUIRED because the caller then discards the document.
    for (Json& source : document["sources"]) {
      if (id.is_string() && base::json_equal(base::member_or_null(source, "id"), id)) {
        found = true;
      } else {
        kept.push_back(std::move(source));
      }
    }
    if (!found) return profile_code("SOURCE_REQUIRED");
    document["sources"] = std::move(kept);
    clear_derived_profile(document);
    return {};
  }
  if (op == "select_source") {
    if (!is_permission(document, "ALLOW")) return profile_code("PERMISSION_REQUIRED");
    auto path = nonempty_text(request["path"], kSourcePathLimit);
    if (!path) return profile_code("PATH_INVALID");
    auto source = scan_profile_source(*path);
    if (!source) return propagate(source);
    // The id is derived from the path and the file's binding, so picking the same source twice
    // leaves the list alone. The request still succeeds and raises the generation.
    for (const Json& existing : document["sources"]) {
      if (base::json_equal(base::member_or_null(existing, "id"), (*source)["id"])) return {};
    }
    document["sources"].push_back(std::move(*source));
    return {};
  }
  return refresh(document, record, mine, env);
}

}  // namespace

Result<std::shared_ptr<ProfileLock>> profile_lock_for(std::string_view folder, std::string_view identity) {
  auto table = lock_table().lock();
  if (!table) return profile_code("LOCK");
  auto& slot = (**table)[{std::string(folder), std::string(identity)}];
  if (!slot) slot = std::make_shared<ProfileLock>();
  return slot;
}

Result<Json> local_profile_request(std::string_view folder, std::string_view identity, const Json& request,
                                   const ProfileRequestEnv& env) {
  const Json& op_value = base::member_or_null(request, "op");
  if (!op_value.is_string()) return profile_code("OP_REQUIRED");
  const std::string op = op_value.get<std::string>();
  if (auto keys = check_request_keys(request, op); !keys) return propagate(keys);
  auto encoded = base::canonical_json(request);
  if (!encoded) return profile_code("REQUEST_INVALID");
  if (encoded->size() > kProfileRequestLimit) return profile_code("REQUEST_LIMIT");
  if (identity.empty() || identity.size() > 256 || base::contains_control(identity)) return profile_code("IDENTITY_INVALID");

  auto record = profile_lock_for(folder, identity);
  if (!record) return propagate(record);
  // This precedes every store step, so a deny later refused as STALE_GENERATION has still stopped
  // a running refresh.
  auto mine = take_epoch(**record, is_revoking(op));
  if (!mine) return propagate(mine);

  auto root = open_profile_root(folder, *env.clock);
  if (!root) return propagate(root);
  const std::string owner = profile_owner(identity);
  const ProfileValueRules values = env.values;
  StoreDocumentRules rules{[] { return default_profile_document(); },
                           [values](const Json& document) { return validate_profile_document(document, values); }};
  auto read = read_profile_store(*root, owner, rules);
  if (!read) return propagate(read);
  Json document = std::move(read->data);
  if (op == "get") return profile_answer(document);

  // With 7 stored, a request expecting 7 writes 8; a second one still expecting 7 is refused and
  // must read again.
  auto expected = base::json_as_u64(request["expected_generation"]);
  auto stored = base::json_as_u64(document["generation"]);
  if (!expected || !stored || *expected != *stored) return profile_code("STALE_GENERATION");
  if (auto changed = apply_change(op, document, request, **record, *mine, env); !changed) {
    return propagate(changed);
  }
  if (*stored > kProfileGenerationMax - 1) return profile_code("GENERATION_LIMIT");
  document["generation"] = *stored + 1;
  if (auto valid = validate_profile_document(document, env.values); !valid) return propagate(valid);

  if (op == "refresh" && env.refresh_step) env.refresh_step("commit");
  // Held until the write is done. A revocation either advances the epoch first, and the refresh is
  // refused, or waits and then works on the refreshed document. Other ops hold the mutex too but
  // do not compare, so a later revocation does not cancel them.
  auto epoch = (*record)->epoch.lock();
  if (!epoch) return profile_code("LOCK");
  if (op == "refresh" && **epoch != *mine) return profile_code("PERMISSION_REVOKED");
  if (auto written = commit_profile(*root, owner, document, read->stamp); !written) {
    return propagate(written);
  }
  return profile_answer(document);
}

}  // namespace tolva::local_stores
