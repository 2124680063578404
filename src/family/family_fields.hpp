#pragma once

// The checks every value passes before the family store keeps it, and the helpers that change its record
// lists. A check answers the accepted value or one "FAMILY_" code; lengths are UTF-8 bytes.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.hpp"
#include "src/base/json.hpp"
#include "src/base/random.hpp"
#include "src/base/result.hpp"

namespace tolva::family {

using Json = base::Json;

// Text with tab and line feed allowed, no other control character, within `limit` bytes, and not
// beginning with a model-provider API key prefix. FAMILY_STRING_REQUIRED, FAMILY_INVALID_TEXT,
// FAMILY_CREDENTIAL_NOT_ALLOWED.
Result<std::string> validate_family_text(const Json& value, std::size_t limit);
// validate_family_text, then no character below 32 at all.
Result<std::string> validate_family_line(const Json& value, std::size_t limit);
// A single line of 1 to 512 bytes (FAMILY_ID_REQUIRED when empty).
Result<std::string> validate_family_id(const Json& value);
// One "@" with text on both sides, at most 254 bytes, no white space and none of < > , ; " \.
Result<std::string> validate_family_email(const Json& value);
// YYYY-MM-DDTHH:MM:SSZ, a real UTC date from 1970 (FAMILY_DATE).
Result<std::string> validate_family_date(const Json& value);
// null or "" answer null; otherwise an "https://" URL (FAMILY_URL) whose host is one of `allowed_hosts`
// byte for byte and holds no % : \ @ (FAMILY_URL_HOST).
Result<Json> validate_family_url(const Json& value, const std::vector<std::string>& allowed_hosts);
// An object whose keys all lie in `allowed` (FAMILY_OBJECT_REQUIRED, FAMILY_UNKNOWN_FIELD).
Status check_family_keys(const Json& value, std::initializer_list<std::string_view> allowed);
// A list of at most `max_entries` single lines of at most 512 bytes (FAMILY_ARRAY_REQUIRED, FAMILY_LIMIT).
Result<std::vector<std::string>> family_text_list(const Json& value, std::size_t max_entries);

// The request's id after validate_family_id, or new_id(prefix) when it is absent or null.
Result<std::string> family_record_id(const Json& request, std::string_view prefix, base::RandomSource& random);
// Replaces the entry with the same id in place, else appends; FAMILY_LIMIT for a new id at 2000 entries.
Status upsert_family_record(Json& data, std::string_view list_key, Json record);
// Removes every entry whose id is the (checked) id text; an absent id is no failure.
Status remove_family_record(Json& data, std::string_view list_key, const Json& id);
// A copy of the record's provenance, null when it has none.
Json copy_provenance(const Json& record);

// Whole seconds since 1970 (0 before it).
std::int64_t family_now(const base::Clock& clock);
// The admitted mail is present (mail_scope not null) and observed no more than 30 s ahead and 300 s ago.
bool family_mail_is_current(const Json& data, const base::Clock& clock);
bool is_family_mail_action(std::string_view action);

}  // namespace tolva::family
