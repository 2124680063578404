/*
 * Builds, checks and reshapes the JSON document that holds a person's locally gathered profile.
 * During a refresh, parsed values reach add_profile_fact, which normalizes them and files them in
 * the run's facts with their provenance; last_refresh_of then sums up the run's counters.
 * validate_profile_document ties the parts together: a fact passes only if its value is already in
 * normal form and its provenance points at an observation held by one of the document's sources.
 * Facts and observations therefore have to be stored and cleared together, and facts may exist
 * only while the permission is ALLOW.
 */
#include "src/local_stores/profile_document.hpp"

#include <algorithm>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/local_stores/store_envelope.hpp"

namespace tolva::local_stores {

std::unexpected<std::string> profile_code(std::string_view name) {
  return std::unexpected("LOCAL_PROFILE_" + std::string(name));
}

namespace {

// A stored last_refresh may name only these limits, so a new name that can reach run.limits has to
// be added here too, or check_last_refresh refuses the document that records it.
constexpr std::array<std::string_view, 6> kLimitNames = {"DEPTH_LIMIT", "ENTRY_LIMIT", "FACT_LIMIT",
                                                         "FILE_LIMIT",  "BYTE_LIMIT",  "TIME_LIMIT"};

std::unexpected<std::string> invalid() { return profile_code("STATE_INVALID"); }

bool is_single(std::string_view category) { return category == "name" || category == "place"; }

bool is_text(const Json& value, std::string_view want) {
  return value.is_string() && value.get_ref<const std::string&>() == want;
}

bool is_count(const Json& value) { return base::json_as_u64(value).has_value(); }

bool count_at_most(const Json& value, std::uint64_t max) {
  auto n = base::json_as_u64(value);
  return n && *n <= max;
}

const Json& at(const Json& object, std::string_view key) { return base::member_or_null(object, key); }

Status check_observation(const Json& observation) {
  if (auto keys = check_profile_keys(observation, {"sha256", "record_ref", "parser", "observed_at"}); !keys) return keys;
  if (!base::is_lower_hex_digest(at(observation, "sha256")) || !nonempty_text(at(observation, "record_ref"), 2048) ||
      !nonempty_text(at(observation, "parser"), 32) || !is_count(at(observation, "observed_at"))) {
    return invalid();
  }
  return {};
}

// Stops at the first bad source. Ids have to be unique because facts refer to sources by id; an
// empty list is valid, and so is a source with no observations.
Status check_sources(const Json& sources) {
  if (!sources.is_array()) return invalid();
  std::vector<std::string> seen;
  for (const Json& source : sources) {
    if (auto keys = check_profile_keys(source, {"id", "path", "label", "kind", "enabled", "binding", "observations"});
        !keys) {
      return keys;
    }
    const Json& id = at(source, "id");
    if (!base::is_lower_hex_digest(id)) return invalid();
    if (std::find(seen.begin(), seen.end(), id.get<std::string>()) != seen.end()) return invalid();
    seen.push_back(id.get<std::string>());
    if (!nonempty_text(at(source, "path"), 4096) || !nonempty_text(at(source, "label"), 160)) return invalid();
    if (!at(source, "enabled").is_boolean()) return invalid();
    if (!is_text(at(source, "kind"), "file") && !is_text(at(source, "kind"), "directory")) return invalid();
    const Json& binding = at(source, "binding");
    if (auto keys = check_profile_keys(binding, {"dev", "ino", "uid"}); !keys) return keys;
    if (!is_count(at(binding, "dev")) || !is_count(at(binding, "ino")) || !is_count(at(binding, "uid"))) {
      return invalid();
    }
    const Json& observations = at(source, "observations");
    if (!observations.is_array()) return invalid();
    for (const Json& observation : observations) {
      if (auto checked = check_observation(observation); !checked) return checked;
    }
  }
  return {};
}

// A provenance entry names a file some source observed, and a record inside it ("<ref>#..."; the
// fragment may be empty).
bool provenance_matches(const Json& entry, const Json& sources) {
  // get_ref throws on a non-string, so check_fact tests the entry's record_ref before calling, and
  // check_sources must already have passed the observations read below.
  const std::string& record_ref = at(entry, "record_ref").get_ref<const std::string&>();
  for (const Json& source : sources) {
    if (!base::json_equal(at(source, "id"), at(entry, "source_id"))) continue;
    for (const Json& observation : at(source, "observations")) {
      if (!base::json_equal(at(observation, "sha256"), at(entry, "source_sha256"))) continue;
      if (!base::json_equal(at(observation, "parser"), at(entry, "parser"))) continue;
      if (!base::json_equal(at(observation, "observed_at"), at(entry, "observed_at"))) continue;
      const std::string& prefix = at(observation, "record_ref").get_ref<const std::string&>();
      // The size test comes first so that the index of the '#' stays inside the string. With an
      // observed "notes/a.csv", the entry "notes/a.csv#row/2" matches, while "notes/a.csv" has no
      // fragment mark and "notes/a.csv2#row/2" has a '2' where the '#' must be.
      if (record_ref.size() > prefix.size() && record_ref.starts_with(prefix) && record_ref[prefix.size()] == '#') {
        return true;
      }
    }
  }
  return false;
}

// Needs sources that check_sources has accepted, since provenance_matches reads their members
// without testing types again.
Status check_fact(std::string_view category, const Json& fact, const Json& sources, const ProfileValueRules& rules) {
  if (auto keys = check_profile_keys(fact, {"id", "value", "status", "provenance"}); !keys) return keys;
  if (!base::is_lower_hex_digest(at(fact, "id")) || !is_text(at(fact, "status"), "DERIVED")) return invalid();
  // A stored value has to be its own normal form: it is normalized again and must come back equal.
  // A change to normalize_profile_value that alters its output for values already stored would
  // therefore make existing documents fail here.
  auto normalized = normalize_profile_value(category, at(fact, "value"), rules);
  if (!normalized || !base::json_equal(*normalized, at(fact, "value"))) return invalid();
  const Json& provenance = at(fact, "provenance");
  if (!provenance.is_array() || provenance.empty() || provenance.size() > kProvenanceLimit) return invalid();
  for (const Json& entry : provenance) {
    if (auto keys = check_profile_keys(entry, {"source_id", "source_sha256", "record_ref", "parser", "observed_at"});
        !keys) {
      return keys;
    }
    if (!base::is_lower_hex_digest(at(entry, "source_id")) ||
        !base::is_lower_hex_digest(at(entry, "source_sha256")) ||
        !nonempty_text(at(entry, "record_ref"), 2048) || !at(entry, "parser").is_string() ||
        !is_count(at(entry, "observed_at"))) {
      return invalid();
    }
    if (!provenance_matches(entry, sources)) return invalid();
  }
  return {};
}

Status check_last_refresh(const Json& last) {
  if (last.is_null()) return {};
  if (auto keys = check_profile_keys(
          last, {"status", "observed_at", "files_read", "bytes_read", "records_read", "skipped", "limits"});
      !keys) {
    return keys;
  }
  if (!is_text(at(last, "status"), "READY") && !is_text(at(last, "status"), "PARTIAL")) return invalid();
  if (!is_count(at(last, "observed_at")) || !is_count(at(last, "skipped"))) return invalid();
  // The bounds are inclusive: 256 files, 16 MiB and 2000 records. The last one agrees with
  // add_profile_fact, which stops filing once records_read reaches kProfileFactLimit.
  if (!count_at_most(at(last, "files_read"), 256) || !count_at_most(at(last, "bytes_read"), 16'777'216) ||
      !count_at_most(at(last, "records_read"), kProfileFactLimit)) {
    return invalid();
  }
  const Json& limits = at(last, "limits");
  if (!limits.is_array()) return invalid();
  for (const Json& name : limits) {
    if (!name.is_string()) return invalid();
    if (std::find(kLimitNames.begin(), kLimitNames.end(), name.get<std::string>()) == kLimitNames.end()) return invalid();
  }
  return {};
}

}  // namespace

// The shape matters beyond the default document: validate_profile_document compares a profile with
// this one to prove it holds no facts, and add_profile_fact relies on null for the single-valued
// categories and arrays for the rest.
Json empty_profile() {
  return Json{{"events", Json::array()},   {"family", Json::array()},   {"interests", Json::array()},
              {"name", nullptr},           {"payments", Json::array()}, {"place", nullptr},
              {"projects", Json::array()}, {"timezones", Json::array()}};
}

Json default_profile_document() {
  return Json{{"generation", 0},
              {"last_refresh", nullptr},
              {"permission", "UNSET"},
              {"permission_version", std::string(kProfileConsentVersion)},
              {"profile", empty_profile()},
              {"schema", std::string(kProfileSchema)},
              {"sources", Json::array()}};
}

// The leading label goes into the digest with the identity, so the same text hashed under another
// label gives a different value. Changing the label changes the owner value of each identity.
std::string profile_owner(std::string_view identity) {
  return base::json_digest(Json::array({"brask.tolva.local-profile.owner.v1", std::string(identity)}));
}

std::string profile_checksum(std::string_view machine_id, const Json& data) {
  return envelope_checksum(kProfileStore, machine_id, data);
}

Status check_profile_keys(const Json& value, std::initializer_list<std::string_view> keys) {
  return check_object_keys(value, keys, true, kProfileStore.code_prefix);
}

// Checks run from the outside in and stop at the first failure. Sources come before facts because
// check_fact looks up provenance in them and takes their structure for granted.
Status validate_profile_document(const Json& d, const ProfileValueRules& rules) {
  if (auto keys = check_profile_keys(
          d, {"schema", "generation", "permission", "permission_version", "sources", "profile", "last_refresh"});
      !keys) {
    return keys;
  }
  if (!is_text(at(d, "schema"), kProfileSchema) || !is_text(at(d, "permission_version"), kProfileConsentVersion) ||
      !count_at_most(at(d, "generation"), kProfileGenerationMax)) {
    return invalid();
  }
  const Json& permission = at(d, "permission");
  if (!is_text(permission, "UNSET") && !is_text(permission, "ALLOW") && !is_text(permission, "DENY")) return invalid();
  const Json& profile = at(d, "profile");
  if (auto keys = check_profile_keys(
          profile, {"name", "place", "family", "interests", "payments", "events", "projects", "timezones"});
      !keys) {
    return keys;
  }
  const Json& sources = at(d, "sources");
  if (auto checked = check_sources(sources); !checked) return checked;
  const ProfileValueRules stored = stored_value_rules(rules);
  for (std::string_view category : kProfileCategories) {
    const Json& facts = at(profile, category);
    if (is_single(category)) {
      if (facts.is_null()) continue;
      if (auto checked = check_fact(category, facts, sources, stored); !checked) return checked;
      continue;
    }
    if (!facts.is_array()) return invalid();
    for (const Json& fact : facts) {
      if (auto checked = check_fact(category, fact, sources, stored); !checked) return checked;
    }
  }
  if (auto checked = check_last_refresh(at(d, "last_refresh")); !checked) return checked;
  // Runs last, so REVOKED_FACTS is reported only for a document that is otherwise valid. With
  // UNSET or DENY the sources may stay, but one leftover fact is enough to fail.
  if (!is_text(permission, "ALLOW") && !base::json_equal(profile, empty_profile())) {
    return fail("LOCAL_PROFILE_REVOKED_FACTS");
  }
  return {};
}

Json profile_answer(const Json& document) {
  // Works on a copy, so the caller's document keeps its bindings, which check_sources requires.
  Json data = document;
  if (data.is_object() && data.contains("sources") && data["sources"].is_array()) {
    for (Json& source : data["sources"]) {
      if (source.is_object()) source.erase("binding");
    }
  }
  return Json{{"authority", "LOCAL_READ_ONLY"}, {"connection_status", "LOCAL_ONLY"}, {"data", std::move(data)}, {"ok", true}};
}

// Keeps the permission, the generation and the sources themselves. Observations go along with the
// facts; removing them alone would leave provenance entries with nothing to match.
void clear_derived_profile(Json& document) {
  document["profile"] = empty_profile();
  document["last_refresh"] = nullptr;
  if (document["sources"].is_array()) {
    for (Json& source : document["sources"]) source["observations"] = Json::array();
  }
}

void add_profile_fact(ScanContext& run, std::string_view category, const Json& raw, const Json& source,
                      std::string_view source_sha256, std::string_view record_ref, std::string_view parser,
                      const ProfileValueRules& rules) {
  // Tested before the value is looked at, so after 2000 filed facts even a duplicate or an
  // unusable value notes FACT_LIMIT.
  if (run.records_read >= kProfileFactLimit) {
    note_scan_limit(run, "FACT_LIMIT");
    return;
  }
  auto value = normalize_profile_value(category, raw, rules);
  // A refused value is not counted: neither skipped nor records_read changes.
  if (!value) return;
  const Json& source_id = at(source, "id");
  Json provenance = {{"observed_at", run.observed_at},
                     {"parser", std::string(parser)},
                     {"record_ref", std::string(record_ref)},
                     {"source_id", source_id},
                     {"source_sha256", std::string(source_sha256)}};
  // The id covers the source, file digest, record, category and normalized value. Two spellings
  // with one normal form in the same record share an id, while the same value in another row gets
  // its own.
  std::string id = base::json_digest(Json::array({std::string(kProfileSchema), source_id, std::string(source_sha256),
                                                   std::string(record_ref), std::string(category), *value}));
  Json fact = {{"id", id}, {"provenance", Json::array({std::move(provenance)})}, {"status", "DERIVED"}, {"value", *value}};
  Json& slot = run.facts[std::string(category)];
  if (is_single(category)) {
    // The first accepted name or place wins, so the order in which sources and records are read
    // decides the result.
    if (!slot.is_null()) return;
    slot = std::move(fact);
  } else {
    for (const Json& existing : slot) {
      if (base::json_equal(at(existing, "id"), fact["id"])) return;
    }
    slot.push_back(std::move(fact));
  }
  // Reached only when a fact was filed; the early returns above do not use up the limit.
  run.records_read += 1;
}

AddProfileFact profile_fact_filer(const ProfileValueRules& rules) {
  // Captures the rules by value, since the returned function can outlive the argument, which may
  // be a temporary made from the default.
  return [rules](ScanContext& run, std::string_view category, const Json& raw, const Json& source,
                 std::string_view sha, std::string_view record_ref, std::string_view parser) {
    add_profile_fact(run, category, raw, source, sha, record_ref, parser, rules);
  };
}

ScanContext start_refresh_run(const base::Clock& clock) { return new_scan_context(empty_profile(), clock); }

Json last_refresh_of(const ScanContext& run) {
  Json limits = Json::array();
  for (const std::string& name : run.limits) limits.push_back(name);
  const bool partial = run.skipped > 0 || !run.limits.empty();
  return Json{{"bytes_read", run.bytes_read}, {"files_read", run.files_read},
              {"limits", std::move(limits)},  {"observed_at", run.observed_at},
              {"records_read", run.records_read}, {"skipped", run.skipped},
              {"status", partial ? "PARTIAL" : "READY"}};
}

}  // namespace tolva::local_stores
