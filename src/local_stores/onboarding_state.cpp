/*
 * Holds the rules of the onboarding state: its defaults, the upgrade of older states, and the
 * checks a state must pass before it is kept. Validation runs from the outside in, first the
 * state's own keys, then the phase and screen pair, then each preference, and stops at the first
 * failure. Source ids are collected while the sources are checked, and the active sources and
 * workers are then held against that list. The functions keep nothing between calls apart from the
 * constant screen table, and only the upgrade changes the state it is given.
 */
#include "src/local_stores/onboarding_state.hpp"

#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

#include "src/base/digest.hpp"
#include "src/base/encoding.hpp"
#include "src/base/utf8.hpp"
#include "src/local_stores/profile_text.hpp"
#include "src/local_stores/store_envelope.hpp"

namespace tolva::local_stores {

// Builds the failure itself, so a check can return it directly as either a Status or a Result.
std::unexpected<std::string> onboarding_code(std::string_view name) {
  return std::unexpected("ONBOARDING_" + std::string(name));
}

namespace {

using Choices = std::initializer_list<std::string_view>;

// One phase and the screens that may be shown in it.
struct Screens {
  std::string_view phase;
  std::vector<std::string_view> screens;
};

// Screen names repeat between phases ("main" is in mail, you, people and trust), so a screen means
// something only together with its phase. Taking a name out makes stored states that rest on it
// invalid unless upgrade_onboarding_state maps them to a new one.
const std::array<Screens, 8>& screen_table() {
  static const std::array<Screens, 8> table = {{
      {"machine", {"identity"}},
      {"tolva", {"meet", "identity", "protection"}},
      {"intelligence",
       {"I-00", "I-01", "I-02", "I-03", "I-04", "I-05", "I-06", "I-07A", "I-07B", "I-08", "I-09", "I-10", "I-11"}},
      {"mail", {"main"}},
      {"you", {"welcome", "main", "about", "profile"}},
      {"people", {"main"}},
      {"trust", {"vault", "main"}},
      {"welcome", {"review"}},
  }};
  return table;
}

// Must name the same keys as default_onboarding_preferences: validate_preferences demands exactly
// this set, so a key added to one place alone makes the default state invalid.
constexpr std::array<std::string_view, 21> kPreferenceKeys = {
    "tolva_name", "pronouns",   "user_name",          "location",    "thinking",      "sources",  "active_source_ids",
    "route",      "plan",       "workers",            "limits",      "mail",          "family",   "trust",
    "plearn_teasers", "profile_permission", "human_intro", "user_identity", "user_age", "tech_comfort", "interests"};

// The optional key must stay last, because validate_onboarding_state requires every entry except
// the final one.
constexpr std::array<std::string_view, 8> kStateKeys = {"schema",          "generation",  "phase",
                                                        "sub",             "completed",   "completed_at_ms",
                                                        "preferences",     "welcome_home_seen"};

// The onboarding form of `check_object_keys`, over a list held in an array.
template <std::size_t N>
Status check_keys(const Json& value, const std::array<std::string_view, N>& keys, bool exact) {
  if (!value.is_object()) return onboarding_code("OBJECT_REQUIRED");
  for (const auto& [key, member] : value.items()) {
    (void)member;
    bool listed = false;
    for (std::string_view name : keys) listed = listed || key == name;
    if (!listed) return onboarding_code("UNKNOWN_OR_MISSING_FIELD");
  }
  // Unknown names are already refused above, so with `exact` the object holds precisely the listed
  // keys.
  if (exact) {
    for (std::string_view name : keys) {
      if (!value.contains(std::string(name))) return onboarding_code("UNKNOWN_OR_MISSING_FIELD");
    }
  }
  return {};
}

Status check_keys(const Json& value, std::initializer_list<std::string_view> keys) {
  return check_object_keys(value, keys, true, "ONBOARDING_");
}

// Reads a member without inserting it, which operator[] would do on a mutable object.
const Json& at(const Json& object, std::string_view key) { return base::member_or_null(object, key); }

// The comparison is case-sensitive, and a value that is not a string fails with the same code as
// an unknown word.
Status validate_choice(const Json& value, Choices choices) {
  if (value.is_string()) {
    for (std::string_view choice : choices) {
      if (value.get_ref<const std::string&>() == choice) return {};
    }
  }
  return onboarding_code("INVALID_CHOICE");
}

Status validate_nullable_choice(const Json& value, Choices choices) {
  if (value.is_null()) return {};
  return validate_choice(value, choices);
}

// Both bounds are inclusive, and a value that json_as_u64 cannot convert fails like one out of
// range.
Status validate_integer_range(const Json& value, std::uint64_t min, std::uint64_t max) {
  auto n = base::json_as_u64(value);
  if (!n || *n < min || *n > max) return onboarding_code("INVALID_INTEGER");
  return {};
}

// Checks only the kind and the count, at most `max`; the elements are left to the caller.
Status validate_array(const Json& value, std::size_t max) {
  if (!value.is_array()) return onboarding_code("ARRAY_REQUIRED");
  if (value.size() > max) return onboarding_code("COLLECTION_LIMIT");
  return {};
}

// A value that is not a string counts as not blank, so callers run the text check first.
bool is_blank_text(const Json& value) { return value.is_string() && base::is_blank(value.get_ref<const std::string&>()); }

// Spelled out to stay independent of the locale; bytes of non-ASCII characters are never accepted.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Allows ASCII letters, digits, dot, hyphen and underscore. "a.b-1" passes, while ".a", "a..b" and
// "a/b" are refused, so an id cannot be a relative path step.
Status validate_id(const Json& value) {
  if (auto text = validate_onboarding_text(value, 80); !text) return text;
  const std::string& id = value.get_ref<const std::string&>();
  // The empty test comes first because front() on an empty string is undefined.
  if (id.empty() || id.front() == '.' || id.find("..") != std::string::npos) return onboarding_code("INVALID_ID");
  for (char c : id) {
    if (!ascii_alnum(c) && c != '.' && c != '-' && c != '_') return onboarding_code("INVALID_ID");
  }
  return {};
}

// Returns true when the domain is bad. "example.com" is accepted; "localhost" has one label and
// "a.b" a last label of one character, so both are refused.
bool has_invalid_domain_label(std::string_view domain) {
  std::vector<std::string_view> labels;
  std::size_t pos = 0;
  // Empty pieces are kept on purpose: "a..com" splits into "a", "" and "com", and the label loop
  // then refuses the empty one.
  for (;;) {
    std::size_t dot = domain.find('.', pos);
    labels.push_back(domain.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (labels.size() < 2 || labels.back().size() < 2) return true;
  for (std::string_view label : labels) {
    // The size is tested before front() and back(), which need at least one character.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return true;
    for (char c : label) {
      if (!ascii_alnum(c) && c != '-') return true;
    }
  }
  return false;
}

// Accepts a plain ASCII address with one "@"; quoted local parts and internationalised domains are
// refused.
Status validate_email(const Json& value) {
  if (auto text = validate_onboarding_text(value, 254); !text) return text;
  const std::string& address = value.get_ref<const std::string&>();
  // The text check above counts Unicode scalars, this one bytes.
  if (address.size() > 254) return onboarding_code("INVALID_EMAIL");
  for (char c : address) {
    if (static_cast<unsigned char>(c) >= 0x80) return onboarding_code("INVALID_EMAIL");
  }
  std::size_t at_sign = address.find('@');
  if (at_sign == std::string::npos || address.find('@', at_sign + 1) != std::string::npos) return onboarding_code("INVALID_EMAIL");
  std::string_view local = std::string_view(address).substr(0, at_sign);
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
      local.find("..") != std::string_view::npos) {
    return onboarding_code("INVALID_EMAIL");
  }
  constexpr std::string_view kLocalSpecials = ".!#$%&'*+-/=?^_{|}~`";
  for (char c : local) {
    if (!ascii_alnum(c) && kLocalSpecials.find(c) == std::string_view::npos) return onboarding_code("INVALID_EMAIL");
  }
  // An address that ends at the "@" leaves an empty domain, which is a single empty label and so
  // fails here.
  if (has_invalid_domain_label(std::string_view(address).substr(at_sign + 1))) return onboarding_code("INVALID_EMAIL");
  return {};
}

bool listed(const std::vector<std::string>& ids, const Json& id) {
  if (!id.is_string()) return false;
  for (const std::string& known : ids) {
    if (known == id.get_ref<const std::string&>()) return true;
  }
  return false;
}

// Appends each accepted id to `ids`, which must arrive empty: an id already in it is reported as a
// duplicate. The list is complete only when this returns success.
Status validate_sources(const Json& sources, std::vector<std::string>& ids) {
  if (auto array = validate_array(sources, 2'097'152); !array) return array;
  for (const Json& item : sources) {
    if (auto keys = check_keys(item, {"id", "provider", "label"}); !keys) return keys;
    if (auto id = validate_id(at(item, "id")); !id) return id;
    // The lookup has to precede the push, or every id would match itself.
    if (listed(ids, at(item, "id"))) return onboarding_code("DUPLICATE_SOURCE");
    ids.push_back(at(item, "id").get<std::string>());
    if (auto provider = validate_choice(at(item, "provider"), {"OpenAI", "Anthropic", "Google", "Mistral", "DeepSeek",
                                                               "OpenRouter", "Cohere", "Local", "Custom"});
        !provider) {
      return provider;
    }
    if (auto label = validate_onboarding_text(at(item, "label"), 80); !label) return label;
  }
  return {};
}

// At most two ids, each one a known source and none repeated. With sources a and b, [a, b] passes
// while [a, a] and [c] fail.
Status validate_active_sources(const Json& active, const std::vector<std::string>& ids) {
  if (auto array = validate_array(active, 2); !array) return array;
  std::vector<std::string> seen;
  for (const Json& id : active) {
    if (auto checked = validate_id(id); !checked) return checked;
    if (!listed(ids, id) || listed(seen, id)) return onboarding_code("ACTIVE_SOURCE_BINDING");
    seen.push_back(id.get<std::string>());
  }
  return {};
}

// Every worker must point at a known source, but several workers may share one.
Status validate_workers(const Json& workers, const std::vector<std::string>& ids) {
  if (auto array = validate_array(workers, 8); !array) return array;
  for (const Json& item : workers) {
    if (auto keys = check_keys(item, {"role", "source_id"}); !keys) return keys;
    if (auto role = validate_onboarding_text(at(item, "role"), 40); !role) return role;
    // A blank role is reported with the same code as an unknown source.
    if (is_blank_text(at(item, "role"))) return onboarding_code("WORKER_SOURCE_BINDING");
    if (auto id = validate_id(at(item, "source_id")); !id) return id;
    if (!listed(ids, at(item, "source_id"))) return onboarding_code("WORKER_SOURCE_BINDING");
  }
  return {};
}

// All three members must be present, though the budget may be null, as it is in the defaults. The
// other two have inclusive ranges, 1 to 8 workers and 1 to 120 seconds.
Status validate_limits(const Json& limits) {
  if (auto keys = check_keys(limits, {"daily_budget", "workers", "timeout_seconds"}); !keys) return keys;
  const Json& budget = at(limits, "daily_budget");
  if (!budget.is_null()) {
    // A negative zero compares equal to 0 and passes.
    if (!budget.is_number() || budget.get<double>() < 0 || budget.get<double>() > 100000) return onboarding_code("INVALID_BUDGET");
  }
  if (auto workers = validate_integer_range(at(limits, "workers"), 1, 8); !workers) return workers;
  return validate_integer_range(at(limits, "timeout_seconds"), 1, 120);
}

// Only the ids must be unique; two entries may carry the same address.
Status validate_mail(const Json& mail) {
  if (auto array = validate_array(mail, 2'097'152); !array) return array;
  std::vector<std::string> ids;
  for (const Json& item : mail) {
    if (auto keys = check_keys(item, {"id", "address", "kind"}); !keys) return keys;
    if (auto id = validate_id(at(item, "id")); !id) return id;
    if (listed(ids, at(item, "id"))) return onboarding_code("DUPLICATE_MAIL");
    ids.push_back(at(item, "id").get<std::string>());
    if (auto address = validate_email(at(item, "address")); !address) return address;
    if (auto kind = validate_choice(at(item, "kind"), {"WORK", "PERSONAL", "PRIVATE", "OTHER"}); !kind) return kind;
  }
  return {};
}

// The name must not be blank, but the relation may be empty.
Status validate_family(const Json& family) {
  if (auto array = validate_array(family, 2000); !array) return array;
  for (const Json& item : family) {
    if (auto keys = check_keys(item, {"name", "relation"}); !keys) return keys;
    if (auto name = validate_onboarding_text(at(item, "name"), 80); !name) return name;
    if (is_blank_text(at(item, "name"))) return onboarding_code("FAMILY_NAME_REQUIRED");
    if (auto relation = validate_onboarding_text(at(item, "relation"), 80); !relation) return relation;
  }
  return {};
}

// Zero is refused, so a recorded time always differs from an unset one.
bool is_positive_integer(const Json& value) {
  auto n = base::json_as_u64(value);
  return n && *n > 0;
}

}  // namespace

// These values have three uses: the start of a new state, the list of names a save may send, and
// the source for members an older state lacks. Each one must itself pass validate_preferences.
Json default_onboarding_preferences() {
  return Json{{"active_source_ids", Json::array()},
              {"family", Json::array()},
              {"human_intro", "UNSET"},
              {"interests", Json::array()},
              {"limits", Json{{"daily_budget", nullptr}, {"timeout_seconds", 30}, {"workers", 1}}},
              {"location", ""},
              {"mail", Json::array()},
              {"plan", "BASIC"},
              {"plearn_teasers", false},
              {"profile_permission", "UNSET"},
              {"pronouns", "THEY"},
              {"route", "TOLVA_CHOOSES"},
              {"sources", Json::array()},
              {"tech_comfort", nullptr},
              {"thinking", nullptr},
              {"tolva_name", "Tolva"},
              {"trust", "ASK"},
              {"user_age", nullptr},
              {"user_identity", ""},
              {"user_name", ""},
              {"workers", Json::array()}};
}

// Starts at generation 0, so the first save must expect 0 and stores 1. welcome_home_seen is left
// out because the validator treats it as optional.
Json default_onboarding_state() {
  return Json{{"completed", false},
              {"completed_at_ms", nullptr},
              {"generation", 0},
              {"phase", "machine"},
              {"preferences", default_onboarding_preferences()},
              {"schema", std::string(kOnboardingSchema)},
              {"sub", "identity"}};
}

// Hashes a JSON array of a fixed tag and the device id. The same device id always gives the same
// machine id; changing the tag would change the id under which every state is read and written.
std::string onboarding_machine_id(std::string_view device_id) {
  return base::json_digest(Json::array({"brask.tolva.onboarding.machine.v1", std::string(device_id)}));
}

std::string onboarding_checksum(std::string_view machine_id, const Json& data) {
  return envelope_checksum(kOnboardingStore, machine_id, data);
}

// Both values must be strings and appear together in one row of the table: "you" with "profile"
// passes, "mail" with "profile" does not. An unknown phase and a wrong screen give the same code.
Status check_phase_screen(const Json& phase, const Json& sub) {
  if (!phase.is_string()) return onboarding_code("PHASE_REQUIRED");
  if (!sub.is_string()) return onboarding_code("SCREEN_REQUIRED");
  for (const Screens& row : screen_table()) {
    if (row.phase != phase.get_ref<const std::string&>()) continue;
    for (std::string_view screen : row.screens) {
      if (screen == sub.get_ref<const std::string&>()) return {};
    }
  }
  return onboarding_code("INVALID_PHASE_SCREEN");
}

// The limit counts Unicode scalars, not bytes: 24 letters of two bytes each fill 48 bytes and
// still pass a limit of 24. Empty text passes, so callers that need content test for blanks
// themselves.
Status validate_onboarding_text(const Json& value, std::size_t max) {
  if (!value.is_string()) return onboarding_code("STRING_REQUIRED");
  const std::string& text = value.get_ref<const std::string&>();
  auto count = base::scalar_count(text);
  if (!count || *count > max || base::contains_control(text)) return onboarding_code("INVALID_TEXT");
  // Trimmed first, so surrounding white space does not affect the credential test. The stored text
  // itself is not trimmed.
  if (looks_like_credential(base::trim_white_space(text))) return onboarding_code("CREDENTIAL_NOT_ALLOWED");
  return {};
}

Status validate_preferences(const Json& p) {
  // Runs first so that a null read below is a null really stored in the preferences, not a missing
  // member.
  if (auto keys = check_keys(p, kPreferenceKeys, true); !keys) return keys;
  if (auto r = validate_onboarding_text(at(p, "tolva_name"), 24); !r) return r;
  if (auto r = validate_onboarding_text(at(p, "user_name"), 80); !r) return r;
  if (auto r = validate_onboarding_text(at(p, "location"), 100); !r) return r;
  if (auto r = validate_choice(at(p, "pronouns"), {"HE", "SHE", "THEY"}); !r) return r;
  if (auto r = validate_choice(at(p, "route"), {"LOCAL_FIRST", "ONLINE_FIRST", "TOLVA_CHOOSES", "ASK_BEFORE_SWITCHING"});
      !r) {
    return r;
  }
  if (auto r = validate_choice(at(p, "plan"), {"BASIC", "CODER"}); !r) return r;
  if (auto r = validate_choice(at(p, "trust"), {"ASK", "PREAPPROVED", "HAND_OFF"}); !r) return r;
  if (auto r = validate_choice(at(p, "profile_permission"), {"UNSET", "ALLOW", "DENY"}); !r) return r;
  if (auto r = validate_nullable_choice(at(p, "thinking"), {"LOCAL", "ONLINE", "BOTH"}); !r) return r;
  if (auto r = validate_choice(at(p, "human_intro"), {"UNSET", "YES", "NOT_NOW"}); !r) return r;
  if (auto r = validate_onboarding_text(at(p, "user_identity"), 40); !r) return r;
  // Null means no age was given; otherwise 0 and 120 are both allowed.
  if (!at(p, "user_age").is_null()) {
    if (auto r = validate_integer_range(at(p, "user_age"), 0, 120); !r) return r;
  }
  if (auto r = validate_nullable_choice(at(p, "tech_comfort"), {"JUST_WORK", "KNOW_MY_WAY", "ADVANCED", "BUILDER"}); !r) {
    return r;
  }
  const Json& interests = at(p, "interests");
  if (auto r = validate_array(interests, 8); !r) return r;
  for (const Json& interest : interests) {
    if (auto r = validate_onboarding_text(interest, 40); !r) return r;
    if (is_blank_text(interest)) return onboarding_code("INTEREST_REQUIRED");
  }
  if (!at(p, "plearn_teasers").is_boolean()) return onboarding_code("BOOLEAN_REQUIRED");
  // Filled by validate_sources and read by the next two checks, so the sources must be validated
  // first.
  std::vector<std::string> source_ids;
  if (auto r = validate_sources(at(p, "sources"), source_ids); !r) return r;
  if (auto r = validate_active_sources(at(p, "active_source_ids"), source_ids); !r) return r;
  if (auto r = validate_workers(at(p, "workers"), source_ids); !r) return r;
  if (auto r = validate_limits(at(p, "limits")); !r) return r;
  if (auto r = validate_mail(at(p, "mail")); !r) return r;
  return validate_family(at(p, "family"));
}

// Guards what a person tells about themselves: unless the merged preferences say YES, identity,
// age and tech comfort must stay exactly as they were. Even clearing an age from 40 to null is
// refused. The answer is read from `after`, so a single save can give YES and the details
// together.
Status check_human_introduction(const Json& before, const Json& after) {
  if (at(after, "human_intro").is_string() && at(after, "human_intro").get_ref<const std::string&>() == "YES") return {};
  for (std::string_view key : {"user_identity", "user_age", "tech_comfort"}) {
    if (!base::json_equal(at(before, key), at(after, key))) return onboarding_code("HUMAN_INTRODUCTION_PERMISSION_REQUIRED");
  }
  const Json& kept = at(before, "interests");
  const Json& merged = at(after, "interests");
  if (!kept.is_array()) return onboarding_code("STATE_INVALID");
  if (!merged.is_array()) return onboarding_code("ARRAY_REQUIRED");
  // Without YES, interests may be removed or reordered but not added. From ["chess", "music"],
  // ["music"] passes and ["music", "golf"] is refused.
  for (const Json& item : merged) {
    bool known = false;
    for (const Json& old : kept) known = known || base::json_equal(item, old);
    if (!known) return onboarding_code("HUMAN_INTRODUCTION_PERMISSION_REQUIRED");
  }
  return {};
}

// Run on every state about to be written, after the generation has been raised.
Status validate_onboarding_state(const Json& state) {
  // Not exact, because welcome_home_seen may be absent; the loop below requires the other keys.
  // Those must be known to exist before the const operator[] reads further down, which are
  // undefined for a missing key.
  if (auto keys = check_keys(state, kStateKeys, false); !keys) return keys;
  for (std::size_t i = 0; i + 1 < kStateKeys.size(); ++i) {
    if (!state.contains(std::string(kStateKeys[i]))) return onboarding_code("UNKNOWN_OR_MISSING_FIELD");
  }
  if (state.contains("welcome_home_seen")) {
    const Json& seen = state["welcome_home_seen"];
    if (!seen.is_object()) return onboarding_code("STATE_INVALID");
    if (seen.size() > 1000) return onboarding_code("COLLECTION_LIMIT");
    for (const auto& [key, value] : seen.items()) {
      // Each key must be 64 lower-case hex digits and each value an integer above zero.
      if (!base::is_lower_hex(key, 64) || !is_positive_integer(value)) return onboarding_code("STATE_INVALID");
    }
  }
  const Json& schema = state["schema"];
  if (!schema.is_string() || schema.get_ref<const std::string&>() != kOnboardingSchema ||
      !state["completed"].is_boolean()) {
    return onboarding_code("STATE_INVALID");
  }
  if (auto r = validate_integer_range(state["generation"], 0, kOnboardingGenerationMax); !r) return r;
  if (auto r = check_phase_screen(state["phase"], state["sub"]); !r) return r;
  if (auto r = validate_preferences(state["preferences"]); !r) return r;
  const Json& completed_at = state["completed_at_ms"];
  // Completion and its time go together: a completed state stands on welcome/review with a
  // positive time, and any other state has null there.
  if (state["completed"].get<bool>()) {
    if (state["phase"] != "welcome" || state["sub"] != "review" || !is_positive_integer(completed_at)) {
      return onboarding_code("COMPLETION_INVALID");
    }
  } else if (!completed_at.is_null()) {
    return onboarding_code("COMPLETION_INVALID");
  }
  return {};
}

// Brings an older state to the present form without judging it; validation is a separate step.
// Running it again changes nothing, since the old screen name is gone and only missing members are
// filled.
Status upgrade_onboarding_state(Json& state) {
  if (!state.is_object()) return onboarding_code("STATE_INVALID");
  // "I-07" is not in the screen table, where "I-07A" and "I-07B" stand instead; a state resting on
  // it continues at "I-07A".
  if (at(state, "phase") == "intelligence" && at(state, "sub") == "I-07") state["sub"] = "I-07A";
  if (!at(state, "preferences").is_object()) return onboarding_code("STATE_INVALID");
  Json& preferences = state["preferences"];
  const Json defaults = default_onboarding_preferences();
  // Only these six members are filled in, and values already present are kept. A state that lacks
  // any other preference still fails validation.
  for (std::string_view key : {"profile_permission", "human_intro", "user_identity", "user_age", "tech_comfort", "interests"}) {
    if (!preferences.contains(std::string(key))) preferences[std::string(key)] = defaults[std::string(key)];
  }
  return {};
}

}  // namespace tolva::local_stores
