#pragma once

// The local profile document kept in profile.json: its default and empty forms, the full consistency
// check run on every read and before every write, the envelope's owner value and checksum, the answer
// the page gets, and the filing of parsed values as facts during a refresh.
//
// Failures are "LOCAL_PROFILE_" + OBJECT_REQUIRED, UNKNOWN_OR_MISSING_FIELD, STATE_INVALID or
// REVOKED_FACTS.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/json.hpp"
#include "src/base/result.hpp"
#include "src/local_stores/profile_values.hpp"
#include "src/local_stores/scan_context.hpp"

namespace tolva::local_stores {

inline constexpr std::string_view kProfileSchema = "brask.tolva.local-profile.v1";
inline constexpr std::string_view kProfileConsentVersion = "local-profile-consent-v1";
inline constexpr std::uint64_t kProfileGenerationMax = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::uint64_t kProfileFactLimit = 2000;
inline constexpr std::size_t kProvenanceLimit = 32;

// The eight categories in the order they are checked.
inline constexpr std::array<std::string_view, 8> kProfileCategories = {
    "name", "place", "family", "interests", "payments", "events", "projects", "timezones"};

Json empty_profile();
Json default_profile_document();

// A failure with the store's code: "LOCAL_PROFILE_" + `name`.
std::unexpected<std::string> profile_code(std::string_view name);

// The owner digest of an identity text: the machine_id of profile.json.
std::string profile_owner(std::string_view identity);
// `profile_checksum`: json_digest of ["brask.tolva.local-profile.storage.v1", machine_id, data].
std::string profile_checksum(std::string_view machine_id, const Json& data);

// `validate_profile_document`: the full check. Stored zone names are checked by their shape only (see
// `ProfileValueRules`); `rules` gives the zone folder.
Status validate_profile_document(const Json& document, const ProfileValueRules& rules = {});

// `check_profile_keys`: an object whose keys are exactly `keys`.
Status check_profile_keys(const Json& value, std::initializer_list<std::string_view> keys);

// `profile_answer`: {"ok", "data" without any source's binding, "authority", "connection_status"}.
Json profile_answer(const Json& document);

// `clear_derived_profile`: no facts, no last refresh, no observations.
void clear_derived_profile(Json& document);

// `add_profile_fact` under the given value rules, in the form the source walk and the parsers call.
AddProfileFact profile_fact_filer(const ProfileValueRules& rules = {});
void add_profile_fact(ScanContext& run, std::string_view category, const Json& raw, const Json& source,
                      std::string_view source_sha256, std::string_view record_ref, std::string_view parser,
                      const ProfileValueRules& rules = {});

// `start_refresh_run`: facts empty, counters 0, started now on `clock`.
ScanContext start_refresh_run(const base::Clock& clock = base::system_clock());

// The last_refresh record of a finished run: PARTIAL when anything was skipped or a limit was reached.
Json last_refresh_of(const ScanContext& run);

}  // namespace tolva::local_stores
